#include "dedicated_browser/serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dedicated_browser/launch.hpp"
#include "dedicated_browser/request.hpp"

namespace dedicated_browser {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> connection_deadline_ms{2000};
std::atomic<std::int64_t> eviction_grace_ms{1000};
// An accept that failed for want of descriptors or memory is tried again after this pause;
// the listener stays readable meanwhile, and looking at it at once would spin.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

std::string reply(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} Result\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

std::string refusal(int status) {
  if (status == 403) return reply(403, R"({"error":"forbidden"})");
  return reply(status, R"({"error":"invalid_request"})");
}

struct Connection {
  sys::UniqueFd fd;
  Clock::time_point accepted;
  // While the request is read, the deadline of the next read; then the reply's.
  Clock::time_point deadline;
  std::string received;
  Standing standing = Standing::silent;  // of what was received, while the request is read
  std::size_t read_at_most = READ_PIECE;
  std::string reply;  // empty while the request is read
  std::size_t sent = 0;
};

class Server {
 public:
  Server(sys::UniqueFd listener, const std::string& host, const std::string& token, const std::string& state)
      : listener_(std::move(listener)), host_(host), token_(token), state_(state) {}

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      for (auto& c : connections_) {
        if (now < c.deadline) continue;
        if (c.reply.empty()) {
          respond(c, refusal(400));
        } else {
          c.fd.reset();
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return !c.fd; });

      fds.clear();
      const bool paused = accept_paused_until_ && now < *accept_paused_until_;
      if (!paused) accept_paused_until_.reset();
      // Without room, newcomers wait in the listen queue, in their order, until a grace ends.
      room_at_.reset();
      if (connections_.size() >= MAX_CONNECTIONS && victim(now) == connections_.end())
        room_at_ = next_grace_end(now);
      const bool accepting = !paused && !room_at_;
      fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
      for (const auto& c : connections_)
        fds.push_back({c.fd.get(), static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
      const int n = ::poll(fds.data(), fds.size(), timeout_ms(now));
      if (n <= 0) continue;

      // Connections first, by their index in this turn's list; accepting may push some out.
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        Connection& c = connections_[i];
        if (c.reply.empty()) {
          read_from(c);
        } else {
          write_to(c);
        }
      }
      if (fds[0].revents != 0) accept_waiting();
    }
  }

 private:
  int timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> due = accept_paused_until_;
    if (room_at_) due = due ? std::min(*due, *room_at_) : *room_at_;
    for (const auto& c : connections_) due = due ? std::min(*due, c.deadline) : c.deadline;
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void accept_waiting() {
    for (std::size_t taken = 0; taken < MAX_CONNECTIONS; ++taken) {
      auto pushed_out = connections_.end();
      if (connections_.size() >= MAX_CONNECTIONS) {
        pushed_out = victim_after_reading(Clock::now());
        if (pushed_out == connections_.end()) return;  // no room yet: the newcomer waits its turn
      }
      sys::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          accept_paused_until_ = Clock::now() + ACCEPT_PAUSE;
        return;  // none waiting (or one that went away before it was taken)
      }
      if (pushed_out != connections_.end()) connections_.erase(pushed_out);
      Connection c;
      c.fd = std::move(fd);
      c.accepted = Clock::now();
      c.deadline = c.accepted + connection_deadline();
      connections_.push_back(std::move(c));
    }
  }

  // The held connection a newcomer pushes out: one of the lowest standing (one refused or that
  // sent nothing first, then one without the token), the oldest of them whose grace is over. A
  // crowd of connections, idle or sending bytes without the token, then pushes out only its own
  // kind, never a client that has sent its authorization; and a client gets the moments it
  // needs to send its request (a pause before its authorization) however fast the crowd
  // reconnects. None while every connection of the lowest standing is in its grace.
  std::deque<Connection>::iterator victim(Clock::time_point now) {
    if (connections_.empty()) return connections_.end();
    std::size_t lowest = std::numeric_limits<std::size_t>::max();
    for (const auto& c : connections_) lowest = std::min(lowest, rank(c));
    const auto grace = eviction_grace();
    return std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
      return rank(c) == lowest && (rank(c) <= 1 || now - c.accepted >= grace);
    });
  }

  // As `victim`, with what the connections have already sent counted even when this turn has
  // not read it yet.
  std::deque<Connection>::iterator victim_after_reading(Clock::time_point now) {
    for (;;) {
      const auto found = victim(now);
      if (found == connections_.end() || !found->fd || !found->reply.empty() || !has_unread_bytes(*found))
        return found;
      read_from(*found);  // ranked again with what it sent
    }
  }

  // When the grace of a held connection next ends.
  std::optional<Clock::time_point> next_grace_end(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& c : connections_) {
      const auto end = c.accepted + eviction_grace();
      if (end > now) next = next ? std::min(*next, end) : end;
    }
    return next;
  }

  // Connections answering come last: their reply is all they still need.
  static std::size_t rank(const Connection& c) {
    if (!c.fd) return 0;
    return c.reply.empty() ? 1 + static_cast<std::size_t>(c.standing)
                           : std::numeric_limits<std::size_t>::max();
  }

  static bool has_unread_bytes(const Connection& c) {
    int waiting = 0;
    return ::ioctl(c.fd.get(), FIONREAD, &waiting) == 0 && waiting > 0;
  }

  void read_from(Connection& c) {
    char piece[READ_PIECE];
    const ssize_t n = ::recv(c.fd.get(), piece, std::min(c.read_at_most, sizeof piece), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      respond(c, refusal(400));
      return;
    }
    c.received.append(piece, static_cast<std::size_t>(n));
    // The limit is on each read, not on the whole request: a slow but steady client is served.
    c.deadline = Clock::now() + connection_deadline();
    const Verdict verdict = judge_request(c.received, host_, token_);
    if (const auto* more = std::get_if<ReadMore>(&verdict)) {
      c.read_at_most = more->at_most;
      c.standing = more->standing;
    } else if (const auto* status = std::get_if<int>(&verdict)) {
      respond(c, refusal(*status));
    } else {
      respond(c, launch(std::get<std::string>(verdict)));
    }
  }

  std::string launch(const std::string& body) const {
    const auto request = validate_request(state_, body);
    if (!request) return refusal(400);
    if (auto launched = launch_browser(state_, *request); !launched) {
      const nlohmann::json error{{"error", launched.error()}};
      return reply(503, error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return reply(200, "{}");
  }

  // Starts writing the reply. Its deadline is taken now, after the answer was made: a client
  // whose request ran out of time still gets its 400 if it takes it within the grace.
  void respond(Connection& c, std::string text) {
    c.reply = std::move(text);
    c.received.clear();
    c.received.shrink_to_fit();
    c.deadline = std::max(c.deadline, Clock::now() + REPLY_GRACE);
    write_to(c);
  }

  void write_to(Connection& c) {
    while (c.sent < c.reply.size()) {
      const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;
      c.sent += static_cast<std::size_t>(n);
    }
    c.fd.reset();  // written, or the client is gone
  }

  sys::UniqueFd listener_;
  const std::string host_;
  const std::string token_;
  const std::string state_;
  std::deque<Connection> connections_;  // oldest first
  std::optional<Clock::time_point> accept_paused_until_;
  std::optional<Clock::time_point> room_at_;  // full, with no connection to push out before then
};

}  // namespace

std::chrono::milliseconds connection_deadline() {
  return std::chrono::milliseconds(connection_deadline_ms.load());
}

std::chrono::milliseconds eviction_grace() {
  return std::chrono::milliseconds(eviction_grace_ms.load());
}

void serve(sys::UniqueFd listener, const std::string& expected_host, const std::string& token,
           const std::string& state_folder) {
  // Never blocks in accept: a connection announced by poll may be gone when it is taken.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
  Server(std::move(listener), expected_host, token, state_folder).run();
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_connection_deadline(std::chrono::milliseconds deadline) {
  connection_deadline_ms = deadline.count();
}
void set_eviction_grace(std::chrono::milliseconds grace) {
  eviction_grace_ms = grace.count();
}
}  // namespace testing
#endif

}  // namespace dedicated_browser
