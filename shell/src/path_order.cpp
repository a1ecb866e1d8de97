#include "shell/internal/path_order.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "shell/internal/fs_guard.hpp"

namespace shell::detail {

namespace {

// The turns not yet ended, by window and path, in call order.
struct Turns {
  std::mutex mutex;
  std::condition_variable ended;
  std::map<std::string, std::deque<std::uint64_t>> waiting;
  std::uint64_t next = 0;
};

Turns& turns() {
  static Turns all;
  return all;
}

}  // namespace

std::shared_ptr<PathTurn> take_path_turn(const std::string& window, const std::string& path) {
  const std::filesystem::path folded = std::filesystem::path(path).lexically_normal();
  std::string key = window;
  key += '\0';
  key += folded.string();
  const dev_t device = file_system_of(folded);
  Turns& all = turns();
  std::lock_guard lock(all.mutex);
  const std::uint64_t number = all.next++;
  all.waiting[key].push_back(number);
  return std::make_shared<PathTurn>(std::move(key), number, device);
}

PathTurn::~PathTurn() {
  Turns& all = turns();
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.waiting.find(key_);
    if (it != all.waiting.end()) {
      std::erase(it->second, number_);
      if (it->second.empty()) all.waiting.erase(it);
    }
  }
  all.ended.notify_all();
}

std::expected<void, std::string> PathTurn::wait() const {
  Turns& all = turns();
  std::unique_lock lock(all.mutex);
  // Since when the file system has been silent while this waited. A waiter is turned away once
  // the silence has lasted FILE_SYSTEM_SILENCE more: a slow step that a busy machine stretched
  // past the silence, and that returns soon after, does not turn away the calls behind it.
  bool silent = false;
  auto silent_since = std::chrono::steady_clock::now();
  for (;;) {
    const auto it = all.waiting.find(key_);
    if (it == all.waiting.end() || it->second.front() == number_) return {};
    const auto now = std::chrono::steady_clock::now();
    if (file_system_answers(device_)) {
      silent = false;
    } else if (!silent) {
      silent = true;
      silent_since = now;
    } else if (now - silent_since >= FILE_SYSTEM_SILENCE) {
      return std::unexpected(std::string(FILE_SYSTEM_SILENT));
    }
    // An ended turn wakes this at once; a file system that stops answering is noticed within a
    // fraction of the time that takes.
    all.ended.wait_for(lock, FILE_SYSTEM_SILENCE / 5);
  }
}

}  // namespace shell::detail
