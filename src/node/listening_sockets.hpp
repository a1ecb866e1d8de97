// The TCP listeners on a port as the kernel's socket diagnostics (NETLINK_SOCK_DIAG) report
// them: address, owner, inode, and for an IPv6 listener whether it is IPv6-only, which the
// socket tables of /proc cannot tell (an IPv6-only "::" takes no connection made to 127.0.0.1).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace node {

struct ListeningSocket {
  int family = AF_INET;                     // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};  // network order; the first 4 bytes for AF_INET
  std::optional<bool> v6_only;              // IPv6 only; none when the kernel did not say
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// Every listening TCP socket on `port` (both families); an error text when the kernel cannot
// be asked.
std::expected<std::vector<ListeningSocket>, std::string> listening_sockets(std::uint16_t port);

}  // namespace node
