// Fetching an installer's signature: the address the download used (from its resume record)
// with ".sig" appended to its path, saved as "<installer>.sig" (0600) beside the installer.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace update {

struct SignatureFetchError {
  std::string text;
  // The origin answered and has no signature for this installer (not a passing network fault).
  bool missing = false;
};

// Nothing when "<installer>.sig" is there afterwards (already, or fetched now).
std::expected<void, SignatureFetchError> fetch_installer_signature(const std::filesystem::path& installer);

// "<url>.sig": ".sig" appended to the address's path, before any query or fragment.
std::string signature_url_for(const std::string& url);

}  // namespace update
