/*
 * Runs failing bodies through the panic guard and checks the returned error, the log lines and the
 * fatal cleanup. Inside a labelled scope a failure is reported by the hook, caught, and returned
 * as "label failed unexpectedly: message". On a thread without a scope it takes the fatal route
 * instead: a banner, the cleanup, and the end of that thread alone. The suite's set-up installs
 * the hooks once for the whole process, so the tests share them and the two counters.
 */
#include "base/panic_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <stdexcept>
#include <vector>

#include "capture.hpp"
#include "base/logging.hpp"
#include "base/threads.hpp"
#include "support/scoped_env.hpp"

namespace {

using unit::capture;
using unit::lines_of;

// Atomic because the hook and the cleanup run on whichever thread fails. The counters are not
// reset between tests, so a test compares with a value read beforehand.
std::atomic<int> previous_hook_calls{0};
std::atomic<int> fatal_cleanups{0};

// Installs the process hook once, on top of a counting hook, the way main does it.
class PanicGuardTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before install, so that the logger is set up with this level.
    test_support::ScopedEnv level("TOVRANE_LOG", "warn");
    logging::install();
    // The counting hook has to be in place first: install_panic_hook chains to the hook it finds.
    // Passing on to default_hook keeps the standard report, which the named-thread test looks for.
    panic_guard::set_hook([](const panic_guard::PanicInfo& info) {
      ++previous_hook_calls;
      panic_guard::default_hook(info);
    });
    panic_guard::install_panic_hook();
    panic_guard::set_fatal_cleanup([] { ++fatal_cleanups; });
  }
};

// Index of the first line containing `needle`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  // Callers check for an index of at least 0 before using it on the lines.
  return -1;
}

std::expected<int, std::string> command_body_that_panics(int& line) {
  // Records the line of the panic call for the location check, so the two statements must stay on
  // neighbouring lines.
  line = __LINE__ + 1;
  panic_guard::panic("index out of bounds");
}

TEST_F(PanicGuardTest, FailingBodyBecomesLabelledErrorAfterRecoverableLog) {
  int line = 0;
  int previous_before = previous_hook_calls;
  std::expected<int, std::string> result;
  auto out = capture([&] {
    result = panic_guard::catch_unwind_result("save_token", [&] { return command_body_that_panics(line); });
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "save_token failed unexpectedly: index out of bounds");
  // One panic reaches the chained hook exactly once; the catch does not report it there again.
  EXPECT_EQ(previous_hook_calls, previous_before + 1);

  auto lines = lines_of(out.err);
  std::string location = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  int recoverable = find_line(lines, "[panic] Recoverable panic in save_token at " + location);
  int caught = find_line(lines, "[panic] save_token: index out of bounds");
  ASSERT_GE(recoverable, 0) << out.err;
  ASSERT_GE(caught, 0) << out.err;
  // The hook logs where the panic starts, before the stack unwinds to the catch that writes the
  // second line.
  EXPECT_LT(recoverable, caught);
  EXPECT_NE(lines[recoverable].find("tovrane::panic_guard"), std::string::npos);
  // The banner belongs to the fatal route.
  EXPECT_EQ(out.err.find("📴"), std::string::npos);

  // The next command runs normally.
  auto next =
      panic_guard::catch_unwind_result("load_token", []() -> std::expected<int, std::string> { return 7; });
  EXPECT_EQ(next, 7);
  EXPECT_EQ(panic_guard::guarded_depth(), 0u);
}

TEST_F(PanicGuardTest, BodyErrorsPassThroughUnchanged) {
  // An error that is returned, not thrown, gets no "failed unexpectedly" prefix.
  auto result = panic_guard::catch_unwind_result("load_token", []() -> std::expected<int, std::string> {
    return std::unexpected("Failed to read token: x");
  });
  EXPECT_EQ(result.error(), "Failed to read token: x");
}

// Failures that are not panics are reported through the same hook path, then caught.
TEST_F(PanicGuardTest, ForeignFailuresAreReportedAndCaught) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::string message;
  };
  // An empty message marks the case whose text comes from the standard library: at(3) on an empty
  // vector throws std::out_of_range, and only the start of its wording is checked. A thrown int
  // carries no text and becomes "unknown panic".
  std::vector<Case> cases = {
      {"std::exception", [] { return std::vector<int>{}.at(3); }, ""},
      {"thrown text", []() -> int { throw std::string("broken invariant"); }, "broken invariant"},
      {"no text", []() -> int { throw 42; }, "unknown panic"},
      {"panic without text", []() -> int { panic_guard::panic_without_message(); }, "unknown panic"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<int, std::string> result;
    auto out = capture([&] { result = panic_guard::catch_unwind_guarded_str("probe", c.body); });
    ASSERT_FALSE(result);
    if (!c.message.empty())
      EXPECT_EQ(result.error(), "probe failed unexpectedly: " + c.message);
    else
      EXPECT_TRUE(result.error().starts_with("probe failed unexpectedly: vector")) << result.error();
    auto lines = lines_of(out.err);
    int recoverable = find_line(lines, "[panic] Recoverable panic in probe at ");
    int caught = find_line(lines, "[panic] probe: ");
    ASSERT_GE(recoverable, 0) << out.err;
    EXPECT_LT(recoverable, caught);
    // A plain throw does not record where it happened, so the report names the place of the
    // guarding call, which is also in this file.
    EXPECT_NE(lines[recoverable].find(__FILE__), std::string::npos) << "location of the scope";
  }
}

TEST_F(PanicGuardTest, NestedScopesReportTheInnerLabelAndUnwindTheStack) {
  std::optional<panic_guard::GuardedPanicContext> seen_inner, seen_outer_after;
  std::expected<std::string, std::string> inner_result;
  std::expected<int, std::string> outer;
  auto out = capture([&] {
    outer = panic_guard::catch_unwind_result("outer", [&]() -> std::expected<int, std::string> {
      inner_result = panic_guard::catch_unwind_guarded_str("inner", [&]() -> std::string {
        // Copied out before the panic. The copy shares the scope's flag, so it can show afterwards
        // that the hook set it.
        seen_inner = panic_guard::current_guarded_context();
        EXPECT_EQ(panic_guard::guarded_depth(), 2u);
        panic_guard::panic("inner broke");
      });
      // The inner scope has been popped by now, which makes the outer one current again.
      seen_outer_after = panic_guard::current_guarded_context();
      return 1;
    });
  });
  // The failure stopped at the inner scope, so the outer body went on and returned 1.
  EXPECT_EQ(outer, 1);
  ASSERT_FALSE(inner_result);
  EXPECT_EQ(inner_result.error(), "inner failed unexpectedly: inner broke");
  ASSERT_TRUE(seen_inner && seen_outer_after);
  EXPECT_EQ(seen_inner->label, "inner");
  EXPECT_TRUE(seen_inner->panicked->load()) << "the hook sets the scope's flag";
  EXPECT_EQ(seen_outer_after->label, "outer");
  EXPECT_FALSE(seen_outer_after->panicked->load());
  EXPECT_EQ(panic_guard::guarded_depth(), 0u);
  EXPECT_FALSE(panic_guard::current_guarded_context());
  EXPECT_NE(out.err.find("Recoverable panic in inner at"), std::string::npos);
  EXPECT_EQ(out.err.find("Recoverable panic in outer"), std::string::npos);
}

TEST_F(PanicGuardTest, YesNoProbeFallsBackToDefault) {
  // Starts as the opposite of the fallback, so a false can't be a leftover.
  bool answer = true;
  auto out = capture([&] {
    answer =
        panic_guard::catch_unwind_or("AXIsProcessTrusted", false, []() -> bool { panic_guard::panic("no"); });
  });
  EXPECT_FALSE(answer);
  EXPECT_NE(out.err.find("[panic] AXIsProcessTrusted: no"), std::string::npos);
  EXPECT_TRUE(panic_guard::catch_unwind_or("probe", false, [] { return true; }));
}

TEST_F(PanicGuardTest, FatalFailureOnUnnamedThreadEndsOnlyThatThread) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  std::vector<Case> cases = {
      {"panic", [] { panic_guard::panic("worker broke"); }, "worker broke"},
      {"panic without text", [] { panic_guard::panic_without_message(); }, "Unknown panic"},
      {"foreign", [] { throw std::runtime_error("bad state"); }, "bad state"},
      {"no text", [] { throw 7; }, "Unknown panic"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int cleanups_before = fatal_cleanups;
    bool after_failure = false;
    std::expected<void, std::string> joined;
    auto out = capture([&] {
      // The empty name gives the thread no scope of its own, which sends the failure down the
      // fatal route.
      auto handle = threads::spawn_thread("", [&] {
        c.body();
        after_failure = true;
      });
      ASSERT_TRUE(handle);
      // Joined inside the captured body, so that the worker's output is complete before the
      // capture ends.
      joined = handle->join();
    });
    EXPECT_FALSE(after_failure);
    EXPECT_FALSE(joined);
    EXPECT_EQ(fatal_cleanups, cleanups_before + 1) << "the Node.js child is stopped";
    auto lines = lines_of(out.err);
    int banner = find_line(lines, "📴 PANIC: " + c.message + " at ");
    int logged = find_line(lines, "[panic] Fatal panic at ");
    ASSERT_GE(banner, 0) << out.err;
    // rfind with position 0 can only match at the start, whereas find_line accepts a match
    // anywhere in the line.
    EXPECT_EQ(lines[banner].rfind("📴 PANIC: ", 0), 0u) << "printed as its own line";
    ASSERT_GE(logged, 0) << out.err;
    EXPECT_LT(banner, logged);
    EXPECT_NE(lines[logged].find(": " + c.message), std::string::npos);
  }
  // The process is still here and scopes still work.
  EXPECT_EQ(panic_guard::catch_unwind_or("after", 0, [] { return 3; }), 3);
}

TEST_F(PanicGuardTest, NamedThreadRunsInItsOwnScope) {
  std::expected<void, std::string> joined;
  auto out = capture([&] {
    // The name serves as the scope's label, so the failure is recoverable and join returns it as
    // an error.
    auto handle = threads::spawn_thread("loading status thread", [] { panic_guard::panic("lost"); });
    ASSERT_TRUE(handle);
    joined = handle->join();
  });
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "loading status thread failed unexpectedly: lost");
  EXPECT_NE(out.err.find("Recoverable panic in loading status thread at"), std::string::npos);
  EXPECT_NE(out.err.find("thread 'loading status thread' panicked at"), std::string::npos)
      << "the previous hook (the default report) is chained";
  EXPECT_EQ(out.err.find("📴"), std::string::npos);
}

TEST_F(PanicGuardTest, AsyncBodyRunsAndFailsOnPoolThreadInsideItsScope) {
  // Runs the task on a pool thread and waits for its answer. The references captured by the pool
  // job rely on that wait: get blocks until the task has delivered its result.
  auto run_on_pool = [](auto task) {
    std::promise<decltype(task())> done;
    auto answer = done.get_future();
    EXPECT_TRUE(blocking_pool::spawn([&task, &done]() mutable { done.set_value(task()); }));
    return answer.get();
  };

  auto ok =
      panic_guard::catch_unwind_future_result("check_for_update", []() -> std::expected<int, std::string> {
        // The scope is entered on the thread that runs the task, not on the one that created it.
        EXPECT_EQ(panic_guard::current_guarded_context()->label, "check_for_update");
        return 5;
      });
  EXPECT_EQ(run_on_pool(std::move(ok)), 5);

  std::expected<int, std::string> failed;
  auto out = capture([&] {
    auto task = panic_guard::catch_unwind_future_result(
        "finish_update_download",
        []() -> std::expected<int, std::string> { throw std::logic_error("half installed"); });
    failed = run_on_pool(std::move(task));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "finish_update_download failed unexpectedly: half installed");
  EXPECT_NE(out.err.find("Recoverable panic in finish_update_download at"), std::string::npos);

  // Running it twice is a programming fault, answered by the guard.
  auto twice =
      panic_guard::catch_unwind_future_result("twice", []() -> std::expected<int, std::string> { return 1; });
  std::expected<int, std::string> second;
  // The first call uses up the body and returns 1; the second finds nothing to run and gets a
  // labelled error instead of a crash.
  capture([&] {
    EXPECT_EQ(twice(), 1);
    second = twice();
  });
  EXPECT_EQ(second.error(), "twice failed unexpectedly: recoverable future polled after completion");
}

TEST_F(PanicGuardTest, DroppingAnUnrunAsyncBodyReleasesItInsideItsScope) {
  struct RecordsLabelOnRelease {
    std::shared_ptr<std::string> seen = std::make_shared<std::string>("not released");
    RecordsLabelOnRelease() = default;
    // Moving shares the text and disarms the source, so of all the objects the probe passes
    // through, only the last holder writes a label when it is destroyed.
    RecordsLabelOnRelease(RecordsLabelOnRelease&& o) noexcept : seen(o.seen) { o.armed = false; }
    ~RecordsLabelOnRelease() {
      if (!armed) return;
      auto context = panic_guard::current_guarded_context();
      *seen = context ? context->label : "no scope";
    }
    bool armed = true;
  };
  RecordsLabelOnRelease probe;
  auto seen = probe.seen;
  {
    // The task is never called. Its destruction at the closing brace must enter the scope before
    // releasing the body; a release outside would record "no scope".
    auto task = panic_guard::catch_unwind_future_result(
        "start_update_download", [p = std::move(probe)]() -> std::expected<int, std::string> { return 0; });
  }
  EXPECT_EQ(*seen, "start_update_download");
  EXPECT_EQ(panic_guard::guarded_depth(), 0u);
}

TEST_F(PanicGuardTest, GuardTokenPopsOnEveryExit) {
  auto flag = panic_guard::new_panicked_flag();
  {
    // Each token pops its own entry when it is destroyed, so the inner block ends with "a" current
    // again and the outer one with no context.
    auto outer = panic_guard::GuardedPanicGuard::enter("a", flag);
    {
      auto inner = panic_guard::GuardedPanicGuard::enter("b", flag);
      EXPECT_EQ(panic_guard::current_guarded_context()->label, "b");
    }
    EXPECT_EQ(panic_guard::current_guarded_context()->label, "a");
    EXPECT_EQ(panic_guard::current_guarded_context()->panicked, flag) << "the flag is shared, not copied";
  }
  EXPECT_FALSE(panic_guard::current_guarded_context());
}

}  // namespace
