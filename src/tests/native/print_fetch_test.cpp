// Downloading a PDF to print, against loopback servers: the scheme, status, type, size and
// time-out rules, each with its exact text, and the size limit held while the body streams.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "common/scope_exit.hpp"
#include "shell_bridge/fetch_pdf.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using shell_bridge::fetch_pdf;
using shell_bridge::PRINT_SIZE_LIMIT;

// Peak resident memory of this process in bytes (not judged under AddressSanitizer, whose shadow
// memory counts too).
[[maybe_unused]] std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A chunked body of `size` bytes that begins with "%PDF-", sent in 64 KiB pieces (a larger
// piece is a fresh mapping of its own for each chunk the server sends under AddressSanitizer).
void serve_chunked(httplib::Response& response, std::uint64_t size) {
  response.set_chunked_content_provider(
      "application/pdf", [size, sent = std::uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
        static const std::string piece = [] {
          std::string p(64 << 10, ' ');
          p.replace(0, 5, "%PDF-");
          return p;
        }();
        if (sent >= size) {
          sink.done();
          return true;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        if (!sink.write(piece.data(), n)) return false;
        sent += n;
        return true;
      });
}

class PrintFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new httplib::Server;
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& r) {
      r.status = 404;
      r.set_content("<h1>gone</h1>", "text/html");
    });
    server_->Get("/page.html", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("<!doctype html><p>hello</p>", "text/html");
    });
    server_->Get("/four.pdf", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("%PDF", "application/pdf");
    });
    server_->Get("/small.pdf", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("%PDF-1.4 tiny", "application/pdf");
    });
    server_->Get("/moved.pdf",
                 [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/small.pdf"); });
    server_->Get("/announced-too-large.pdf", [](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(PRINT_SIZE_LIMIT + 1, "application/pdf", [](size_t, size_t, httplib::DataSink&) {
        return false;  // never sends a byte of it
      });
    });
    server_->Get("/huge.pdf",
                 [](const httplib::Request&, httplib::Response& r) { serve_chunked(r, 300ull << 20); });
    server_->Get("/limit.pdf",
                 [](const httplib::Request&, httplib::Response& r) { serve_chunked(r, PRINT_SIZE_LIMIT); });
    server_->Get("/limit-plus-one.pdf", [](const httplib::Request&, httplib::Response& r) {
      serve_chunked(r, PRINT_SIZE_LIMIT + 1);
    });
    server_->Get("/stalls.pdf", [](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/pdf",
                                     [first = true](size_t, httplib::DataSink& sink) mutable {
                                       if (first) {
                                         first = false;
                                         return sink.write("%PDF-1.4 ", 9);
                                       }
                                       hold_until_released();  // the fetch's bound ends it
                                       return false;
                                     });
    });
    server_->Get("/silent.pdf", [](const httplib::Request&, httplib::Response& r) {
      hold_until_released();
      r.set_content("%PDF-", "application/pdf");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    ASSERT_TRUE(test_support::wait_until([] { return server_->is_running(); }));
  }
  static void TearDownTestSuite() {
    {
      std::lock_guard lock(release_mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
  }
  // For the cases that stream a body up to the size limit: they check that rule, not the time
  // bound, and beside eight busy loops on eight processors one such body took over 300 s under
  // the sanitizers. So the bound is put out of their reach (an hour, past CTest's own limit on
  // the test, which is what ends a fetch that hangs) until the returned guard puts it back.
  [[nodiscard]] static auto time_bound_out_of_reach() {
    const auto before = shell_bridge::testing::set_fetch_timeout(1h);
    return sys::ScopeExit([before] { shell_bridge::testing::set_fetch_timeout(before); });
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The stalling answers hold until the suite is over: only the fetch's own bound ends a fetch.
  static void hold_until_released() {
    std::unique_lock lock(release_mutex_);
    release_.wait(lock, [] { return released_; });
  }

  static inline std::mutex release_mutex_;
  static inline std::condition_variable release_;
  static inline bool released_ = false;
  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

// First, while the peak is still this test's: a body of 300 MiB without a length is cut off at
// the limit as it arrives, never held whole.
TEST_F(PrintFetch, ATooLargeChunkedBodyIsRefusedWhileItStreams) {
  const auto bound = time_bound_out_of_reach();
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
  const auto fetched = fetch_pdf(url("/huge.pdf"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "Print file is too large");
  // AddressSanitizer's shadow memory and its quarantine of freed blocks would count too.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(peak_resident(), 300u * 1000 * 1000);
#endif
}

TEST_F(PrintFetch, EachRefusalHasItsText) {
  // Long enough for 200 MiB on loopback, short enough for the stalling servers.
  shell_bridge::testing::set_fetch_timeout(2s);
  struct Case {
    std::string url;
    std::string error;  // a prefix where the rest is the client's own words
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://127.0.0.1/file.pdf", "Unsupported print URL scheme: ftp"},
           {"file:///etc/passwd", "Unsupported print URL scheme: file"},
           {"not a url", "Invalid print URL: "},
           {url("/missing"), "Print file request failed: 404 Not Found"},
           {url("/page.html"), "Print file is not a PDF"},
           {url("/four.pdf"), "Print file is not a PDF"},
           {url("/announced-too-large.pdf"), "Print file is too large"},
           {url("/stalls.pdf"), "Failed to read print file: "},  // the time-out, once the head came
           {url("/silent.pdf"), "Failed to fetch print file: "},
       }) {
    const auto fetched = fetch_pdf(c.url);
    ASSERT_FALSE(fetched) << c.url;
    EXPECT_TRUE(fetched.error().starts_with(c.error)) << c.url << ": " << fetched.error();
    if (c.error.ends_with(": ")) {
      EXPECT_GT(fetched.error().size(), c.error.size()) << c.url;
    }
  }
}

TEST_F(PrintFetch, APdfUpToTheLimitIsFetchedWhole) {
  const auto bound = time_bound_out_of_reach();
  for (const std::string path : {"/small.pdf", "/moved.pdf"}) {
    const auto fetched = fetch_pdf(url(path));
    ASSERT_TRUE(fetched) << path << ": " << fetched.error();
    EXPECT_EQ(std::string(fetched->begin(), fetched->end()), "%PDF-1.4 tiny");
  }
  const auto limit = fetch_pdf(url("/limit.pdf"));
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(limit->size(), PRINT_SIZE_LIMIT);
}

// A case of its own, so that shards stream the two bodies of the limit's size side by side.
TEST_F(PrintFetch, APdfOneByteOverTheLimitIsRefused) {
  const auto bound = time_bound_out_of_reach();
  const auto over = fetch_pdf(url("/limit-plus-one.pdf"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Print file is too large");
}

TEST(PrintStatusText, CodesCarryTheirStandardReason) {
  EXPECT_EQ(shell_bridge::status_text(404), "404 Not Found");
  EXPECT_EQ(shell_bridge::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(shell_bridge::status_text(599), "599 <unknown status code>");
}

}  // namespace
