// A later launch's side of the single-instance hand-over: its line ({"cwd": ..., "args": [...]}),
// offered over one connection at a time and never sent again once it may have been read, every
// step bounded by one deadline; the answer bytes both sides speak; the process id the instance
// notes in its lock file.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace shell::plugins {

using InstanceClock = std::chrono::steady_clock;

// A hand-over is argv and a folder name; far more than any real command line needs.
inline constexpr std::size_t MAX_HAND_OVER_BYTES = 1024 * 1024;
// What the instance writes back once it has a launch's line.
inline constexpr char HAND_OVER_ACCEPTED = '1';
inline constexpr char HAND_OVER_REFUSED = '0';

// The hand-over line of a launch with `argv` in the folder `cwd`. Trailing arguments that would
// take it past MAX_HAND_OVER_BYTES are left out: the running instance still learns of the launch.
std::string hand_over_line(const std::vector<std::string>& argv, const std::string& cwd);

// The process id the instance wrote into its lock file; none when it cannot be read.
std::optional<long> lock_holder(int lock_fd);

// One launch's attempt to hand its line to the running instance, bounded by one deadline in all.
// Once the line may have reached the instance without its acknowledgement, it is never sent
// again: the instance may still read it. The launch says once, as its wait begins, that it waits.
class Launch {
 public:
  Launch(std::string line, InstanceClock::time_point deadline)
      : line_(std::move(line)), deadline_(deadline) {}

  // Offers the line at `socket_path`; the process ends here when an instance took it (status 0)
  // or refused it (status 1).
  void offer(const std::string& socket_path);
  bool unanswered() const { return unanswered_; }
  bool past_deadline() const { return InstanceClock::now() >= deadline_; }
  // Waits one poll interval for an instance that is starting or ending.
  void pause();
  // A live instance neither took the launch nor ended: a second instance would fight it over the
  // server's port.
  [[noreturn]] void fail_beside_instance(std::optional<long> holder);

 private:
  void waiting();

  std::string line_;
  InstanceClock::time_point deadline_;
  bool unanswered_ = false;
  bool said_waiting_ = false;
};

}  // namespace shell::plugins
