/*
 * Finds out which socket answers on a loopback TCP port by connecting to it and asking the kernel,
 * over netlink socket diagnostics, about the far end of that connection. answering_socket opens
 * both sockets, learns its own port and repeats look_up until an inode appears or the wait is
 * over. The open connection is handed back with the inode and uid, so the caller can go on talking
 * over the connection that was looked up.
 */
#include "node/answering_socket.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "shell/try.hpp"
#include "shell/unique_fd.hpp"

namespace node {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(std::string_view what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

// Looks the server's end of our connection up: local 127.0.0.1:`port`, remote 127.0.0.1:`ours`.
// None when the kernel does not know it (yet).
std::expected<std::optional<AnsweringSocket>, std::string> look_up(int diag, std::uint16_t port,
                                                                   std::uint16_t ours) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // The length covers header and request, which go out as one message. Without a dump flag the
  // kernel looks up a single socket instead of listing them.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // Written from the server's side: with `port` 8080 and `ours` 51234 the source is 8080. Swapped,
  // the ports would name our own end.
  message.request.id.idiag_sport = htons(port);
  message.request.id.idiag_dport = htons(ours);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  // Tells the kernel not to compare cookies, since ours is unknown.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(errno_text("socket diagnostics request", errno));

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = 0;
  do {
    // The receive timeout set in answering_socket ends this wait with an error; only an
    // interrupted call is repeated.
    n = ::recv(diag, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text("socket diagnostics answer", errno));
  int left = static_cast<int>(n);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // Netlink carries errors as negative errno values. ENOENT means no such socket, which the
      // caller may ask about again.
      if (error->error == -ENOENT) return std::nullopt;
      return std::unexpected(errno_text("socket diagnostics", -error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // A pair it does not know yet is answered with the listener itself: not our connection's end.
    if (found->idiag_state == TCP_LISTEN || ntohs(found->id.idiag_dport) != ours) return std::nullopt;
    AnsweringSocket socket;
    socket.inode = found->idiag_inode;
    socket.uid = found->idiag_uid;
    return socket;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<AnsweringSocket>, std::string> answering_socket(
    std::uint16_t port, std::chrono::milliseconds accept_wait) {
  shell::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(errno_text("socket diagnostics", errno));
  // Two seconds, for each receive on the netlink socket and, as the send timeout, for the connect:
  // Linux applies SO_SNDTIMEO to both.
  timeval limit{2, 0};
  (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  shell::UniqueFd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(errno_text("socket", errno));
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    // A refused connection means nobody listens there, which is an answer and not an error.
    if (errno == ECONNREFUSED) return std::nullopt;
    return std::unexpected(errno_text("connect", errno));
  }
  // No bind was made, so connect picked the local port; it has to be read back to name the pair.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(errno_text("getsockname", errno));
  const std::uint16_t ours = ntohs(local.sin_port);

  // The accepting end belongs to a process (has an inode) only once the listener has accepted
  // the connection.
  const auto deadline = Clock::now() + accept_wait;
  std::optional<AnsweringSocket> seen;
  for (;;) {
    auto found = TRY(look_up(diag.get(), port, ours));
    // A later look-up that finds nothing leaves the earlier result in place.
    if (found) seen = std::move(found);
    // Tested after the look-up, so even an `accept_wait` of zero asks once. At the deadline a
    // socket still without an inode is returned with inode 0.
    if ((seen && seen->inode != 0) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Something took the connection even when the kernel would not say what.
  if (!seen) seen.emplace();
  seen->connection = std::move(connection);
  return seen;
}

}  // namespace node
