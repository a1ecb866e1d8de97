#include "node/supervisor/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "node/launch.hpp"
#include "base/text.hpp"
#include "shell/unique_fd.hpp"

namespace node {

bool ping_answer_is_ready(std::string_view answer) {
  auto first = answer.substr(0, answer.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return text::lossy_utf8(first).find(" 200 ") != std::string::npos;
}

bool ping_sidecar_http() {
  shell::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const int fd = socket.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SERVER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  timeval read_limit{30, 0}, write_limit{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  auto request = fmt::format(
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAccept: */*\r\n\r\n", SERVER_PORT);
  std::string_view rest(request);
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string buffer;
  char piece[256];
  while (buffer.size() < 4096) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(piece, static_cast<std::size_t>(n));
    if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) break;
  }
  return ping_answer_is_ready(buffer);
}

}  // namespace node
