// The HTTP client's short local POST, against a loopback server: what is sent (body, type, no
// "Expect"), the answer's status and reason phrase, a redirect taken as the answer, and the
// failure texts of a refused connection and of the time limit.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/http_client.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string body;
  std::string content_type;
  bool has_content_type = false;
  bool has_expect = false;
};

// A loopback server whose routes answer 200, 500, a redirect, or nothing in time, and that
// keeps what the last request sent.
class Recorder {
 public:
  Recorder() {
    const auto record = [this](const httplib::Request& request) {
      std::lock_guard lock(mutex_);
      seen_ = Seen{request.body, request.get_header_value("Content-Type"), request.has_header("Content-Type"),
                   request.has_header("Expect")};
    };
    server_.Post("/ok", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_content("{}", "application/json");
    });
    server_.Post("/fail", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.status = 500;
    });
    server_.Post("/moved", [record](const httplib::Request& q, httplib::Response& r) {
      record(q);
      r.set_redirect("/ok");
    });
    server_.Post("/silent", [this](const httplib::Request&, httplib::Response& r) {
      // No answer while the test runs: the client's limit is the only way out.
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return stopping_; });
      r.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    if (!test_support::wait_until([&] { return server_.is_running(); }))
      throw std::runtime_error("the test's HTTP server did not start");
  }
  ~Recorder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    listener_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::mutex mutex_;
  std::condition_variable released_;  // the test is over: the silent answer may go
  bool stopping_ = false;
  Seen seen_;
};

class LocalPost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recorder_ = std::make_unique<Recorder>(); }
  static void TearDownTestSuite() { recorder_.reset(); }
  static std::string url(const std::string& path) { return recorder_->url(path); }
  static Seen seen() { return recorder_->seen(); }

  static inline std::unique_ptr<Recorder> recorder_;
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
