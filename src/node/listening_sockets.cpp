/*
 * Asks the kernel, over a netlink socket-diagnostics socket, which TCP sockets listen on a port.
 * The IPv4 and IPv6 dumps share that socket and append to one vector, so the first answer is read
 * up to its end marker before the second request is sent. A failure in either dump gives an error
 * text instead of a partial list.
 */
#include "node/listening_sockets.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_message.hpp"
#include "common/try.hpp"
#include "common/unique_fd.hpp"

namespace node {

namespace {

std::string errno_text(std::string_view what, int error) {
  return fmt::format("{}: {}", what, sys::errno_message(error));
}

ListeningSocket read_socket(const nlmsghdr* header) {
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  ListeningSocket socket;
  socket.family = found->idiag_family;
  // The address stays in network byte order; an IPv4 one fills only the first 4 bytes.
  std::memcpy(socket.address.data(), found->id.idiag_src, socket.family == AF_INET ? 4 : 16);
  socket.uid = found->idiag_uid;
  socket.inode = found->idiag_inode;
  // Attributes follow the fixed-size message; `left` counts their remaining bytes, and RTA_NEXT
  // lowers it until RTA_OK ends the loop.
  int left = static_cast<int>(NLMSG_PAYLOAD(header, sizeof *found));
  for (auto* attribute = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(attribute, left);
       attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
      socket.v6_only = *static_cast<const unsigned char*>(RTA_DATA(attribute)) != 0;
  }
  return socket;
}

// The listeners of one address family on `port`, appended to `into`.
std::expected<void, std::string> dump(int diag, int family, std::uint16_t port,
                                      std::vector<ListeningSocket>& into) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state number: TCP_LISTEN is 10, so this is 0x400 and leaves out
  // connected sockets.
  message.request.idiag_states = 1U << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno_text("socket diagnostics request", errno));

  // One datagram can carry several messages and a dump can span several datagrams, so only
  // NLMSG_DONE marks success. The alignment lets the bytes be read as headers.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = 0;
    do {
      n = ::recv(diag, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno_text("socket diagnostics answer", errno));
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // A kernel without IPv6 has no IPv6 listener either.
        if (family == AF_INET6 && error->error == -EAFNOSUPPORT) return {};
        // The kernel reports a negated errno, so the sign is turned back for the message text.
        return std::unexpected(errno_text("socket diagnostics", -error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // The request names no port, so the choice is made here. The field is in network byte order:
      // port 3415 (0x0D57) reads as 0x570D on a little-endian machine before ntohs.
      if (ntohs(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->id.idiag_sport) != port) continue;
      into.push_back(read_socket(header));
    }
    if (n == 0) return std::unexpected(std::string("socket diagnostics: the answer ended early"));
  }
}

}  // namespace

std::expected<std::vector<ListeningSocket>, std::string> listening_sockets(std::uint16_t port) {
  sys::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(errno_text("socket diagnostics", errno));
  // Two seconds for each recv, not for the whole dump; when it runs out, recv fails and dump
  // returns an error rather than blocking the caller.
  timeval limit{2, 0};
  (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<ListeningSocket> found;
  TRY(dump(diag.get(), AF_INET, port, found));
  TRY(dump(diag.get(), AF_INET6, port, found));
  return found;
}

}  // namespace node
