// Pure pieces of quitting, navigation and server supervision.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "app/navigation.hpp"
#include "app/usage_flush.hpp"
#include "node/db_upgrade.hpp"
#include "node/port_owner.hpp"
#include "node/startup_metrics_file.hpp"
#include "node/supervisor.hpp"
#include "support/scoped_env.hpp"
#include "support/wait_until.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The message goes into a single-quoted JavaScript string, so a raw quote or line break would end
// that string early and the whole script would fail to parse.
TEST(StartupErrorScript, EscapesAndStylesTheMessage) {
  // This C++ literal holds one apostrophe, one backslash, a carriage return and a line feed. They
  // must leave as \', \\, \r and \n, two characters each.
  auto script = navigation::startup_error_script("it's \\ bad\r\nnext");
  EXPECT_NE(script.find("status.textContent='Error: it\\'s \\\\ bad\\r\\nnext'"), std::string::npos)
      << script;
  EXPECT_NE(script.find("status.style.color='#ef4444'"), std::string::npos);
  EXPECT_NE(script.find("status.style.fontSize='13px'"), std::string::npos);
  EXPECT_NE(script.find("spinner.style.display='none'"), std::string::npos);
  EXPECT_NE(script.find("hint.style.display='block'"), std::string::npos);
  // The function wrapper keeps `var status` local. At the top level of a page that name is
  // window.status, which turns an assigned element into a string, so the style changes would be
  // lost.
  EXPECT_TRUE(script.starts_with("(function(){var status=")) << "status must not be window.status";
  EXPECT_EQ(navigation::loading_status_script("Almost ready..."),
            "var el=document.getElementById('status');if(el)el.textContent='Almost ready...'");
  EXPECT_EQ(navigation::server_url(), "http://127.0.0.1:3415");
  EXPECT_EQ(navigation::overlay_url(), "http://127.0.0.1:3415/desktop/meeting-recording-overlay");
}

// The comparison is on the exact text, so it fixes the alphabetical key order, the absence of
// spaces, and that a value left unset, here server_ready_ms, is written as null instead of being
// left out. schemaVersion is added by the writer, not taken from the record.
TEST(StartupMetricsFile, SortedCompactContent) {
  node::StartupMetricsRecord r;
  r.app_launch_to_server_ready_ms = 1500;
  r.attempt_total_ms = 900;
  r.db_init_ms = 0;
  r.nextjs_boot_ms = 800;
  r.node_source = "system";
  r.server_ready_at_ms = 1700000000000;
  r.startup_id = "st_1-2";
  r.success = false;
  r.error = "system Node.js started but server not listening";
  EXPECT_EQ(node::startup_metrics_json(r),
            "{\"appLaunchToServerReadyMs\":1500,\"attemptTotalMs\":900,\"dbInitMs\":0,"
            "\"error\":\"system Node.js started but server not listening\",\"nextjsBootMs\":800,"
            "\"nodeSource\":\"system\",\"schemaVersion\":1,\"serverReadyAtMs\":1700000000000,"
            "\"serverReadyMs\":null,\"startupId\":\"st_1-2\",\"success\":false}");
  // The same record turned into a success: clearing the error must give null again, and the ready
  // time now appears as a number.
  r.error.reset();
  r.server_ready_ms = 640;
  r.success = true;
  auto j = nlohmann::json::parse(node::startup_metrics_json(r));
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["serverReadyMs"], 640);
}

TEST(StartupMetricsFile, WrittenPrivateAndReplaced) {
  // The process id keeps test processes running at the same time apart. Removing the folder first
  // clears what an earlier process with the same id may have left.
  auto dir = fs::temp_directory_path() / ("lc-metrics-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // "nested" does not exist yet, nor does its parent, so the first call must create both. The
  // second call must replace the content, not append to it.
  ASSERT_TRUE(node::write_startup_metrics_file(dir / "nested", "{\"a\":1}"));
  ASSERT_TRUE(node::write_startup_metrics_file(dir / "nested", "{\"b\":2}"));
  auto path = dir / "nested" / "startup_metrics.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"b\":2}");
  // A file in the way of the folder is reported, not thrown.
  std::ofstream(dir / "blocker") << "x";
  // "blocker" is a regular file, so no folder can be created beneath it. The failure comes back in
  // the returned value, with the system's reason after the fixed prefix.
  auto blocked = node::write_startup_metrics_file(dir / "blocker" / "sub", "{}");
  ASSERT_FALSE(blocked);
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The same
  // idiom is used in the tests below.
  EXPECT_EQ(blocked.error().rfind("Failed to create dir: ", 0), 0u) << blocked.error();
  fs::remove_all(dir);
}

TEST(StartFailureText, ComposedFromAttemptsCaptureAndExitCode) {
  auto final_text = node::all_candidates_failed_text(
      {"system (unavailable)", "bundled (failed: bundled Node.js failed: e)", "downloaded (unavailable)"});
  EXPECT_EQ(
      final_text.rfind(
          "No Node.js runtime could start the backend. Tried: system (unavailable); bundled (failed: bundled Node.js failed: e); downloaded (unavailable). Only Node.js v22.23.4 or a later v22.x is usable",
          0),
      0u)
      << final_text;
  EXPECT_TRUE(final_text.ends_with(", then retry."));
  // The opening sentence has 43 characters and a space follows, so index 44 is where the list of
  // attempts would otherwise begin. With no attempts, this sentence stands there instead.
  EXPECT_EQ(node::all_candidates_failed_text({}).find("No runtime sources were configured."), 44u);

  // With neither a capture nor an exit code there is nothing to add, so the message returns
  // unchanged, even with its trailing dot and space.
  EXPECT_EQ(node::compose_start_failure("boom. ", std::nullopt, std::nullopt), "boom. ");
  // The capture gives its first five lines: a, b, the empty one, c and d; e and f are dropped. The
  // empty line counts, hence the two spaces between bars. The carriage return after a is removed,
  // and "boom. " loses its dot and space before the joining bar.
  EXPECT_EQ(node::compose_start_failure("boom. ", std::string("a\r\nb\n\nc\nd\ne\nf"), 1),
            "boom | Node.js error: a | b |  | c | d (exit code: 1)");
  // An empty capture counts as no capture: no Node.js error part is added, and the message keeps
  // its dot before the exit code.
  EXPECT_EQ(node::compose_start_failure("x.", std::string(), 7), "x. (exit code: 7)");

  // Only the first line of the capture is shown, trimmed at both ends, with a pointer to the logs
  // for the rest. In the next case there is no exit code, so the parenthesis goes, and an empty
  // capture becomes "unknown error" without that pointer.
  EXPECT_EQ(node::startup_crash_text("system", 1, "  Error: port busy  \nstack"),
            "system Node.js crashed during startup (exit code: 1): Error: port busy [see logs]");
  EXPECT_EQ(node::startup_crash_text("bundled", std::nullopt, ""),
            "bundled Node.js crashed during startup: unknown error");
}

// Only the code 200 in the status line means ready. 204 is refused although it is a success code,
// 2000 shows that a matching prefix is not enough, and the 500 answer carries " 200 " in a header,
// so a search through the whole answer would be fooled.
TEST(ReadinessProbe, StatusLineRule) {
  EXPECT_TRUE(node::ping_answer_is_ready("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_FALSE(node::ping_answer_is_ready("HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_FALSE(node::ping_answer_is_ready("HTTP/1.1 2000 OK\r\n\r\n"));
  EXPECT_FALSE(node::ping_answer_is_ready(""));
  EXPECT_FALSE(node::ping_answer_is_ready("HTTP/1.1 500 Oops\r\nX: 200 \r\n\r\n"));
}

TEST(StaleCaptures, NamesOfCaptureFiles) {
  EXPECT_EQ(node::capture_file_pid("node_stderr_4242_0.log"), 4242u);
  // Both numbers may carry a plus sign. The result is the first number, without the sign.
  EXPECT_EQ(node::capture_file_pid("node_stderr_+7_+3.log"), 7u);
  EXPECT_FALSE(node::capture_file_pid("node_stderr_ab_0.log"));
  // The second number is required: it is absent here and empty in "node_stderr_1_.log". In
  // between, the first number is the empty one.
  EXPECT_FALSE(node::capture_file_pid("node_stderr_12.log"));
  EXPECT_FALSE(node::capture_file_pid("node_stderr__1.log"));
  EXPECT_FALSE(node::capture_file_pid("node_stderr_1_.log"));
  EXPECT_FALSE(node::capture_file_pid("other_1_2.log"));
}

TEST(RunnerOrder, StopsAtMigrationFailureAndCollectsAttempts) {
  std::vector<std::string> tried;
  // Each source pairs a name with a lookup. A lookup that gives nothing makes the source
  // "unavailable", and the start callback is not called for it, which is why "system" is missing
  // from the tried names.
  std::vector<node::NodeSource> sources{
      {"system", [] { return std::optional<std::string>(); }},
      {"bundled", [] { return std::optional<std::string>("/b/node"); }},
      {"downloaded", [] { return std::optional<std::string>("/d/node"); }},
  };
  auto failed = node::start_with_first_working_node(sources, [&](const std::string& n, const std::string&) {
    tried.push_back(n);
    return std::expected<void, std::string>(std::unexpected(n + " broke"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(tried, (std::vector<std::string>{"bundled", "downloaded"}));
  EXPECT_NE(
      failed.error().find(
          "Tried: system (unavailable); bundled (failed: bundled broke); downloaded (failed: downloaded broke)."),
      std::string::npos);

  tried.clear();
  auto stopped = node::start_with_first_working_node(sources, [&](const std::string& n, const std::string&) {
    tried.push_back(n);
    // An error with this tag ends the loop: "downloaded" is not tried, and the text is returned as
    // it is, without the summary of attempts.
    return std::expected<void, std::string>(std::unexpected("[sqlite-migration] rolled back"));
  });
  EXPECT_EQ(tried, (std::vector<std::string>{"bundled"}));
  EXPECT_EQ(stopped.error(), "[sqlite-migration] rolled back");
}

// A lookup's own failure (a download that could not be made) becomes the final text only when
// it was the one cause; once a runtime was tried and failed, the summary of every attempt tells.
TEST(RunnerOrder, ALookupFailureIsTheFinalTextOnlyWhenItWasTheOneCause) {
  auto none = [] { return node::NodeLookup(); };
  auto found = [] { return node::NodeLookup(std::string("/b/node")); };
  // A lookup has a third outcome besides a path and nothing: a failure with its own text. The
  // cases below decide when that text reaches the user and when it shrinks to "unavailable".
  auto download_failed = [] { return node::NodeLookup::failed("Failed to download Node.js: refused."); };
  struct Case {
    const char* name;
    std::vector<node::NodeSource> sources;
    std::string expected_start;
  };
  // The download's text survives only in the first case. In the second, "bundled" was found and
  // failed, so the summary is used; in the third, two lookups failed, so neither text can stand
  // for the whole.
  const Case cases[] = {
      {"download alone failed",
       {{"system", none}, {"bundled", none}, {"downloaded", download_failed}},
       "Failed to download Node.js: refused."},
      {"a runtime failed before the download",
       {{"system", none}, {"bundled", found}, {"downloaded", download_failed}},
       "No Node.js runtime could start the backend. Tried: system (unavailable); bundled (failed: bundled broke); downloaded (unavailable). Only Node.js v22.23.4"},
      {"two lookups failed",
       {{"system", download_failed}, {"bundled", none}, {"downloaded", download_failed}},
       "No Node.js runtime could start the backend. Tried: system (unavailable); bundled (unavailable); downloaded (unavailable). Only"},
      {"nothing anywhere",
       {{"system", none}, {"bundled", none}, {"downloaded", none}},
       "No Node.js runtime could start the backend. Tried: system (unavailable); bundled (unavailable); downloaded (unavailable). Only"},
  };
  for (const auto& c : cases) {
    // The callback refuses whatever was found, so a case differs from the others only in its
    // lookups. The paths are never run.
    auto failed =
        node::start_with_first_working_node(c.sources, [](const std::string& n, const std::string&) {
          return std::expected<void, std::string>(std::unexpected(n + " broke"));
        });
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().rfind(c.expected_start, 0), 0u) << c.name << ": " << failed.error();
  }
}

// Another program on the port fails every runtime alike: the first try ends the start, and the
// managed runtime is not looked up (it would be downloaded for nothing).
TEST(RunnerOrder, AForeignListenerEndsTheStartAtTheFirstTry) {
  // Lookups and tries are recorded apart, because a runtime that was looked up but not tried would
  // show only in the first list.
  std::vector<std::string> looked_up, tried;
  auto lookup = [&](std::string name) {
    // The name is copied because the parameter is gone once the outer lambda returns. looked_up is
    // held by reference, which is valid as it outlives the sources.
    return [&looked_up, name] {
      looked_up.push_back(name);
      return node::NodeLookup(std::string("/" + name + "/node"));
    };
  };
  std::vector<node::NodeSource> sources{
      {"system", lookup("system")}, {"bundled", lookup("bundled")}, {"downloaded", lookup("downloaded")}};
  node::PortHolder holder;
  holder.uid = 65534;
  holder.user = "nobody";
  // The callback can return only a string, so the decision to stop rests on the wording of the
  // error. The test therefore builds it with the real function instead of writing it out, and
  // needs no listener on the port.
  const auto held = node::port_held_text(3415, holder);
  auto failed = node::start_with_first_working_node(sources, [&](const std::string& n, const std::string&) {
    tried.push_back(n);
    return std::expected<void, std::string>(std::unexpected(held));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), held);
  EXPECT_EQ(tried, (std::vector<std::string>{"system"}));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"system"}));
  // A port that could not be checked ends the start as well. A runtime that started without
  // listening does not, so the next one still gets its try.
  EXPECT_TRUE(node::ends_every_try(node::port_unchecked_text(3415, "cannot read /proc/net/tcp")));
  EXPECT_FALSE(node::ends_every_try("bundled Node.js started but server not listening"));
}

// The handshake: a confirmation ends the wait at once; a later quit request waits for the
// first handshake instead of skipping the pages' flush.
TEST(UsageFlush, ConfirmEndsWaitAndSecondCallerWaitsForTheFirst) {
  // Only the confirmation can end this wait.
  usage_flush::testing::set_flush_timeout(std::chrono::hours(1));
  usage_flush::confirm_usage_flush();  // no handshake waits: nothing happens
  // Signals that the first caller has reached its callback, which means its handshake is open.
  std::promise<void> emitted;
  auto emitted_future = emitted.get_future();
  auto first = std::async(std::launch::async, [&] {
    usage_flush::notify_and_wait([&]() -> std::optional<std::string> {
      emitted.set_value();
      return std::nullopt;
    });
  });
  // Without this wait the second caller could arrive first, become the one that asks the pages,
  // and trip its own ADD_FAILURE.
  emitted_future.wait();
  auto second = std::async(std::launch::async, [] {
    usage_flush::notify_and_wait([]() -> std::optional<std::string> {
      ADD_FAILURE() << "the pages are asked only once";
      return std::nullopt;
    });
  });
  // Gives the second thread time to enter the call and, if it wrongly skipped the wait, to return
  // from it.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "second caller must wait for the first";
  usage_flush::confirm_usage_flush();
  // 60 s is far below the one-hour timeout set above, so a ready result can come only from the
  // confirmation.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the confirmation did not end the wait";
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  first.get();
  second.get();
  // The timeout outlives this test, so the hour must not be left for later tests in the same
  // process.
  usage_flush::testing::set_flush_timeout(2500ms);
  // The shared sender must be empty once the handshake is over, which is why the confirmation
  // after it has nothing to reach.
  EXPECT_FALSE(*panic_guard::lock_recovered(usage_flush::CONFIRM_SENDER, "test"));
  usage_flush::confirm_usage_flush();  // after the handshake: dropped
}

// The exit clean-up ends a migration that would otherwise run until its 600 s deadline.
TEST(MigrationAtExit, StopEndsTheRunningMigration) {
  auto node_path = fs::path(std::getenv("TOVRANE_BINARY_DIR")) / "node-runtime/bin/node";
  if (!fs::exists(node_path)) GTEST_SKIP() << "Node.js 22 is not staged (scripts/test.d/node-runtime.sh)";
  auto dir = fs::temp_directory_path() / ("lc-migration-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // process reads it. The long hang leaves the stop time to arrive while the migration runs.
  std::ofstream(dir / "control.json") << R"({"migrationHangMs": 60000})";
  test_support::ScopedEnv env;
  env.set("TOVRANE_STANDIN_CONTROL", dir / "control.json");
  env.set("TOVRANE_STANDIN_LOG", dir / "requests.log");
  auto standalone = fs::path(std::getenv("TOVRANE_SOURCE_DIR")) / "tests/fixtures/server";
  auto paths = node::launch_paths(standalone / "apps/web/server.js", standalone);

  // Stopped once the migration script runs (it logs its start).
  auto stopper = std::async(std::launch::async, [log = dir / "requests.log"] {
    // The log is reopened at each poll. While it does not exist, the read gives empty text and the
    // wait goes on. All this runs on a second thread because the preflight blocks this one.
    test_support::wait_until([&] {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("\"event\":\"migration\"") != std::string::npos;
    });
    node::stop_database_preflight();
  });
  auto outcome =
      node::run_database_preflight(node_path.string(), paths, (dir / "data.db").string(), dir.string());
  stopper.get();
  ASSERT_FALSE(outcome);
  // The same tag ends the runner's loop, so a migration stopped by quitting does not lead to a try
  // with the next runtime.
  EXPECT_NE(outcome.error().find("[sqlite-migration]"), std::string::npos) << outcome.error();
  // Ended by the stop, not by its deadline.
  EXPECT_NE(outcome.error().find("quitting"), std::string::npos) << outcome.error();
  fs::remove_all(dir);
}
