/*
 * Opens a loopback listener on a port the kernel picks, pairs it with a fresh random token and
 * hands it to a thread that serves launch requests. Installing only registers a provider function;
 * its first call starts the broker, and each successful call returns the address, token and state
 * folder as environment pairs. The outcome is stored under a mutex, so callers share one listener
 * and one token.
 */
#include "dedicated_browser/broker.hpp"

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

#include "core/storage.hpp"
#include "base/threads.hpp"
#include "dedicated_browser/serve.hpp"
#include "node/launch.hpp"
#include "base/text.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace dedicated_browser {
namespace {

// Gives 64 lower-case hex digits from 32 random bytes; a failed read is an error, never a shorter
// token.
std::expected<std::string, std::string> random_token() {
  sys::UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!random) return std::unexpected(std::string("browser_host_random_unavailable"));
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(random.get(), bytes + got, sizeof bytes - got);
    // A signal can interrupt the read before any byte arrives, so that case is retried; a return
    // of 0 counts as failure, or the loop might never end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("browser_host_random_unavailable"));
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::mutex BROKER_MUTEX;
// Empty until the first launch_environment call, then a broker or its error text. Use it only with
// BROKER_MUTEX held.
std::optional<std::expected<std::shared_ptr<BrowserLaunchBroker>, std::string>> BROKER;

}  // namespace

std::expected<std::shared_ptr<BrowserLaunchBroker>, std::string> BrowserLaunchBroker::start(
    std::string state) {
  // validate_request demands an absolute profile path whose leading pieces equal this folder's, so
  // a relative folder could never match.
  if (!state.starts_with('/')) return std::unexpected(std::string("browser_profile_unavailable"));
  const std::string host_unavailable = "browser_host_unavailable";
  sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(host_unavailable);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // A long listen queue: while every held connection is in its grace, newcomers wait there in
  // their order rather than have their connection attempts dropped.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return std::unexpected(host_unavailable);
  socklen_t length = sizeof address;
  // The bind asked for port 0, so the port really given must be read back before the URL can be
  // built.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(host_unavailable);
  const std::string token = TRY(random_token());
  const std::string host = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  // The thread owns the listener. The broker object holds just the URL and the token, so releasing
  // it does not close the socket.
  auto thread = threads::spawn_thread("browser-launch-host",
                                      [listener = std::move(listener), host, token, state]() mutable {
                                        serve(std::move(listener), host, token, state);
                                      });
  if (!thread) return std::unexpected(host_unavailable);
  return std::shared_ptr<BrowserLaunchBroker>(
      new BrowserLaunchBroker(fmt::format("http://{}/launch", host), token));
}

std::string state_folder_for(const std::string& home) {
  const char* own = std::getenv("TOVRANE_BROWSER_STATE_DIR");
  if (own != nullptr && *own != '\0') return own;
  return storage::sidecar_app_root(home).string() + "/browser";
}

std::expected<EnvironmentPairs, std::string> launch_environment(const std::string& home) {
  const std::string state = state_folder_for(home);
  // Held across the start, so a second caller waits for the first one's outcome instead of opening
  // another listener.
  std::lock_guard lock(BROKER_MUTEX);
  if (!BROKER) BROKER = BrowserLaunchBroker::start(state);
  if (!*BROKER) return std::unexpected(BROKER->error());
  const auto& broker = **BROKER;
  return EnvironmentPairs{{"TOVRANE_BROWSER_LAUNCH_URL", broker->launch_url()},
                          {"TOVRANE_BROWSER_LAUNCH_TOKEN", broker->token()},
                          {"TOVRANE_BROWSER_STATE_DIR", text::lossy_utf8(state)}};
}

void install() {
  node::set_browser_environment_provider(launch_environment);
}

}  // namespace dedicated_browser
