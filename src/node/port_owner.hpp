// Who answers on the local web server's port. The judgement is made on the socket that accepts
// a connection to 127.0.0.1:<port> (node/answering_socket): it is ours when a member of our
// Node.js child's process group holds it. A foreign one (another user's program that port
// clean-up could not stop) must never be taken for the server, since the main window would load
// its pages and hand them the native bridge. Where the kernel's socket diagnostics cannot be
// asked, the socket tables (/proc/net/tcp, /proc/net/tcp6) stand in: then every listener that
// could take such a connection must be ours.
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
  bool operator==(const PortListener&) const = default;
};

// The listening sockets of one /proc/net/tcp or /proc/net/tcp6 table on `port` whose address
// takes connections to 127.0.0.1: 127.0.0.1, 0.0.0.0, :: and ::ffff:127.0.0.1.
std::vector<PortListener> parse_loopback_listeners(std::string_view table, std::uint16_t port);

// The socket inodes that the members of process group `pgid` hold open.
std::set<std::uint64_t> group_socket_inodes(pid_t pgid);

struct PortListeners {
  std::vector<PortListener> ours;
  std::vector<PortListener> foreign;
};
// The port's loopback listeners split by whether process group `pgid` holds them; an error text
// when the socket tables cannot be read.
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

// Every failure text of this file starts with this ("Port 3415 on 127.0.0.1 ").
std::string port_failure_prefix(std::uint16_t port);
// The failure text for a port that another program holds, naming what is known of it.
std::string port_held_text(std::uint16_t port, const PortHolder& holder);
// The failure text for a port whose listeners could not be checked.
std::string port_unchecked_text(std::uint16_t port, std::string_view error);

// Whether the server that answers on 127.0.0.1:<port> is ours (group `pgid`): none when the
// socket that accepts a connection there is held by that group; otherwise the failure text.
std::optional<std::string> check_port_is_ours(std::uint16_t port, pid_t pgid);

// The failure text when a foreign socket answers on the port, none when nothing (or our group)
// does: what made a child that died during its start fail.
std::optional<std::string> foreign_holder_text(std::uint16_t port, pid_t pgid);

}  // namespace node
