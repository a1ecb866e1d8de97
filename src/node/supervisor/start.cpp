#include "node/supervisor/start.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/startup_metrics.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "base/quitting.hpp"
#include "base/threads.hpp"
#include "node/db_upgrade.hpp"
#include "node/download.hpp"
#include "node/launch.hpp"
#include "node/port_owner.hpp"
#include "node/process_slot.hpp"
#include "node/status.hpp"
#include "node/supervisor/attempt.hpp"
#include "node/supervisor/stale_captures.hpp"
#include "node/supervisor/start_inputs.hpp"
#include "node/supervisor/stop.hpp"
#include "node/supervisor/texts.hpp"
#include "node/supervisor/watchdog.hpp"
#include "node/system_runtime.hpp"
#include "base/text.hpp"
#include "shell/app.hpp"

namespace node {

namespace {

// Set while a start runs, from `start_nextjs_server` until its tries are over.
std::atomic<bool> startup_in_progress{false};

// Tries the sources while holding the claim. It is given back as soon as the tries are over,
// before the outcome is announced: a page that restarts the server on "running" must not find
// this start still in progress.
std::expected<std::string, std::string> run_tries([[maybe_unused]] StartupClaim claim,
                                                  const StartInputs& in) {
  console::out("⏳ Spawning Node.js process...");
  std::vector<NodeSource> sources{system_node_source(in.home),
                                  bundled_node_source(text::lossy_utf8(in.resource_dir.native())),
                                  downloaded_node_source(in.home)};
  auto upgrade = DbUpgrade::create();
  auto started =
      start_with_first_working_node(sources, [&](const std::string& name, const std::string& path) {
        return try_candidate(in, upgrade, name, path);
      });
  nextjs_started.store(started.has_value());
  return started;
}

void start_thread_body(StartupClaim claim, const StartInputs& in) {
  auto started = run_tries(std::move(claim), in);
  if (started) {
    emit_server_status_event("running");
    spawn_watchdog_thread();
    return;
  }
  console::err("❌ All Node.js candidates failed. {}", started.error());
  std::optional<std::string> captured =
      *panic_guard::lock_recovered(NODEJS_STDERR, "read final startup node stderr");
  if (!captured || captured->empty()) {
    captured = *panic_guard::lock_recovered(LAST_FAILED_STARTUP_STDERR, "read displaced startup node stderr");
    if (captured && captured->empty()) captured.reset();
  }
  auto code = *panic_guard::lock_recovered(NODEJS_EXIT_CODE, "read final startup node exit code");
  set_startup_error(compose_start_failure(started.error(), captured, code));
}

}  // namespace

std::optional<StartupClaim> StartupClaim::take() {
  bool expected = false;
  if (!startup_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  return StartupClaim();
}

StartupClaim::StartupClaim(StartupClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}

StartupClaim::~StartupClaim() {
  if (held_) startup_in_progress.store(false);
}

bool ends_every_try(std::string_view failure) {
  return failure.find(SQLITE_MIGRATION_MARKER) != std::string_view::npos ||
         failure.starts_with(port_failure_prefix(SERVER_PORT)) || is_stopped_during_start(failure);
}

std::expected<std::string, std::string> start_with_first_working_node(
    const std::vector<NodeSource>& sources,
    const std::function<std::expected<void, std::string>(const std::string&, const std::string&)>& try_one) {
  std::vector<std::string> attempts;
  // Why sources found nothing, when they said; and how many runtimes were tried and failed.
  std::vector<std::string> lookup_failures;
  std::size_t failed_tries = 0;
  for (const auto& source : sources) {
    startup_metrics::record_stage("runtime_resolve", "started");
    auto found = source.lookup ? source.lookup() : NodeLookup();
    startup_metrics::record_stage("runtime_resolve", found.path ? "completed" : "unavailable");
    if (!found.path) {
      attempts.push_back(fmt::format("{} (unavailable)", source.name));
      if (found.failure) lookup_failures.push_back(*found.failure);
      continue;
    }
    const auto& path = *found.path;
    console::out("🔄 Trying {} Node.js at: {}", source.name, path);
    auto outcome = try_one(source.name, path);
    if (outcome) return path;
    if (ends_every_try(outcome.error())) return std::unexpected(outcome.error());
    attempts.push_back(fmt::format("{} (failed: {})", source.name, outcome.error()));
    ++failed_tries;
  }
  // A lookup's own failure (a download that could not be made) is what the user needs to see
  // only when it was the one cause: every other source simply had no runtime. When a runtime
  // was tried and failed, its failure is the story, told in the summary of every attempt.
  if (failed_tries == 0 && lookup_failures.size() == 1) return std::unexpected(lookup_failures.front());
  return std::unexpected(all_candidates_failed_text(attempts));
}

void start_nextjs_server(const shell::AppHandle& app) {
  // Once the exit clean-up has begun no server is started any more: it would outlive the app.
  if (quitting::begun()) return;
  auto claim = StartupClaim::take();
  if (!claim) {
    console::out("⚠️  Startup already in progress, skipping");
    return;
  }
  start_nextjs_server(app, std::move(*claim));
}

void start_nextjs_server(const shell::AppHandle& app, StartupClaim claim) {
  if (quitting::begun()) return;
  store_app_handle(app);
  *panic_guard::lock_recovered(LAST_FAILED_STARTUP_STDERR, "clear displaced startup stderr") = std::nullopt;
  // Each start reads only what its own children leave behind.
  clear_child_exit_record();

  console::out("🚀 Starting Next.js server in production mode...");
  StartInputs in = script_inputs(resolve_resource_dir());
  console::out("📂 Resource directory: {}", logging::quoted(in.resource_dir.native()));

  std::error_code ec;
  (void)std::filesystem::status(in.server_script, ec);
  if (ec || !std::filesystem::exists(in.server_script, ec)) {
    auto text = fmt::format(
        "Next.js server not found at: {}. This may happen if the app was moved after installation. Please reinstall Tovrane from the official download page.",
        logging::quoted(in.server_script.native()));
    console::err("❌ {}", text);
    set_startup_error(text);
    nextjs_started.store(false);
    return;
  }
  console::out("📦 Found Next.js server at: {}", logging::quoted(in.server_script.native()));
  console::out("📂 Working directory: {}", logging::quoted(in.standalone.native()));

  add_environment_inputs(in);
  console::out("📍 Environment variables being passed to Node.js:");

  auto spawned =
      threads::spawn_thread("node-start", [claim = std::move(claim), in = std::move(in)]() mutable {
        auto outcome = panic_guard::catch_unwind_guarded_str(
            "start_nextjs_server thread", [&] { start_thread_body(std::move(claim), in); });
        if (!outcome) {
          console::err("❌ Node.js startup stopped unexpectedly: {}", outcome.error());
          nextjs_started.store(false);
          cleanup_nodejs_process();
          set_startup_error(outcome.error());
        }
      });
  // The start thread's body, and the claim it held, are gone by now.
  if (!spawned) panic_guard::panic(fmt::format("failed to spawn thread: {}", spawned.error()));
}

void spawn_production_start_thread(const shell::AppHandle& app) {
  panic_guard::set_fatal_cleanup(cleanup_nodejs_process_from_panic_hook);
  threads::spawn_or_panic("node-first-start", [app] {
    auto outcome = panic_guard::catch_unwind_guarded_str("production sidecar start thread", [&] {
      auto dir = app.resource_dir();
      if (!dir.empty()) {
        *panic_guard::lock_recovered(RESOURCE_DIR, "store resource dir") = std::filesystem::path(dir);
      } else {
        console::err("⚠️  Failed to resolve resource dir, falling back to exe dir: {}",
                     "the window shell has no resource folder");
      }
      startup_metrics::record_stage("previous_process_cleanup", "started");
      cleanup_before_start(app);
      startup_metrics::record_stage("previous_process_cleanup", "completed");
      start_nextjs_server(app);
    });
    if (!outcome) set_startup_error(outcome.error());
  });
}

}  // namespace node
