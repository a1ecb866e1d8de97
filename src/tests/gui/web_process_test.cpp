// Each window's pages in a web process of their own, and a web process that ends replaced: the
// real program shows fixture pages served on loopback (the local web server's origin, and
// 127.0.0.2 on the same port as a foreign site), and the test ends their web processes.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "page_calls_fixture.hpp"

namespace {

using namespace page_calls_test;

std::string app_url(const std::string& path) {
  return std::string(APP) + path;
}

// Kills every web process of the program; how many there were.
std::size_t kill_web_processes(const ProgramRun& app) {
  const auto pids = app.web_processes();
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  return pids.size();
}

// The overlay answers whatever the main window's page does: a page that holds its web process
// in a script loop, or a foreign frame in it that does, holds no call of the overlay's page.
TEST(WebProcesses, TheOverlayAnswersWhileTheMainWindowsPageIsBusy) {
  for (const char* main_page : {"/busy", "/busy-frame"}) {
    SCOPED_TRACE(main_page);
    Fixture fixture;
    ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
    ProgramRun app({.args = {"--test-main-url=" + app_url(main_page),
                             "--test-overlay-url=" + app_url("/answer-when-busy")},
                    .own_group = true});
    auto busy = fixture.report("busy", 90s);
    ASSERT_TRUE(busy) << app.out() << app.err();
    EXPECT_EQ((*busy)["value"], "released") << app.err();
  }
}

// The overlay's first page does not wait for the main window's, which may never finish loading
// (a server that accepts and never answers).
TEST(WebProcesses, TheOverlayLoadsWhileTheMainWindowsFirstPageNeverArrives) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=" + app_url("/wait?name=never"),
                           "--test-overlay-url=" + app_url("/overlay")},
                  .own_group = true});
  EXPECT_TRUE(fixture.report("overlay", 60s)) << app.out() << app.err();
  fixture.set_flag("never");  // the main window's request ends with the test
}

// When every web process is killed, both windows load their pages again.
TEST(WebProcesses, KilledWebProcessesAreReplacedAndThePagesLoadAgain) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=" + app_url("/plain?case=main"),
                           "--test-overlay-url=" + app_url("/plain?case=overlay")},
                  .own_group = true});
  ASSERT_TRUE(wait_until([&] {
    return fixture.count("main-landed") == 1 && fixture.count("overlay-landed") == 1;
  })) << app.out()
      << app.err();
  ASSERT_GE(kill_web_processes(app), 1u);
  EXPECT_TRUE(wait_until([&] {
    return fixture.count("main-landed") == 2 && fixture.count("overlay-landed") == 2;
  })) << app.err();
  EXPECT_NE(app.err().find("the web process of window main ended: it crashed"), std::string::npos);
  // The main window's page works as before in its new process.
  EXPECT_EQ((*fixture.report("main-landed"))["ok"], true);
}

// A page whose web process ends at every load is loaded again three times, then the main
// window shows the loading page's error with its restart hint and loads it no more.
TEST(WebProcesses, APageThatEndsItsProcessAtEveryLoadIsNotLoadedForever) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  // However slowly this machine goes, the four ends fall within the guard's window.
  ProgramRun app({.args = {"--test-main-url=" + app_url("/plain?case=doomed")},
                  .env = {{"TOVRANE_TEST_TIMERS", "reload_window=3600000"}},
                  .own_group = true});
  // Each round waits for both windows' pages (the hidden overlay's blank one too): WebKit ends
  // the whole program when a web process dies before its start has been seen through.
  const auto overlay_loads = [&] {
    return lines_with(app.out(), "[test] page-load finished meeting-recording-overlay ").size();
  };
  for (std::size_t killed = 0; killed < 4; ++killed) {
    ASSERT_TRUE(wait_until([&] {
      return fixture.count("doomed-landed") > static_cast<int>(killed) && overlay_loads() > killed;
    })) << killed
        << app.out() << app.err();
    kill_web_processes(app);
  }
  ASSERT_TRUE(app.wait_for_out("[test] loading-page-status ")) << app.out() << app.err();
  const auto status = lines_with(app.out(), "[test] loading-page-status ");
  const json shown = json::parse(status.back().substr(status.back().find('{')), nullptr, false);
  EXPECT_EQ(shown.value("text", ""), "Error: The page kept crashing and was not loaded again.")
      << status.back();
  EXPECT_EQ(shown.value("hint", ""), "block");
  EXPECT_EQ(fixture.count("doomed-landed"), 4);
  EXPECT_NE(app.err().find("the web process of window main keeps ending: its page is not loaded again"),
            std::string::npos)
      << app.err();
}

// The status records of the loading page that `window` shows, as the program read them back
// after writing an error into it.
std::vector<json> error_pages(const ProgramRun& app, const std::string& window) {
  std::vector<json> shown;
  for (const auto& line : lines_with(app.out(), "[test] loading-page-status " + window + " "))
    shown.push_back(json::parse(line.substr(line.find('{')), nullptr, false));
  return shown;
}

// Past the crash limit both windows show the loading page with the error and its restart hint
// (the overlay too, which has no page of its own to fall back on), and show it again when the
// process that shows it ends as well: a window is never left blank.
TEST(WebProcesses, PastTheCrashLimitBothWindowsShowTheErrorPageAtEveryLaterEnd) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  // However slowly this machine goes, the ends fall within the guard's window.
  ProgramRun app({.args = {"--test-main-url=" + app_url("/plain?case=main"),
                           "--test-overlay-url=" + app_url("/plain?case=overlay")},
                  .env = {{"TOVRANE_TEST_TIMERS", "reload_window=3600000"}},
                  .own_group = true});
  // Each round waits for both windows' pages: WebKit ends the whole program when a web process
  // dies before its start has been seen through.
  for (int killed = 0; killed < 4; ++killed) {
    ASSERT_TRUE(wait_until([&] {
      return fixture.count("main-landed") > killed && fixture.count("overlay-landed") > killed;
    })) << killed
        << app.out() << app.err();
    ASSERT_GE(kill_web_processes(app), 1u);
  }
  const auto shows_error = [&](std::size_t times) {
    for (const char* window : {"main", "meeting-recording-overlay"}) {
      const auto shown = error_pages(app, window);
      if (shown.size() < times) return false;
    }
    return true;
  };
  const auto expect_error_pages = [&](std::size_t times) {
    for (const char* window : {"main", "meeting-recording-overlay"}) {
      const auto shown = error_pages(app, window);
      ASSERT_EQ(shown.size(), times) << window << app.out();
      EXPECT_EQ(shown.back().value("text", ""), "Error: The page kept crashing and was not loaded again.")
          << window << " " << shown.back().dump();
      EXPECT_EQ(shown.back().value("hint", ""), "block") << window;
    }
  };
  ASSERT_TRUE(wait_until([&] { return shows_error(1); })) << app.out() << app.err();
  expect_error_pages(1);
  EXPECT_EQ(fixture.count("main-landed"), 4);
  EXPECT_EQ(fixture.count("overlay-landed"), 4);
  for (const char* window : {"main", "meeting-recording-overlay"})
    EXPECT_NE(app.err().find(std::string("the web process of window ") + window +
                             " keeps ending: its page is not loaded again"),
              std::string::npos)
        << window << app.err();

  // A fifth end, while the error pages show.
  ASSERT_GE(kill_web_processes(app), 1u);
  ASSERT_TRUE(wait_until([&] { return shows_error(2); })) << app.out() << app.err();
  expect_error_pages(2);
  EXPECT_EQ(fixture.count("main-landed"), 4);
  EXPECT_TRUE(app.running());
}

// The notices the shell showed in place of `window`'s page: "text|button|shown" each.
std::vector<std::string> notices(const ProgramRun& app, const std::string& window) {
  std::vector<std::string> shown;
  const std::string lead = "[test] window-notice " + window + " ";
  for (const auto& line : lines_with(app.err(), lead))
    shown.push_back(line.substr(line.find(lead) + lead.size()));
  return shown;
}

// Past every limit a window is never left blank: a child window (which has no error page) shows
// the shell's notice at its fourth end, the main window and the overlay at the end of their error
// page's third reload, each with its way to try again.
TEST(WebProcesses, PastEveryLimitEachWindowShowsTheShellsNotice) {
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  ProgramRun app({.args = {"--test-main-url=" + app_url("/opens-child"),
                           "--test-overlay-url=" + app_url("/plain?case=overlay")},
                  .env = {{"TOVRANE_TEST_TIMERS", "reload_window=3600000"}},
                  .own_group = true});
  const std::string notice = "The page kept crashing and was not loaded again.|Try again|1";
  // Each round waits for every window's page: WebKit ends the whole program when a web process
  // dies before its start has been seen through.
  for (int killed = 0; killed < 4; ++killed) {
    ASSERT_TRUE(wait_until([&] {
      return fixture.count("main-landed") > killed && fixture.count("overlay-landed") > killed &&
             fixture.count("child-landed") > killed;
    })) << killed
        << app.out() << app.err();
    ASSERT_GE(kill_web_processes(app), 1u);
  }
  ASSERT_TRUE(wait_until([&] { return !notices(app, "agent-debug").empty(); })) << app.err();
  EXPECT_EQ(notices(app, "agent-debug"), std::vector<std::string>{notice});
  // The error pages, each ended in turn, three times.
  for (std::size_t shown = 1; shown <= 3; ++shown) {
    ASSERT_TRUE(wait_until([&] {
      return error_pages(app, "main").size() >= shown &&
             error_pages(app, "meeting-recording-overlay").size() >= shown;
    })) << shown
        << app.out() << app.err();
    ASSERT_GE(kill_web_processes(app), 1u);
  }
  for (const char* window : {"main", "meeting-recording-overlay"}) {
    ASSERT_TRUE(wait_until([&] { return !notices(app, window).empty(); })) << window << app.err();
    EXPECT_EQ(notices(app, window), std::vector<std::string>{notice}) << window;
  }
  EXPECT_EQ(fixture.count("child-landed"), 4);
  EXPECT_EQ(fixture.count("main-landed"), 4);

  // "Try again" (the keyboard is on it) loads the page again, in each visible window (the main
  // window and the child: the overlay is hidden).
  const std::string windows = "xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name .";
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] {
    ids.clear();
    if (FILE* pipe = ::popen(windows.c_str(), "r")) {
      char line[64];
      while (std::fgets(line, sizeof line, pipe) != nullptr) ids.emplace_back(line, std::strcspn(line, "\n"));
      ::pclose(pipe);
    }
    return ids.size() >= 2;
  })) << "no two visible windows";
  // A window may be listed before it can take the focus: tried again until the key is sent.
  for (const std::string& id : ids)
    ASSERT_TRUE(wait_until([&] {
      return std::system(("timeout 20 xdotool windowfocus --sync " + id + " key Return").c_str()) == 0;
    })) << id;
  EXPECT_TRUE(wait_until([&] {
    return fixture.count("main-landed") == 5 && fixture.count("child-landed") == 5;
  })) << app.err();
  EXPECT_TRUE(app.running());
}

}  // namespace
