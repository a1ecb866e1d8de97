/*
 * Keeps the reason for a failed relaunch in a small JSON file in the data folder until it is asked
 * for. Writing shortens the text, adds the time, and goes through a temporary file that is renamed
 * into place. Consuming reads the record, removes the file and then parses, so damaged records are
 * cleared as well. Write failures are printed to the console and not returned, and an unusable
 * record reads as no record.
 */
#include "update/relaunch_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "base/console.hpp"
#include "base/private_files.hpp"
#include "shell/unique_fd.hpp"
#include "update/command_capture.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr const char* RECORD_FILE = "update_relaunch_error.json";
// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t RECORD_READ_LIMIT = 64 * 1024;

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Writes `text` to `path` through a temporary file beside it (".json.tmp"), created 0600.
std::expected<void, std::string> store(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  // This yields "update_relaunch_error.json.tmp" in the same folder, so the rename below stays
  // within one filesystem and replaces the record atomically.
  temporary.replace_extension("json.tmp");
  {
    shell::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    // A temporary file left by an older run may have another mode; the record is private.
    if (fd.get() < 0 || ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
      return std::unexpected(fmt::format("Failed to write relaunch error: {}", std::strerror(errno)));
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from `done`; an interrupted
    // call is repeated.
    while (done < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return std::unexpected(fmt::format("Failed to write relaunch error: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0)
      return std::unexpected(fmt::format("Failed to write relaunch error: {}", std::strerror(errno)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to commit relaunch error: {}", std::strerror(errno)));
  (void)::chmod(path.c_str(), S_IRUSR | S_IWUSR);
  return {};
}

std::optional<RelaunchErrorRecord> parse(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto error = value.find("error");
  auto failed_at = value.find("failed_at_ms");
  if (error == value.end() || !error->is_string()) return std::nullopt;
  // A negative or fractional time, such as -5 or 5.0, is not an unsigned number and rejects the
  // whole record.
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
      // The replace handler substitutes U+FFFD for invalid UTF-8, which would otherwise make dump
      // throw.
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
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  auto text = private_files::read_file_nofollow(path, RECORD_READ_LIMIT);
  // The file goes even when reading failed; if its name is a link, the link is removed and not its
  // target.
  fs::remove(path, ec);
  if (!text) return std::nullopt;
  return parse(*text);
}

}  // namespace update
