// Frees the local web server's port from listeners left behind by an earlier run: finds them
// with lsof, asks them to exit with SIGTERM and kills those that stay with SIGKILL. Only this
// user's processes that hold 127.0.0.1:<port> (node/port_owner) are signalled: a listener of
// the same port on another address, or another user's, is left alone, and so is the local web
// server of another running instance of this app (node/port_owner), whatever its home: only a
// server whose program is gone is left over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace port_cleanup {

inline constexpr std::string_view HINT =
    "the port was left as-is; if another process is holding it the Next.js sidecar will not start. Free the port or close that process, then retry";

struct PortScanError {
  std::string tool;   // "lsof"
  std::string error;  // the system error's message
  std::uint16_t port = 0;
  std::string display() const;
};

enum class Signal { terminate, kill };

// Frees the port if it can; reports only on the console and never fails.
void cleanup_port(std::uint16_t port);

// Ascending, distinct, non-zero process ids listening on the port, or the scan failure.
std::expected<std::vector<std::uint32_t>, PortScanError> find_listeners(std::uint16_t port);

// The listener list in lsof's -t output (exposed for tests).
std::vector<std::uint32_t> parse_listener_output(std::string_view out);

void signal_pid(std::uint32_t pid, Signal which);

// Waits up to 1.5 s for `has_listeners` to say false; true when listeners remain at the end.
bool wait_for_exit(std::uint16_t port, const std::function<bool()>& has_listeners);

}  // namespace port_cleanup
