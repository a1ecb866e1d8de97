#include "app/lifecycle.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/js_scheduler.hpp"
#include "app/usage_flush.hpp"
#include "base/console.hpp"
#include "base/panic_guard.hpp"
#include "base/process.hpp"
#include "base/quitting.hpp"
#include "base/threads.hpp"
#include "core/storage.hpp"
#include "meeting_audio_commands/startup_and_exit.hpp"
#include "node/db_upgrade.hpp"
#include "node/supervisor.hpp"
#include "power/logind.hpp"
#include "power/power.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "common/scope_exit.hpp"
#include "shell_bridge/shell_bridge.hpp"
#include "update/install/running_executable.hpp"
#include "update/install/relaunch.hpp"
#include "update/install/relaunch_error.hpp"

namespace lifecycle {

std::atomic<bool> cleanup_done{false};

namespace {

std::mutex CLEANUP_MUTEX;
std::condition_variable CLEANUP_CV;

}  // namespace

void run_cleanup(bool fast) {
  if (quitting::begin()) {
    // Another caller runs the steps: do not let the exit this caller leads to cut them short.
    std::unique_lock lock(CLEANUP_MUTEX);
    CLEANUP_CV.wait(lock, [] { return cleanup_done.load(); });
    return;
  }
  // However the steps end, waiters are released and the exit may go through.
  const sys::ScopeExit mark_done([] {
    {
      std::lock_guard lock(CLEANUP_MUTEX);
      cleanup_done.store(true);
    }
    CLEANUP_CV.notify_all();
  });

  console::out("📴 Shutting down background services...");
  shell_bridge::remove_loading_copy();  // a run that never reached the server leaves no copy behind
  meeting_audio_commands::shutdown_owner(
      false, 0, fast ? std::chrono::milliseconds(500) : std::chrono::milliseconds(2000));

  console::out("📴 Releasing power management resources...");
  if (power::prevent_sleep_active.exchange(false)) {
    power::platform::release();
    console::out("🔋 Prevent-sleep assertion released on exit");
  }

  if (fast) {
    console::out("📴 Skipping scheduler stop; terminating the sidecar directly.");
  } else {
    console::out("📴 Stopping scheduler...");
    // Whatever else listens on the port (another program that kept our server from starting)
    // is not ours to send requests to.
    if (node::started_server_is_running()) {
      js_scheduler::stop_js_scheduler();
    } else {
      console::out("📴 No server started by this app is running; skipping the scheduler stop.");
    }
  }

  console::out("📴 Cleaning up Node.js process...");
  // A database migration still running would keep the database busy after the exit.
  node::stop_database_preflight();
  node::cleanup_nodejs_process_for_exit();

  console::out("📴 Background service shutdown complete.");
}

void handle_display_lost() {
  console::err("📴 The display connection was lost; shutting down");
  run_cleanup(true);
}

void handle_display_connection_broken() {
  console::err("📴 The connection to the display broke while the display still answers; shutting down");
  run_cleanup(false);
}

namespace {

// Set while the relaunch after exit is being started.
std::atomic<bool> relaunching{false};

// How long the program may take to end once the clean-up has run and the exit was asked for.
constexpr auto EXIT_GRACE = std::chrono::seconds(2);

// Nothing is left to protect once the clean-up has run: an exit that does not go through (the
// event loop not letting it out, or a library stalling the process's end) must not leave the
// program running with its window. Plain system calls only: the main thread may have stopped
// anywhere, holding any lock.
[[noreturn]] void end_after_grace() {
  std::this_thread::sleep_for(EXIT_GRACE);
  // A relaunch the updater asked for is let happen first, within bounds.
  for (int i = 0; i < 100 && (update::relaunch_on_exit.load() || relaunching.load()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr std::string_view LINE =
      "⚠️  The exit did not complete in time after the clean-up; ending the process now.\n";
  (void)!::write(STDERR_FILENO, LINE.data(), LINE.size());
  std::_Exit(0);
}

}  // namespace

void handle_exit_request(const shell::AppHandle& app) {
  usage_flush::notify_frontend_flush_and_wait(app);
  run_cleanup(false);
  app.request_exit(0);
  end_after_grace();
}

void spawn_exit_request_thread(const shell::AppHandle& app) {
  note_exit_handshake_started();
  shell::plugins::release_single_instance();
  threads::spawn_or_panic("", [app] { handle_exit_request(app); });
}

void relaunch_if_requested(const shell::AppHandle&) {
  relaunching.store(true);
  const sys::ScopeExit done([] { relaunching.store(false); });
  if (!update::relaunch_on_exit.exchange(false)) return;

  auto fail = [](const std::string& error) {
    console::err("⚠️  Relaunch failed: {}", error);
    update::write_relaunch_error(error);
  };

  // The path noted at start-up: after an update replaced the install folder, /proc/self/exe
  // names the removed file, while the noted path is where the new version now is.
  auto executable = update::running_executable();
  if (!executable) return fail(executable.error());

  // The new instance must not hand its launch to this one, which is about to end: with the
  // listener closed it waits for this process to end and then starts itself.
  shell::plugins::release_single_instance();

  process::SpawnOptions options;
  options.program = executable->string();
  options.in = process::Stdio::null;
  options.new_process_group = true;
  auto child = process::spawn(options);
  if (!child) return fail(child.error());
}

}  // namespace lifecycle
