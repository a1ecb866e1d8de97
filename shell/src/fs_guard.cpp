/*
 * Limits how many file operations may be under way on one file system, and refuses new ones once
 * the oldest has run for FILE_SYSTEM_SILENCE. A path is matched to its device through the kernel's
 * mount table alone, without touching the path, which could itself hang. enter_file_system then
 * records a start time and hands out a FileSystemStep, whose destructor removes that time and
 * wakes the waiters. The caller must therefore keep the step alive for as long as its operation
 * runs.
 */
#include "shell/internal/fs_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"

namespace shell::detail {

namespace {

namespace fs = std::filesystem;
using StepClock = std::chrono::steady_clock;

// The mount table as this process sees it, read again when the kernel says it changed (it
// marks the open table with POLLPRI).
class MountTable {
 public:
  // The deepest mount point holding the path wins: for /home/ann/x, "/" matches with one component
  // and "/home" with two, so the device of /home is returned. The result is 0 when nothing
  // matches.
  dev_t device_of(const fs::path& path) {
    std::lock_guard lock(mutex_);
    refresh();
    std::size_t best_length = 0;
    dev_t best = 0;
    for (const auto& [point, device] : mounts_) {
      if (!contains(point, path)) continue;
      const std::size_t length = std::distance(point.begin(), point.end());
      if (length >= best_length) {  // the later of two mounts on one point is the one on top
        best_length = length;
        best = device;
      }
    }
    return best;
  }

 private:
  // Compares whole components, so /home holds /home/ann but not /homes.
  static bool contains(const fs::path& point, const fs::path& path) {
    auto p = path.begin();
    for (auto m = point.begin(); m != point.end(); ++m, ++p) {
      if (m->empty()) continue;
      if (p == path.end() || *p != *m) return false;
    }
    return true;
  }

  // Mount points are written with space, tab, line break and backslash as octal escapes.
  static std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 3 < text.size()) {
        // Three octal digits make one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        out += char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
        i += 3;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  void refresh() {
    // The descriptor stays open between calls because the kernel reports changes on the open file;
    // a fresh one each time would miss them.
    if (!table_) table_ = sys::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table_) return;
    pollfd changed{table_.get(), POLLPRI, 0};
    // The first call always reads; later ones return here, with the old list kept, unless the poll
    // reports a change.
    if (read_once_ && (::poll(&changed, 1, 0) <= 0 || (changed.revents & (POLLPRI | POLLERR)) == 0)) return;
    std::string text;
    char buffer[16384];
    ::lseek(table_.get(), 0, SEEK_SET);
    for (;;) {
      const ssize_t n = ::read(table_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, std::size_t(n));
    }
    read_once_ = true;
    mounts_.clear();
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // id parent major:minor root mount-point ...
      std::istringstream fields(line);
      std::string id, parent, numbers, root, point;
      if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
      unsigned major_number = 0, minor_number = 0;
      if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
      mounts_.emplace_back(fs::path(unescaped(point)), makedev(major_number, minor_number));
    }
  }

  std::mutex mutex_;
  sys::UniqueFd table_;
  bool read_once_ = false;
  std::vector<std::pair<fs::path, dev_t>> mounts_;
};

MountTable& mount_table() {
  static MountTable table;
  return table;
}

// The steps under way, by file system: when each started.
struct Steps {
  std::mutex mutex;
  std::condition_variable freed;
  // A multiset, since two steps may share a start time; it is sorted, so the first element is the
  // oldest step.
  std::map<dev_t, std::multiset<StepClock::time_point>> running;
};

Steps& steps() {
  static Steps all;
  return all;
}

bool silent(const std::multiset<StepClock::time_point>& running, StepClock::time_point now) {
  return !running.empty() && now - *running.begin() >= FILE_SYSTEM_SILENCE;
}

}  // namespace

// Normalizing works on the text alone: ".." is folded without following symbolic links. A relative
// path matches no mount point and gives 0.
dev_t file_system_of(const fs::path& path) {
  return mount_table().device_of(path.lexically_normal());
}

bool file_system_answers(dev_t device) {
  Steps& all = steps();
  std::lock_guard lock(all.mutex);
  const auto it = all.running.find(device);
  return it == all.running.end() || !silent(it->second, StepClock::now());
}

// The moved-from step goes dead, so the start time is removed just once.
FileSystemStep::FileSystemStep(FileSystemStep&& other) noexcept
    : device_(other.device_), started_(other.started_), live_(std::exchange(other.live_, false)) {}

FileSystemStep::~FileSystemStep() {
  if (!live_) return;
  Steps& all = steps();
  {
    std::lock_guard lock(all.mutex);
    const auto it = all.running.find(device_);
    if (it != all.running.end()) {
      // Erases through an iterator to drop one element; erasing by value would also drop other
      // steps with the same start time.
      it->second.erase(it->second.find(started_));
      if (it->second.empty()) all.running.erase(it);
    }
  }
  // One condition variable serves all file systems, so waking a single waiter might pick one that
  // waits for another device.
  all.freed.notify_all();
}

std::expected<FileSystemStep, std::string> enter_file_system(dev_t device) {
  Steps& all = steps();
  std::unique_lock lock(all.mutex);
  for (;;) {
    // Looked up again on each round: the lock is released while waiting, and the last step to end
    // erases the map entry, which would leave an older reference dangling.
    auto& running = all.running[device];
    const auto now = StepClock::now();
    if (silent(running, now)) return std::unexpected(std::string(FILE_SYSTEM_SILENT));
    if (running.size() < MAX_STEPS_PER_FILE_SYSTEM) {
      running.insert(now);
      return FileSystemStep(device, now);
    }
    // Woken when a step ends, or when the oldest has waited long enough to call it silent.
    all.freed.wait_until(lock, *running.begin() + FILE_SYSTEM_SILENCE);
  }
}

std::expected<FileSystemStep, std::string> enter_file_system(const fs::path& path) {
  return enter_file_system(file_system_of(path));
}

}  // namespace shell::detail
