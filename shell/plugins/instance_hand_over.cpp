#include "instance_hand_over.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/internal/plugin_util.hpp"
#include "common/unique_fd.hpp"

namespace shell::plugins {

namespace {

using Clock = InstanceClock;

constexpr auto INSTANCE_POLL = std::chrono::milliseconds(100);

std::string json_text(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Waits until `fd` is ready for `events` or the deadline has passed; false at the deadline.
bool ready_before(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows reports the error
  }
}

// Sleeps for the poll interval, never past the deadline.
void pause_before(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left > Clock::duration::zero())
    std::this_thread::sleep_for(std::min<Clock::duration>(INSTANCE_POLL, left));
}

enum class HandOver {
  Delivered,   // the instance acknowledged the line
  Refused,     // the instance read the line and said it cannot take it
  NotTaken,    // nobody listens, or the connection ended without an acknowledgement: nothing
               // was delivered, so the line may be sent again
  Unanswered,  // the deadline came first: the line may still be read, so it is never sent again
};

// How long an instance may take to acknowledge before the launch says that it waits.
constexpr auto PROMPT_ANSWER = std::chrono::milliseconds(500);

// One hand-over over one connection, bounded by `deadline` in every step.
HandOver hand_over(const std::string& socket_path, const std::string& line, Clock::time_point deadline,
                   const std::function<void()>& waiting) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return HandOver::NotTaken;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  sys::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return HandOver::NotTaken;
  // A listener whose backlog is full (its instance accepts nothing) refuses at once with
  // EAGAIN: that is an instance that does not answer yet, tried again until the deadline.
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (!ready_before(fd.get(), POLLOUT, deadline)) return HandOver::Unanswered;
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return HandOver::NotTaken;
      break;
    }
    if (errno != EAGAIN) return HandOver::NotTaken;
    if (Clock::now() >= deadline) return HandOver::Unanswered;
    waiting();
    pause_before(deadline);
  }
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (!ready_before(fd.get(), POLLOUT, deadline)) return HandOver::Unanswered;
    const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return HandOver::NotTaken;
    sent += static_cast<std::size_t>(n);
  }
  // A running instance answers at once; one that does not is stopped or busy, and the user is
  // told that this launch waits for it.
  if (!ready_before(fd.get(), POLLIN, std::min(deadline, Clock::now() + PROMPT_ANSWER))) waiting();
  for (;;) {
    const bool ready = ready_before(fd.get(), POLLIN, deadline);
    char answer = 0;
    const ssize_t n = recv(fd.get(), &answer, 1, 0);
    if (n == 1) return answer == HAND_OVER_REFUSED ? HandOver::Refused : HandOver::Delivered;
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return HandOver::NotTaken;
    if (!ready) return HandOver::Unanswered;
  }
}

}  // namespace

std::string hand_over_line(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string line = "{\"cwd\":" + json_text(cwd) + ",\"args\":[";
  const std::string end = "]}\n";
  bool first = true;
  for (const auto& arg : argv) {
    const std::string item = json_text(arg);
    if (line.size() + 1 + item.size() + end.size() > MAX_HAND_OVER_BYTES) break;
    if (!first) line += ',';
    line += item;
    first = false;
  }
  return line + end;
}

std::optional<long> lock_holder(int lock_fd) {
  char text[32] = {};
  const ssize_t n = pread(lock_fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0 || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

void Launch::offer(const std::string& socket_path) {
  if (unanswered_) return;
  switch (hand_over(socket_path, line_, deadline_, [this] { waiting(); })) {
    case HandOver::Delivered:
      std::fflush(nullptr);
      _exit(0);
    case HandOver::Refused:
      std::fputs("❌ The running instance did not take this launch: its page has too many links waiting\n",
                 stderr);
      std::fflush(nullptr);
      _exit(1);
    case HandOver::Unanswered:
      unanswered_ = true;
      break;
    case HandOver::NotTaken:
      break;
  }
}

void Launch::pause() {
  waiting();
  pause_before(deadline_);
}

void Launch::fail_beside_instance(std::optional<long> holder) {
  std::fputs(
      fmt::format(
          "❌ Another instance is running{} and does not answer; this launch does not start a second one\n",
          holder ? fmt::format(" (process {})", *holder) : std::string())
          .c_str(),
      stderr);
  std::fflush(nullptr);
  _exit(1);
}

void Launch::waiting() {
  if (said_waiting_) return;
  said_waiting_ = true;
  std::fputs("⏳ Waiting for the running instance to answer or to end\n", stderr);
  std::fflush(stderr);
}

}  // namespace shell::plugins
