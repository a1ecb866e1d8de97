#include "node/supervisor/attempt.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/startup_metrics.hpp"
#include "base/console.hpp"
#include "base/quitting.hpp"
#include "node/launch.hpp"
#include "node/port_cleanup.hpp"
#include "node/port_owner.hpp"
#include "node/process_slot.hpp"
#include "node/startup_metrics_file.hpp"
#include "node/status.hpp"
#include "node/supervisor/probe.hpp"
#include "node/supervisor/stop.hpp"
#include "node/supervisor/texts.hpp"
#include "base/text.hpp"

namespace node {

namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks at a starting server.
constexpr std::chrono::milliseconds READINESS_PASS{50};
std::atomic<std::int64_t> http_deadline_ms{60'000};

long long seconds_left(Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
}

// After a child ended during start-up: its monitor records its captured standard error at its
// next pass. Waits for that record (bounded), so the crash text is this child's own.
std::optional<std::string> wait_for_captured_stderr() {
  auto deadline = Clock::now() + monitor_interval() * 3 / 2;
  for (;;) {
    if (auto text = *panic_guard::lock_recovered(NODEJS_STDERR, "read startup node stderr")) return text;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

LaunchInputs launch_inputs(const StartInputs& in, const std::shared_ptr<DbUpgrade>& upgrade,
                           const std::string& node_path) {
  LaunchInputs launch;
  launch.node_path = node_path;
  launch.server_script = in.server_script;
  launch.standalone_dir = in.standalone;
  launch.resource_dir = in.resource_dir;
  launch.database_path = in.db_path;
  launch.home = in.home;
  launch.search_path = in.search_path;
  launch.user = in.user;
  launch.shell = in.shell;
  launch.agent_temp_dir = in.agent_tmp;
  launch.upgrade = upgrade;
  return launch;
}

// What a try sees of the child it launched.
struct ChildLook {
  // The slot no longer holds it: a stop took it (the exit clean-up, a failure hook).
  bool left_slot = false;
  std::optional<process::ExitStatus> exited;
};

ChildLook look_at_child(pid_t own) {
  ChildLook look;
  auto slot = lock_node_process("check node process");
  if (!*slot || (*slot)->process.pid() != own) {
    look.left_slot = true;
    return look;
  }
  auto polled = (*slot)->process.try_wait();
  if (!polled) {
    console::err("⚠️  Failed to poll Node.js during startup: {}", polled.error());
  } else if (*polled) {
    look.exited = **polled;
  }
  return look;
}

}  // namespace

std::chrono::milliseconds http_deadline() {
  return std::chrono::milliseconds(http_deadline_ms.load());
}

void clear_child_exit_record() {
  *panic_guard::lock_recovered(NODEJS_STDERR, "clear node stderr") = std::nullopt;
  *panic_guard::lock_recovered(NODEJS_EXIT_CODE, "clear node exit code") = std::nullopt;
}

std::expected<void, std::string> try_candidate(const StartInputs& in,
                                               const std::shared_ptr<DbUpgrade>& upgrade,
                                               const std::string& name, const std::string& node_path) {
  auto try_started = Clock::now();
  startup_metrics::record_stage("port_cleanup", "started");
  port_cleanup::cleanup_port(SERVER_PORT);
  startup_metrics::record_stage("port_cleanup", "completed");

  if (quitting::begun()) return std::unexpected(std::string("the app is quitting"));
  clear_child_exit_record();
  // The port clean-up left another instance's server alone: this start fails as on any held port.
  if (auto other = other_instance_on_port(SERVER_PORT)) {
    auto text = other_instance_text(SERVER_PORT, *other);
    console::err("⚠️  {}", text);
    record_startup_metrics(false, name, {}, Clock::now() - try_started, text, std::nullopt,
                           last_db_init_ms.load());
    return std::unexpected(text);
  }
  auto launched = try_start_nextjs(launch_inputs(in, upgrade, node_path));
  if (!launched) {
    console::err("⚠️  {} Node.js failed to start: {}", name, launched.error());
    terminate_failed_startup_child();
    return std::unexpected(fmt::format("{} Node.js failed: {}", name, launched.error()));
  }
  // The child this try launched; it leads a process group of its own with the same id.
  const pid_t child_group = *launched;

  console::out("⏳ Waiting for server to be ready...");
  auto child_started = Clock::now();
  startup_metrics::record_stage("http_ready", "started");
  auto answer_deadline = child_started + http_deadline();
  const auto upgrade_limit = database_deadline();
  auto upgrade_deadline = upgrade->started_at().value_or(Clock::now()) + upgrade_limit;
  bool answered = false, upgrade_done = false;
  std::optional<std::chrono::nanoseconds> ready_after;

  auto metrics = [&](bool success, std::optional<std::string> error) {
    auto now = Clock::now();
    record_startup_metrics(success, name, now - child_started, now - try_started, std::move(error),
                           ready_after, last_db_init_ms.load());
  };
  // Every way this try fails: the stage's outcome, the console line, the metrics, the child stopped.
  auto fail = [&](std::string_view outcome, std::string_view line,
                  const std::string& text) -> std::expected<void, std::string> {
    startup_metrics::record_stage("http_ready", outcome);
    console::err(line);
    metrics(false, text);
    terminate_failed_startup_child();
    return std::unexpected(text);
  };
  auto fail_with = [&](std::string_view outcome, const std::string& text) {
    return fail(outcome, fmt::format("⚠️  {}", text), text);
  };

  for (;;) {
    std::this_thread::sleep_for(READINESS_PASS);

    auto child = look_at_child(child_group);
    if (child.left_slot) {
      // Nothing will answer for this try any more, and the slot is no longer this try's to
      // clean up: it fails now rather than at its deadline.
      startup_metrics::record_stage("http_ready", "stopped");
      auto text = stopped_during_start_text(name);
      console::err("⚠️  {}", text);
      return std::unexpected(text);
    }
    if (child.exited) {
      console::out("⚠️  Node.js process crashed during startup!");
      // The message must come from this child's own standard error and exit status, not
      // from whatever an older child left.
      auto captured = wait_for_captured_stderr().value_or("");
      auto outcome = upgrade->outcome();
      if (auto* failed = std::get_if<UpgradeFailed>(&outcome))
        return fail_with("upgrade_failed", failed->message);
      // A server that could not listen because another program holds the port: that
      // program, not the runtime, is what the user has to deal with.
      if (auto held = foreign_holder_text(SERVER_PORT, child_group)) return fail_with("port_taken", *held);
      return fail_with("crashed", startup_crash_text(name, child.exited->code(), captured));
    }

    if (!upgrade_done) {
      auto outcome = upgrade->outcome();
      if (std::holds_alternative<UpgradeSucceeded>(outcome)) {
        console::out("✅ Database upgrade finished (took {} alongside the server boot)",
                     last_db_init_ms.load());
        upgrade_done = true;
      } else if (auto* failed = std::get_if<UpgradeFailed>(&outcome)) {
        return fail_with("upgrade_failed", failed->message);
      } else if (Clock::now() >= upgrade_deadline) {
        return fail_with(
            "upgrade_failed",
            fmt::format(
                "[sqlite-migration] Database upgrade did not finish within {}s; server startup stopped.",
                std::chrono::duration_cast<std::chrono::seconds>(upgrade_limit).count()));
      }
    }

    if (!answered) {
      if (ping_sidecar_http()) {
        // The answer counts only when it came from our own child: a listener of another
        // program that port clean-up could not stop would otherwise get the main window
        // and the native bridge.
        if (auto foreign = check_port_is_ours(SERVER_PORT, child_group))
          return fail_with("port_taken", *foreign);
        answered = true;
        ready_after = Clock::now() - child_started;
        console::out("✅ Server is ready on port {}! (took {} from process spawn to answering HTTP)",
                     SERVER_PORT, text::format_duration(*ready_after));
      } else if (Clock::now() >= answer_deadline) {
        return fail("timeout", fmt::format("⚠️  Server did not answer HTTP on port {}", SERVER_PORT),
                    fmt::format("{} Node.js started but server not listening", name));
      } else {
        console::out("⏳ Waiting for server... ({}s left)", seconds_left(answer_deadline));
        continue;
      }
    }

    if (upgrade_done) {
      startup_metrics::record_stage("http_ready", "completed");
      // Up before the metrics, whose durable write may wait for a busy disk: the window waiting
      // for the answer is navigated now.
      nextjs_started.store(true);
      notify_start_change();
      metrics(true, std::nullopt);
      console::out("✅ Server started successfully with {} Node.js! (total startup took {} since spawn began)",
                   name, text::format_duration(Clock::now() - try_started));
      return {};
    }
    console::out("⏳ Server is up, waiting for the database upgrade... ({}s left)",
                 seconds_left(upgrade_deadline));
  }
}

#ifdef TOVRANE_TEST_BUILD
namespace testing {
void set_http_deadline(std::chrono::milliseconds deadline) {
  http_deadline_ms = deadline.count();
}
}  // namespace testing
#endif

}  // namespace node
