/*
 * Clears the port first, then deletes what earlier runs left on disk: captures, partial downloads
 * and one log under an older name. The process id in a capture's name decides its fate, so no file
 * is opened to find its owner. Failed deletions are passed over and do not hold up the start.
 */
#include "node/supervisor/stale_captures.hpp"

#include <unistd.h>

#include <filesystem>

#include "core/storage.hpp"
#include "base/console.hpp"
#include "base/process.hpp"
#include "node/download.hpp"
#include "node/launch.hpp"
#include "node/port_cleanup.hpp"
#include "common/utf8.hpp"
#include "base/text.hpp"

namespace node {

namespace {

// Whether the process that wrote a capture is gone, so its capture is nobody's any more.
bool writer_is_gone(std::uint32_t pid) {
  // Such a number does not fit a signed 32-bit pid and would turn negative in the cast below.
  if (pid > 0x7fffffffu) return true;
  // Zero names no single process, so its file is kept.
  if (pid == 0) return false;
  return !process::pid_alive(static_cast<pid_t>(pid));
}

}  // namespace

std::optional<std::uint32_t> capture_file_pid(std::string_view name) {
  constexpr std::string_view PREFIX = "node_stderr_", SUFFIX = ".log";
  // 16 is the prefix (12) plus the suffix (4), which keeps the length subtraction below from
  // wrapping. "node_stderr_412_7.log" leaves "412_7", giving pid 412.
  if (name.size() < 16 || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
  auto middle = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  auto sep = middle.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  auto pid = text::parse_unsigned<std::uint32_t>(middle.substr(0, sep));
  auto seq = text::parse_unsigned<std::uint64_t>(middle.substr(sep + 1));
  if (!pid || !seq) return std::nullopt;
  return pid;
}

void cleanup_before_start(const shell::AppHandle&) {
  console::out("🔍 Checking for existing processes on port {}...", SERVER_PORT);
  port_cleanup::cleanup_port(SERVER_PORT);

  auto logs = storage::get_data_dir() / "logs";
  std::error_code ec;
  // A missing or unreadable folder sets ec, and the sweep is skipped.
  std::filesystem::directory_iterator it(logs, ec);
  if (!ec) {
    std::size_t removed = 0;
    auto own = static_cast<std::uint32_t>(::getpid());
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto name = it->path().filename().native();
      if (!utf8::is_valid(name)) continue;
      auto pid = capture_file_pid(name);
      if (!pid || *pid == own || !writer_is_gone(*pid)) continue;
      // Kept apart from ec, so that one failed deletion does not end the loop.
      std::error_code rm;
      if (std::filesystem::remove(it->path(), rm)) ++removed;
    }
    if (removed) console::out("🧹 Removed {} stale Node stderr log(s)", removed);
  }
  // The partial archives of downloads that killed runs left (a quit removes its own).
  if (auto removed = remove_leftover_download_folders())
    console::out("🧹 Removed {} leftover Node.js download folder(s)", removed);
  auto legacy = std::filesystem::temp_directory_path(ec) / "tovrane_node_stderr.log";
  std::error_code rm;
  // Without a temp folder the path would be relative, so ec is checked before anything is deleted.
  if (!ec && std::filesystem::remove(legacy, rm))
    console::out("🧹 Removed pre-0.6.2 stderr log at {}", text::lossy_utf8(legacy.native()));
}

}  // namespace node
