/*
 * Runs a small HTTP server on a loopback port that starts a browser for a client holding its
 * token, and hands out the server's address and token as environment pairs. The first call of
 * launch_environment opens the socket, draws the token and spawns the serving thread under a
 * mutex; later calls get the stored outcome. The thread takes one connection at a time: it reads
 * and validates the request, calls launch_browser, writes a JSON reply and closes. install
 * connects this to the node module by registering launch_environment as its provider.
 */
#include "browser_broker/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/storage.hpp"
#include "base/threads.hpp"
#include "browser_broker/launch.hpp"
#include "browser_broker/request.hpp"
#include "node/launch.hpp"
#include "node/text.hpp"
#include "shell/try.hpp"
#include "shell/unique_fd.hpp"

namespace dedicated_browser {
namespace {

using Clock = std::chrono::steady_clock;

// Gives 64 lowercase hex digits for 32 random bytes, e.g. byte 0x0a becomes "0a", so the token can
// stand in a header or an environment variable unescaped.
std::expected<std::string, std::string> random_token() {
  shell::UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!random) return std::unexpected(std::string("browser_host_random_unavailable"));
  unsigned char bytes[32];
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted, so it goes on until the array is
  // full; end of file counts as failure, since a partly filled array must not become a token.
  while (got < sizeof bytes) {
    const ssize_t n = ::read(random.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("browser_host_random_unavailable"));
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string reply(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} Result\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

// read_request yields the status itself on failure, so 403 is told apart just to pick its error
// text. The deadline is passed to the reading alone, not to launch_browser.
std::string answer(int connection, const std::string& host, const std::string& token,
                   const std::string& state, Clock::time_point deadline) {
  auto body = read_request(connection, host, token, deadline);
  if (!body) {
    if (body.error() == 403) return reply(403, R"({"error":"forbidden"})");
    return reply(body.error(), R"({"error":"invalid_request"})");
  }
  const auto request = validate_request(state, *body);
  if (!request) return reply(400, R"({"error":"invalid_request"})");
  // The launch error becomes a JSON value through the library, which escapes quotes in it; the
  // fixed bodies need no escaping.
  if (auto launched = launch_browser(state, *request); !launched)
    return reply(503, nlohmann::json{{"error", launched.error()}}.dump());
  return reply(200, "{}");
}

void write_reply(int connection, const std::string& text, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // The send time-out bounds each call; the deadline bounds them all together.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Must come before the time-out is set: a timeval of zero would mean no time-out, and send
    // could then block without end.
    if (left.count() <= 0) return;
    timeval limit{static_cast<time_t>(left.count() / 1'000'000),
                  static_cast<suseconds_t>(left.count() % 1'000'000)};
    (void)::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void accept_loop(const shell::UniqueFd& listener, const std::string& host, const std::string& token,
                 const std::string& state) {
  for (;;) {
    shell::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Out of descriptors or memory, accept4 would fail again at once, so the loop rests 100 ms
      // instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::usleep(100'000);
      continue;
    }
    const auto deadline = Clock::now() + CONNECTION_DEADLINE;
    // A reply may still be written to a client whose request ran out of time.
    write_reply(connection.get(), answer(connection.get(), host, token, state, deadline),
                std::max(deadline, Clock::now() + std::chrono::milliseconds(200)));
  }
}

std::mutex BROKER_MUTEX;
// Two levels of state: an empty optional means no start was tried, a held error means the start
// failed. That error is kept and given to later callers without another try.
std::optional<std::expected<std::shared_ptr<BrowserLaunchBroker>, std::string>> BROKER;

}  // namespace

std::expected<std::shared_ptr<BrowserLaunchBroker>, std::string> BrowserLaunchBroker::start(
    std::string state) {
  // validate_request accepts absolute profile paths alone, so a relative state folder could match
  // no request.
  if (!state.starts_with('/')) return std::unexpected(std::string("browser_profile_unavailable"));
  const std::string host_unavailable = "browser_host_unavailable";
  // Shared with the thread's lambda: an early return closes the socket, while after a successful
  // start the thread's copy keeps it open.
  auto listener = std::make_shared<shell::UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!*listener) return std::unexpected(host_unavailable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one, and it
  // becomes part of the host text that a request's Host header must equal.
  address.sin_port = 0;
  if (::bind(listener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener->get(), 16) != 0)
    return std::unexpected(host_unavailable);
  socklen_t length = sizeof address;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(host_unavailable);
  const std::string token = TRY(random_token());
  const std::string host = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  auto thread = threads::spawn_thread(
      "browser-launch-host", [listener, host, token, state] { accept_loop(*listener, host, token, state); });
  if (!thread) return std::unexpected(host_unavailable);
  return std::shared_ptr<BrowserLaunchBroker>(
      new BrowserLaunchBroker(fmt::format("http://{}/launch", host), token));
}

// An empty variable counts as unset. A set one is used as it stands, so a relative value makes the
// start fail.
std::string state_folder_for(const std::string& home) {
  const char* own = std::getenv("TOVRANE_BROWSER_STATE_DIR");
  if (own != nullptr && *own != '\0') return own;
  return storage::sidecar_app_root(home).string() + "/browser";
}

std::expected<EnvironmentPairs, std::string> launch_environment(const std::string& home) {
  const std::string state = state_folder_for(home);
  // Held during the start as well, so callers that arrive together wait for one broker and receive
  // the same token.
  std::lock_guard lock(BROKER_MUTEX);
  if (!BROKER) BROKER = BrowserLaunchBroker::start(state);
  if (!*BROKER) return std::unexpected(BROKER->error());
  const auto& broker = **BROKER;
  return EnvironmentPairs{{"TOVRANE_BROWSER_LAUNCH_URL", broker->launch_url()},
                          {"TOVRANE_BROWSER_LAUNCH_TOKEN", broker->token()},
                          {"TOVRANE_BROWSER_STATE_DIR", node::text::lossy_utf8(state)}};
}

void install() {
  node::set_browser_environment_provider(launch_environment);
}

}  // namespace dedicated_browser
