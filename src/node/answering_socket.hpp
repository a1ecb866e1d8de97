// Which socket answers a connection to 127.0.0.1:<port>: this program connects, and the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG) find the socket that accepted that very connection by
// its address pair. Its inode tells which process holds it, its owner which user; a listener
// that cannot take connections to 127.0.0.1 (an IPv6-only one) is never it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "shell/unique_fd.hpp"

namespace node {

struct AnsweringSocket {
  // The accepting socket's inode; 0 when its listener has not accepted the connection within
  // the wait (no process holds it yet).
  std::uint64_t inode = 0;
  // Its owner, when the kernel could tell.
  std::optional<std::uint32_t> uid;
  // Our end of the connection, kept open so the accepting socket stays where it was found
  // while its holder is looked up.
  shell::UniqueFd connection;
};

// Connects to 127.0.0.1:`port` and waits at most `accept_wait` for the listener to accept. None
// when nothing takes the connection; an error text when the kernel cannot be asked.
std::expected<std::optional<AnsweringSocket>, std::string> answering_socket(
    std::uint16_t port, std::chrono::milliseconds accept_wait);

}  // namespace node
