// Waiting for a child's end asleep on its pidfd, and the one way a child is ended
// (`Child::end`, `process::end`): SIGTERM to its group and to it, up to a grace period asleep on
// its pidfd, then SIGKILL to both and, when asked, the reaping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/process.hpp"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `fd` turns readable (true) or `deadline` has passed (false). A descriptor that
// cannot be polled ends the wait as if the deadline had passed.
bool await_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A copy of the child's pidfd that stays open when the child's holder lets go of the child.
sys::UniqueFd exit_fd_copy(const Child& child) {
  if (child.exit_fd() < 0) return {};
  return sys::UniqueFd(::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto st = try_wait();
    if (!st || *st || !await_readable(exit_.get(), deadline)) return st;
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::end(const Ending& how) {
  return process::end(
      [this](const std::function<void(Child&)>& with) {
        with(*this);
        return true;
      },
      how);
}

std::expected<std::optional<ExitStatus>, std::string> end(const ReachChild& reach, const Ending& how) {
  const auto send = [&how](Child& child, int signal) {
    if (how.along) how.along(signal);
    (void)child.kill_group(signal);
    return child.kill(signal);
  };
  if (how.term_grace) {
    sys::UniqueFd exited;
    const auto deadline = Clock::now() + *how.term_grace;
    if (!reach([&](Child& child) {
          exited = exit_fd_copy(child);
          (void)send(child, SIGTERM);
        }))
      return std::nullopt;
    // Readable once the child has ended, whoever reaps it.
    (void)await_readable(exited.get(), deadline);
  }
  std::expected<std::optional<ExitStatus>, std::string> result = std::nullopt;
  (void)reach([&](Child& child) {
    if (auto killed = send(child, SIGKILL); !killed) result = std::unexpected(killed.error());
    if (!how.reap) return;
    if (auto status = child.wait())
      result = *status;
    else
      result = std::unexpected(status.error());
  });
  return result;
}

}  // namespace process
