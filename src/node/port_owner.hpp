// Who holds the local web server's port. A listener holds 127.0.0.1:<port> when it takes
// connections made there or keeps our server from binding there: one bound to 127.0.0.1 itself,
// or to a wildcard address that covers it (0.0.0.0; "::" unless it is IPv6-only). The server
// that answers is ours when every listener a connection to 127.0.0.1 reaches is held by our
// Node.js child's process group: judged on the listening sockets themselves, which exist
// before any connection is accepted, so a server that is slow to accept is still known as
// ours. A foreign one (another user's program that port clean-up could not stop) must never be
// taken for the server, since the main window would load its pages and hand them the native
// bridge. The kernel's socket diagnostics tell an IPv6-only listener from a dual-stack one;
// where they cannot be asked, the socket tables (/proc/net/tcp, /proc/net/tcp6) stand in, and
// every "::" listener then counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace node {

struct PortListener {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  // Bound to 127.0.0.1 itself (also as ::ffff:127.0.0.1), not to a wildcard address.
  bool bound_to_loopback = false;
  bool operator==(const PortListener&) const = default;
};

// The listening sockets of one /proc/net/tcp or /proc/net/tcp6 table on `port` that hold
// 127.0.0.1:<port>: 127.0.0.1, 0.0.0.0, :: and ::ffff:127.0.0.1 (the table cannot tell an
// IPv6-only "::").
std::vector<PortListener> parse_loopback_listeners(std::string_view table, std::uint16_t port);

// The listeners that hold 127.0.0.1:<port>; an error text when neither the kernel's socket
// diagnostics nor the socket tables can be read.
std::expected<std::vector<PortListener>, std::string> loopback_listeners(std::uint16_t port);

// Of those, the ones a new connection to 127.0.0.1 reaches: the kernel prefers listeners bound
// to 127.0.0.1 itself and takes a wildcard one only when there are none.
std::vector<PortListener> answering_listeners(const std::vector<PortListener>& holding);

// The socket inodes that the members of process group `pgid` hold open.
std::set<std::uint64_t> group_socket_inodes(pid_t pgid);
// The socket inodes that process `pid` holds open (none when it cannot be inspected).
std::set<std::uint64_t> process_socket_inodes(pid_t pid);
// Whether process `pid` runs as user `uid` (its real and effective user); false when it cannot
// be told.
bool process_runs_as(pid_t pid, std::uint32_t uid);

struct PortListeners {
  std::vector<PortListener> ours;
  std::vector<PortListener> foreign;
};
// The listeners that hold 127.0.0.1:<port> split by whether process group `pgid` holds them; an
// error text when they cannot be read.
std::expected<PortListeners, std::string> port_listeners(std::uint16_t port, pid_t pgid);

// What is known of the holder of a foreign listener.
struct PortHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> command;
  std::optional<std::uint32_t> uid;
  std::optional<std::string> user;
};
// Looks the holder up: its process when this program may see it, its owner from the table.
PortHolder find_port_holder(const PortListener& listener);

// The local web server of another running instance of this app (of this user, whatever its
// home), which no start or stop of this one may end: a process of a server's tree (its
// environment carries the tree's mark, node/process_tree) from which processes carrying the same
// mark lead up to the live program that the mark's token names as the server's launcher, not this
// process. A server left over by a program that is gone (its tree re-parented) is none.
struct InstanceServer {
  pid_t process = 0;   // the process looked at (the server, or a process of its tree)
  pid_t instance = 0;  // the program that launched the server
  std::string home;    // the home folder it gave its server ("" when none)
};
std::optional<InstanceServer> other_instance_server(pid_t pid);
// The one that holds 127.0.0.1:<port>, if one does.
std::optional<InstanceServer> other_instance_on_port(std::uint16_t port);
// The failure text of a start that finds it holding the port.
std::string other_instance_text(std::uint16_t port, const InstanceServer& server);

// Every failure text of this file starts with this ("Port 3415 on 127.0.0.1 ").
std::string port_failure_prefix(std::uint16_t port);
// The failure text for a port that another program holds, naming what is known of it.
std::string port_held_text(std::uint16_t port, const PortHolder& holder);
// The failure text for a port whose listeners could not be checked.
std::string port_unchecked_text(std::uint16_t port, std::string_view error);

// Whether the server that answers on 127.0.0.1:<port> is ours (group `pgid`): none when our
// group holds every listener a connection there reaches; otherwise the failure text.
std::optional<std::string> check_port_is_ours(std::uint16_t port, pid_t pgid);

// The failure text when a foreign listener answers on the port, none when nothing (or our
// group) does: what made a child that died during its start fail.
std::optional<std::string> foreign_holder_text(std::uint16_t port, pid_t pgid);

}  // namespace node
