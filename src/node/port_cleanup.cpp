#include "node/port_cleanup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "base/console.hpp"
#include "base/text.hpp"
#include "base/process.hpp"
#include "node/port_owner.hpp"
#include "common/unique_fd.hpp"

namespace port_cleanup {
namespace {

using namespace std::chrono_literals;

// lsof reads the whole process table; it gets this long before the scan counts as failed.
constexpr auto LSOF_TIMEOUT = 10s;
constexpr auto FIRST_PAUSE = 50ms;
constexpr auto WAIT_LIMIT = 1500ms;

bool port_is_free(std::uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0;
}

// The processes of the list that may be asked to free the port: this user's, holding a
// listener that holds 127.0.0.1:<port>. A listener of the same port on another address (an
// IPv6-only "::", "::1") and every other user's process are left alone. An error text when the
// listeners cannot be read.
std::expected<std::vector<std::uint32_t>, std::string> holders_among(std::uint16_t port,
                                                                     const std::vector<std::uint32_t>& pids) {
  auto holding = node::loopback_listeners(port);
  if (!holding) return std::unexpected(holding.error());
  const uid_t own = ::geteuid();
  std::set<std::uint64_t> sockets;
  for (const auto& listener : *holding)
    if (listener.uid == own) sockets.insert(listener.inode);
  std::vector<std::uint32_t> holders;
  if (sockets.empty()) return holders;
  for (auto pid : pids) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) continue;
    const auto process = static_cast<pid_t>(pid);
    if (!node::process_runs_as(process, own)) continue;
    auto held = node::process_socket_inodes(process);
    if (std::any_of(held.begin(), held.end(), [&](std::uint64_t inode) { return sockets.contains(inode); }))
      holders.push_back(pid);
  }
  return holders;
}

}  // namespace

std::string PortScanError::display() const {
  return fmt::format("failed to find processes listening on port {} via {}: {}. {}", port, tool, error, HINT);
}

std::vector<std::uint32_t> parse_listener_output(std::string_view out) {
  std::string text = text::lossy_utf8(out);
  std::vector<std::uint32_t> pids;
  for (auto line : text::lines(text)) {
    auto pid = text::parse_unsigned<std::uint32_t>(text::trim(line));
    if (pid && *pid != 0) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::expected<std::vector<std::uint32_t>, PortScanError> find_listeners(std::uint16_t port) {
  process::SpawnOptions opts;
  opts.program = "lsof";
  opts.args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
  auto result = process::run(opts, LSOF_TIMEOUT);
  if (!result) return std::unexpected(PortScanError{"lsof", result.error(), port});
  if (result->timed_out)
    return std::unexpected(PortScanError{
        "lsof", fmt::format("it did not finish within {} seconds", LSOF_TIMEOUT.count()), port});
  return parse_listener_output(result->out);
}

void signal_pid(std::uint32_t pid, Signal which) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  int sig = which == Signal::kill ? SIGKILL : SIGTERM;
  if (::kill(static_cast<pid_t>(pid), sig) != 0 && errno != ESRCH) {
    int err = errno;
    console::err("⚠️ Failed to send {} to process {}: {}; the port may stay held",
                 which == Signal::kill ? "SIGKILL" : "SIGTERM", pid, sys::errno_message(err));
  }
}

bool wait_for_exit(std::uint16_t, const std::function<bool()>& has_listeners) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  std::this_thread::sleep_for(FIRST_PAUSE);
  auto check_start = clock::now();
  if (!has_listeners()) return false;
  auto last_check = clock::now() - check_start;
  for (;;) {
    auto elapsed = clock::now() - start;
    if (elapsed >= WAIT_LIMIT) return true;
    auto pause = std::min<clock::duration>(WAIT_LIMIT - elapsed,
                                           std::max<clock::duration>(FIRST_PAUSE, last_check * 4));
    std::this_thread::sleep_for(pause);
    check_start = clock::now();
    if (!has_listeners()) return false;
    last_check = clock::now() - check_start;
  }
}

void cleanup_port(std::uint16_t port) {
  if (port_is_free(port)) return;
  auto listeners = find_listeners(port);
  if (!listeners) {
    console::err("⚠️ {}", listeners.error().display());
    return;
  }
  if (listeners->empty()) return;
  auto holders = holders_among(port, *listeners);
  if (!holders) {
    console::err("⚠️ cannot tell which processes hold 127.0.0.1:{}: {}. {}", port, holders.error(), HINT);
    return;
  }
  // Another instance (another home folder, or one still ending) serves there: its server is not
  // left over, and ending it would only start a fight over the port with its watchdog.
  for (auto pid : *holders) {
    if (auto other = node::other_instance_server(static_cast<pid_t>(pid))) {
      console::out(
          "🔒 Leaving process {} on port {} alone: it is the local web server of another running instance of this app (process {}, home \"{}\")",
          pid, port, other->instance, other->home);
      return;
    }
  }
  for (auto pid : *holders) {
    console::out("🔨 Asking process {} on port {} to exit", pid, port);
    signal_pid(pid, Signal::terminate);
  }
  if (holders->empty()) return;
  // The latest scan is kept: only processes that still hold the port then are force-killed,
  // never an id from the first scan that has exited meanwhile (and may belong to another
  // process).
  std::vector<std::uint32_t> last_scan = *holders;
  auto still_listening = [port, &last_scan] {
    auto again = find_listeners(port);
    if (!again) return true;
    auto held = holders_among(port, *again);
    if (!held) return true;
    last_scan = *held;
    // A process on its way out is gone from the scan before its listener has closed: until
    // the port is free again it still listens.
    return !held->empty() || !port_is_free(port);
  };
  if (!wait_for_exit(port, still_listening)) return;
  for (auto pid : last_scan) {
    console::out("🔨 Force killing process {} on port {}", pid, port);
    signal_pid(pid, Signal::kill);
  }
  if (wait_for_exit(port, still_listening))
    console::err("⚠️ port {} is still held after the listeners were killed; {}", port, HINT);
}

}  // namespace port_cleanup
