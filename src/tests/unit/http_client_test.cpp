// The HTTP client's short local POST, against a loopback server: what is sent (body, type, no
// "Expect"), the answer's status and reason phrase, a redirect taken as the answer, and the
// failure texts of a refused connection and of the time limit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/http_client.hpp"

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string body;
  std::string content_type;
  bool has_content_type = false;
  bool has_expect = false;
};

class LocalPost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server;
    const auto record = [](const httplib::Request& request) {
      std::lock_guard lock(seen_mutex_);
      seen_ = Seen{request.body, request.get_header_value("Content-Type"), request.has_header("Content-Type"),
                   request.has_header("Expect")};
    };
    server_->Post("/ok", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_content("{}", "application/json");
    });
    server_->Post("/fail", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 500;
    });
    server_->Post("/moved", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect("/ok");
    });
    server_->Post("/silent", [](const httplib::Request&, httplib::Response& r) {
      std::this_thread::sleep_for(3s);  // longer than the test's limit
      r.status = 204;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(10ms);
  }
  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static Seen seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
  static inline std::mutex seen_mutex_;
  static inline Seen seen_;
};

TEST_F(LocalPost, AnswersWithStatusAndReason) {
  struct Case {
    std::string path;
    long status;
    std::string reason;
  };
  for (const Case& c :
       {Case{"/ok", 200, "OK"}, Case{"/fail", 500, "Internal Server Error"}, Case{"/moved", 302, "Found"}}) {
    const auto answer = http::post_local(url(c.path), R"({"a":1})", "application/json", 10s);
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().text;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_EQ(answer->reason(), c.reason) << c.path;
    const Seen sent = seen();
    EXPECT_EQ(sent.body, R"({"a":1})") << c.path;
    EXPECT_EQ(sent.content_type, "application/json") << c.path;
    EXPECT_FALSE(sent.has_expect) << c.path;
  }
}

TEST_F(LocalPost, BodilessPostSendsNoContentType) {
  const auto answer = http::post_local(url("/ok"), "", "", 10s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_FALSE(seen().has_content_type);
  EXPECT_EQ(seen().body, "");
}

TEST_F(LocalPost, FailureTexts) {
  // A port that nothing listens on: bound, never listened to, so the connection is refused.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(idle, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(idle, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto refused =
      http::post_local("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", "", "", 10s);
  ::close(idle);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().no_client);
  EXPECT_EQ(refused.error().text, "Couldn't connect to server");

  const auto silent = http::post_local(url("/silent"), "", "", 200ms);
  ASSERT_FALSE(silent);
  EXPECT_FALSE(silent.error().no_client);
  EXPECT_EQ(silent.error().text, "Timeout was reached");
}

}  // namespace
