// Running a child to its end: its standard output and error captured, its standard input fed,
// and its whole process group killed at the deadline (`process::run`).
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/scope_exit.hpp"
#include "common/try.hpp"

namespace process {

std::expected<RunResult, std::string> run(SpawnOptions o, std::chrono::milliseconds timeout,
                                          std::string_view input) {
  if (o.in != Stdio::fd) o.in = input.empty() ? Stdio::null : Stdio::pipe;
  o.out = Stdio::pipe;
  o.err = Stdio::pipe;
  o.new_process_group = true;
  Child child = TRY(spawn(o));
  // A run that gives up on the way (an error while waiting) leaves nothing running either.
  const sys::ScopeExit none_left_running([&child] {
    if (auto st = child.try_wait(); st && !*st) (void)child.end({});
  });

  int out_fd = child.stdout_fd(), err_fd = child.stderr_fd();
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  if (child.stdin_fd() >= 0)
    ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);

  RunResult result;
  bool out_open = true, err_open = true;
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;

  auto drain = [](int fd, std::string& into, bool& open) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
      return;
    }
  };

  bool ended = false;
  while (out_open || err_open || child.stdin_fd() >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The child's pidfd wakes the wait when it ends while something it started holds the pipes.
    pollfd fds[4] = {{child.exit_fd(), POLLIN, 0}};
    nfds_t n = 1;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_open) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (child.stdin_fd() >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {child.stdin_fd(), POLLOUT, 0};
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int pr = ::poll(fds, n, static_cast<int>(std::clamp<long long>(left, 1, INT_MAX)));
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      if (idx_out >= 0 && fds[idx_out].revents) drain(out_fd, result.out, out_open);
      if (idx_err >= 0 && fds[idx_err].revents) drain(err_fd, result.err, err_open);
      if (idx_in >= 0 && fds[idx_in].revents) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
          child.close_stdin();
        } else {
          ssize_t w = ::write(child.stdin_fd(), input.data() + written, input.size() - written);
          if (w > 0)
            written += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR)
            child.close_stdin();
          if (written >= input.size()) child.close_stdin();
        }
      }
    }
    // A child that ended while something it started keeps our pipes open: take what is
    // already there and stop reading.
    if (auto st = child.try_wait(); st && *st) {
      if (out_open) drain(out_fd, result.out, out_open);
      if (err_open) drain(err_fd, result.err, err_open);
      ended = true;
      break;
    }
  }
  child.close_pipes();

  auto now = std::chrono::steady_clock::now();
  auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                             : std::chrono::milliseconds(0);
  auto st = TRY(ended ? child.try_wait() : child.wait_for(left));
  if (!st) {
    result.timed_out = true;
    result.status = *TRY(child.end({}));
    return result;
  }
  result.status = *st;
  return result;
}

}  // namespace process
