/*
 * Keeps a failed relaunch as one JSON record and hands it back once. The write side runs its steps
 * inside a lambda (private folder, serializing, durable replace), so the first step that fails
 * ends the rest and its text reaches the console instead of the caller. The read side deletes the
 * file between reading and parsing, so a malformed record does not linger.
 */
#include "update/install/relaunch_error.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/private_files.hpp"
#include "core/storage.hpp"
#include "update/install/command_capture.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* RECORD_FILE = "update_relaunch_error.json";
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t RECORD_READ_LIMIT = 64 * 1024;

// A clock set before 1970 gives 0; without that test the negative count would wrap to a huge
// unsigned number.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Writes `text` to `path` by a durable replace, the record 0600 from creation.
std::expected<void, std::string> store(const fs::path& path, const std::string& text) {
  auto written = private_files::write_private_file(path, text);
  if (written) return {};
  const bool commit = written.error().stage == private_files::WriteError::Stage::Commit;
  return std::unexpected(
      fmt::format("Failed to {} relaunch error: {}", commit ? "commit" : "write", written.error().message));
}

// Parsing runs with exceptions off, so broken JSON comes back as a discarded value. Both types are
// checked before `get`, which throws on a mismatch; a time of -5 or 1.5 is not unsigned and voids
// the whole record, while extra keys are ignored.
std::optional<RelaunchErrorRecord> parse(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto error = value.find("error");
  auto failed_at = value.find("failed_at_ms");
  if (error == value.end() || !error->is_string()) return std::nullopt;
  if (failed_at == value.end() || !failed_at->is_number_unsigned()) return std::nullopt;
  return RelaunchErrorRecord{error->get<std::string>(), failed_at->get<std::uint64_t>()};
}

}  // namespace

nlohmann::ordered_json to_json(const RelaunchErrorRecord& record) {
  return nlohmann::ordered_json{{"error", record.error}, {"failed_at_ms", record.failed_at_ms}};
}

fs::path relaunch_error_path() {
  return storage::get_data_dir() / RECORD_FILE;
}

void write_relaunch_error(std::string_view error) {
  const fs::path path = relaunch_error_path();
  auto persisted = [&]() -> std::expected<void, std::string> {
    if (!path.has_parent_path())
      return std::unexpected(std::string("Relaunch error path has no parent directory"));
    if (auto made = private_files::create_private_dir(path.parent_path()); !made)
      return std::unexpected(fmt::format("Failed to create dir: {}", made.error()));
    const RelaunchErrorRecord record{truncate_diagnostic_text(error), now_ms()};
    std::string text;
    try {
      // With the default handler `dump` throws on invalid UTF-8, which an error text may hold;
      // `replace` puts U+FFFD in its place and the record is still written.
      text = to_json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("Failed to serialize relaunch error: {}", e.what()));
    }
    return store(path, text);
  }();
  if (!persisted) console::err("⚠️  Failed to persist relaunch error: {}", persisted.error());
}

std::optional<RelaunchErrorRecord> consume_relaunch_error() {
  const fs::path path = relaunch_error_path();
  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as present and is removed below.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  auto text = private_files::read_file_nofollow(path, RECORD_READ_LIMIT);
  // Removed before the read is judged, so an oversized or unreadable file goes too. A failed
  // removal does not hold back the record.
  fs::remove(path, ec);
  if (!text) return std::nullopt;
  return parse(*text);
}

}  // namespace update
