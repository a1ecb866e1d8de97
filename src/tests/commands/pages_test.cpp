// The main window as the program builds it, against fixture pages of a stand-in local web
// server on 127.0.0.1:3415: access grants per window and origin, the loading page copy and
// the navigation guard, downloads and the shell bridge's print requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "base/process.hpp"
#include "common/unique_fd.hpp"
#include "driver_support.hpp"

namespace {

using namespace driver_support;

int free_port() {
  sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The fixture server, for the whole suite.
class Pages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    other_port_ = free_port();
    process::SpawnOptions options;
    options.program = "node";
    options.args = {std::string(std::getenv("TOVRANE_SOURCE_DIR")) + "/src/tests/commands/fixtures/server.js",
                    std::to_string(other_port_)};
    options.out = process::Stdio::pipe;
    options.die_with_parent = true;
    auto started = process::spawn(options);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    const sys::UniqueFd ready_pipe = server_->take_stdout();
    char buffer[16] = {};
    const ssize_t n = read(ready_pipe.get(), buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0) << "fixture server did not start";
    ASSERT_EQ(std::string(buffer, 5), "ready");
  }
  static void TearDownTestSuite() {
    // Ended and reaped before the suite ends, so the next holder of the port lock finds it free.
    if (server_) {
      auto ended = server_->end(process::Ending{});
      EXPECT_TRUE(ended) << ended.error();
      server_.reset();
    }
  }
  static std::string app(const std::string& path) { return "http://127.0.0.1:3415" + path; }

  static inline std::optional<process::Child> server_;
  static inline int other_port_ = 0;

 public:
  static std::string fmt_other_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
  }
};

TEST_F(Pages, GrantCommandsPerWindowAndOriginOnly) {
  UserFolders home;
  DriverRun r = run(home, {"--page", app("/acl.html"), "--overlay-url", app("/overlay.html"), "--collect",
                           "window.__testResult || null"});
  ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  const json result = r.last()["collected"];
  EXPECT_EQ(result["hostOs"], json({{"resolved", "linux"}}));
  EXPECT_EQ(result["appInfo"]["resolved"]["version"], "0.6.17");
  EXPECT_EQ(result["mixedCase"], json({{"rejected", "Command Get_Host_Os not allowed by ACL"}}));
  EXPECT_EQ(result["unknown"], json({{"rejected", "Command get_system_locale not allowed by ACL"}}));
  // A frame of another origin inside the main window is refused.
  EXPECT_EQ(result["frame"], json({{"rejected", "Command get_host_os not allowed by ACL"}}));
  // The overlay may ask for the host only.
  EXPECT_EQ(result["overlay"]["hostOs"], json({{"resolved", "linux"}}));
  EXPECT_EQ(result["overlay"]["loadToken"], json({{"rejected", "Command load_token not allowed by ACL"}}));
}

TEST_F(Pages, LoadingCopyIsDeletedOnReachingTheServerAndNeverShownAgain) {
  UserFolders home;
  DriverRun r = run(home, {"--page", app("/app.html"), "--then-open-loading-copy"});
  ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  auto copy = r.with("loadingCopy");
  ASSERT_EQ(copy.size(), 1u) << r.stdout_text;
  EXPECT_TRUE(copy[0]["loadingCopyExists"].get<bool>());
  const fs::path path = copy[0]["loadingCopy"].get<std::string>();
  EXPECT_EQ(path.filename(), "tovrane_loading.html");
  EXPECT_NE(path.parent_path(), fs::temp_directory_path());  // a private folder, not the shared one
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(r.last()["urlAfter"], app("/app.html"));
}

// A page asked for while the window's first page is still on its way ends that load: the load
// that was given up is reported under its own address, and the page once, when it has loaded
// (not also when the first load ended, before the page had a document). The first page is the
// program's loading page (its load is interrupted before it asked the network for anything) or
// a page of a server that takes the connection and never answers (its request is cancelled).
TEST_F(Pages, APageAskedForWhileTheFirstIsOnItsWayIsReportedLoadedOnce) {
  sys::UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent.get(), 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string unanswered = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/first";

  for (const std::string first : {"loading-copy", unanswered.c_str()}) {
    UserFolders home;
    DriverRun r =
        run(home, {"--first-page", first, "--page", app("/app.html"), "--collect",
                   "window.__tovraneDriverListening && location.pathname === '/app.html' ? 1 : null"});
    ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
    std::string first_url = first;
    if (first == "loading-copy") {
      const auto copy = r.with("loadingCopy");
      ASSERT_EQ(copy.size(), 1u) << r.stdout_text;
      first_url = "file://" + copy[0]["loadingCopy"].get<std::string>();
    }
    std::vector<std::string> loads;
    for (const auto& line : r.with("loaded"))
      if (line["window"] == "main") loads.push_back(line["loaded"].get<std::string>());
    EXPECT_EQ(loads, (std::vector<std::string>{first_url, app("/app.html")})) << r.stdout_text;
  }
}

TEST_F(Pages, AnchorDownloadIsSavedUnderItsBaseNameAndReported) {
  UserFolders home;
  const fs::path downloads = home.home() / "Downloads";
  std::vector<std::uint8_t> expected(1024);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 256);
  const std::string bytes(expected.begin(), expected.end());

  DriverRun r = run(home, {"--page", app("/download.html"), "--until-event", "shell-download-finished"});
  ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  auto events = r.with("event");
  ASSERT_EQ(events.size(), 1u) << r.stdout_text;
  EXPECT_EQ(events[0]["event"], "shell-download-finished");
  const json payload = events[0]["payload"];
  EXPECT_EQ(payload["fileName"], "report.bin");
  EXPECT_EQ(payload["path"], (downloads / "report.bin").string());
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(read_file(downloads / "report.bin"), bytes);

  // A second download of the same name never replaces the first file.
  std::ofstream(downloads / "report.bin", std::ios::trunc) << "kept";
  r = run(home, {"--page", app("/download.html"), "--until-event", "shell-download-finished"});
  ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  events = r.with("event");
  ASSERT_EQ(events.size(), 1u) << r.stdout_text;
  EXPECT_EQ(events[0]["payload"]["fileName"], "report (1).bin");
  EXPECT_EQ(read_file(downloads / "report.bin"), "kept");
  EXPECT_EQ(read_file(downloads / "report (1).bin"), bytes);
}

TEST_F(Pages, EditorPrintFrameReachesThePrintCommandFromTheSameOriginOnly) {
  UserFolders home;
  DriverRun r = run(home, {"--page", app("/print.html"), "--collect", "window.__testResult || null"});
  ASSERT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  std::vector<json> prints;
  for (const auto& call : r.with("call")) {
    if (call["call"] == "print_pdf_from_url") prints.push_back(call);
  }
  // The same-origin editor's print frame: one request. The top frame's own message, the file:
  // URL and the foreign editor's message are all ignored.
  ASSERT_EQ(prints.size(), 1u) << r.stdout_text;
  EXPECT_EQ(prints[0]["args"], json({{"url", app("/files/document.pdf")}}));
  EXPECT_EQ(prints[0]["window"], "main");
  EXPECT_EQ(prints[0]["origin"], "http://127.0.0.1:3415");
}

}  // namespace

namespace {

json review(const UserFolders& home, const std::string& query) {
  DriverRun r = run(home, {"--page", "http://127.0.0.1:3415/review.html" + query, "--collect",
                           "window.__testResult || null"});
  EXPECT_EQ(r.status, 0) << r.stdout_text << r.stderr_text;
  return r.last()["collected"];
}

TEST_F(Pages, EditorFramesGetTheReviewPanelLayoutAndSameOriginDownloads) {
  UserFolders home;
  json result = review(home, "?w=300");
  const json first = result["review"];
  EXPECT_EQ(first["width"], "400");
  EXPECT_EQ(first["menu"], "400px");
  EXPECT_EQ(first["triggered"], json::parse(R"([["layout:changed","leftmenu"]])"));
  EXPECT_EQ(first["mark"], "1");
  EXPECT_EQ(first["styled"], true);
  // getFile: a same-origin file becomes a download of the web view; another origin's stays the
  // editor's own.
  EXPECT_EQ(first["same"], nullptr);
  EXPECT_EQ(first["cross"], "own");
  EXPECT_EQ(first["own"], json::array({fmt_other_url("/files/other.bin")}));
  EXPECT_EQ(result["download"]["fileName"], "report.bin");
  EXPECT_EQ(result["download"]["success"], true);

  // Once migrated, a width the user picks (300 included) is kept.
  result = review(home, "?w=300");
  EXPECT_EQ(result["review"]["width"], "300");
  EXPECT_EQ(result["review"]["triggered"], json::array());

  UserFolders other;
  result = review(other, "?w=350");
  EXPECT_EQ(result["review"]["width"], "350");
  EXPECT_EQ(result["review"]["mark"], "1");
}

}  // namespace
