// The command driver's report server (the page's answers and events reach the test through it),
// met without a page: a request is answered however long after its connection it comes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "tests/driver/invoke_page.hpp"

namespace {

// The first bytes a connection to `port` gets back for `request`, sent `delay` after connecting
// ("" when the connection was closed unanswered); at most 20 s are waited for them.
std::string answer_to_late_request(int port, std::chrono::milliseconds delay, const std::string& request) {
  const sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return "no socket";
  const timeval bound{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return "no connection";
  // The delay is what is tested: the time a busy client takes between connecting and sending.
  std::this_thread::sleep_for(delay);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  char buffer[64];
  const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

TEST(DriverReports, ARequestThatComesAWhileAfterItsConnectionIsAnswered) {
  httplib::Server server;
  server.Post("/line",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  invoke_driver::take_one_request_per_connection(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  const std::string request = "POST /line HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  for (const auto delay :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(1000)}) {
    EXPECT_TRUE(answer_to_late_request(port, delay, request).starts_with("HTTP/1.1 200"))
        << "sent " << delay.count() << " ms after connecting";
  }
  server.stop();
  serving.join();
}

}  // namespace
