// Strict semantic versions (MAJOR.MINOR.PATCH[-pre][+build], Semantic Versioning 2.0.0) and
// the update check's order: precedence as the standard defines it, then build metadata as a
// last tie-break (identifier by identifier; numeric below alphanumeric; none lowest), so
// 0.6.17+1 ranks above 0.6.17.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// The running version ("0.6.17").
std::string_view current_version();

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // empty: a release
  std::vector<std::string> build;  // empty: no build metadata
};

// None for anything that is not a strict semantic version (two or four parts, leading zeros,
// empty identifiers, characters outside [0-9A-Za-z-], surrounding blanks).
std::optional<SemVer> parse_semver(std::string_view text);

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace update
