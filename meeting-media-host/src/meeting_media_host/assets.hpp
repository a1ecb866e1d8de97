// The files a native meeting recording leaves in its chat folder besides the helper's archive:
// the recovery manifest `.record_native_<id>.recovery.json` written before the helper starts,
// its acceptance mark `.record_native_<id>.recovery.accepted`, the listing of the recordings to
// recover and the merge of the helper's inspection into a listed entry. All synchronous file
// work on the calling thread; failures are error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace assets {

// Largest manifest, in bytes.
inline constexpr std::size_t MAX_MANIFEST = 262144;

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, an ASCII hexadecimal digit elsewhere.
bool safe_id(std::string_view id);

// `<folder>/.record_native_<id>.recovery.json`; "Invalid recording identity".
std::expected<std::filesystem::path, std::string> manifest(const std::filesystem::path& folder,
                                                           std::string_view recording_id);
// The manifest path ending in ".accepted" instead of ".json".
std::expected<std::filesystem::path, std::string> tombstone(const std::filesystem::path& folder,
                                                            std::string_view recording_id);

// Creates `path` new with mode 0600, writes `bytes`, and flushes the file and its folder.
std::expected<void, std::string> write_new(const std::filesystem::path& path, std::string_view bytes);

// Checks the page's `recovery` object and stores it compactly with sorted keys.
std::expected<void, std::string> create(const std::filesystem::path& folder, std::string_view chat_id,
                                        std::string_view recording_id, const nlohmann::json& recovery);

struct Catalog {
  std::vector<nlohmann::json> pending;    // unacknowledged manifests of the user
  std::vector<std::string> accepted_ids;  // recordings whose manifest has a mark
};
// {"pending": [...], "acceptedIds": [...]}, in that key order.
std::string to_text(const Catalog& catalog);

// The manifests of `user_id` under the sessions folder.
std::expected<Catalog, std::string> list(const std::filesystem::path& sessions, std::string_view user_id);

// The result of `--inspect` on an entry's archive: none (no archive folder), a failure text, or
// the run's standard output.
struct InspectFailed {
  std::string text;
};
struct InspectOutput {
  std::string bytes;
};
using Inspection = std::variant<std::monostate, InspectFailed, InspectOutput>;
void apply_inspection(nlohmann::json& entry, const Inspection& inspection);

// Writes the acceptance mark once; succeeds without writing when there is no manifest.
std::expected<void, std::string> acknowledge(const std::filesystem::path& folder,
                                             std::string_view recording_id);

}  // namespace assets
