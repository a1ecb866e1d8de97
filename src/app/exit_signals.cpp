// The exit signals (SIGTERM, SIGINT, SIGHUP). They are blocked in every thread from the first
// line of `main`, before any thread or child exists, and taken by a thread of their own with
// a signalfd. Blocked signals stay blocked across fork and exec, so the helper processes that
// WebKit starts inherit them blocked too: Ctrl+C in a terminal or a closed terminal reaches the
// whole process group, and only this program acts on it (its helpers would otherwise die of it
// and take the pages' flush, or WebKit itself, with them). Children this program starts through
// its spawn helper get the default mask back.
//
// The first signal asks the window shell to exit (the pages' flush, then the clean-up); a later
// one cuts the flush short. When the main loop has not started the quit handshake a few seconds
// after the first signal (it is stuck, say on a frozen X server), the signal thread runs the fast
// clean-up itself and ends the process.
//
// A launch that has not become the running instance (it waits for a busy instance to take its
// arguments) owns no server, window or port: an exit signal ends it at once with a failure
// status, and none of the clean-up runs (it would end the instance's server).
//
// Until the first signal the thread sleeps without a timeout: it wakes only for a signal, for
// the fallback handler's note of one, or for the application being attached. Only the first
// signal arms the main loop's time limit.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/errno_message.hpp"
#include "app/lifecycle.hpp"
#include "app/usage_flush.hpp"
#include "base/console.hpp"
#include "base/quitting.hpp"
#include "base/threads.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"

namespace lifecycle {

std::atomic<bool> exit_signal{false};

namespace {

constexpr int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// How long the main loop may take to start the quit handshake after the first exit signal.
constexpr auto MAIN_LOOP_LIMIT = std::chrono::seconds(5);
// Signals that reached the fallback handler: only a thread that unblocked them (a library's
// own) can receive one there. Lock-free, so the handler may count.
std::atomic<unsigned> handled_signals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

std::atomic<bool> handshake_started{false};

// The exit signals as a descriptor, read by the signal thread. Made with the handlers, never
// closed.
int signal_fd = -1;
// Wakes the signal thread: written by the fallback handler (write is async-signal-safe) and
// when the application is attached. Made before the handlers are installed, never closed.
int wake_fd = -1;

void wake_watcher() {
  if (wake_fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
}

// The application, once the setup hook has routed the exit signals to it; signals that come
// earlier are acted on from then.
std::mutex APP_MUTEX;
std::optional<shell::AppHandle> APP;

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : EXIT_SIGNALS) sigaddset(&set, sig);
  return set;
}

std::optional<shell::AppHandle> attached_app() {
  std::lock_guard lock(APP_MUTEX);
  return APP;
}

// An exit signal reached a launch that is not the running instance.
[[noreturn]] void abandon_launch() {
  console::err("📴 Exit requested before this launch became the running instance; the launch is abandoned");
  std::fflush(nullptr);
  ::_exit(1);
}

// The main loop did not take the exit request in time: the fast clean-up here, then the end.
// Nothing of the main thread is waited for; the process ends without running what the event
// loop's end would run (it may be stuck inside a call that never returns).
[[noreturn]] void quit_without_main_loop() {
  console::err("📴 The main loop did not take the exit request within {} s; shutting down without it",
               std::chrono::duration_cast<std::chrono::seconds>(MAIN_LOOP_LIMIT).count());
  run_cleanup(true);
  std::fflush(nullptr);
  ::_exit(0);
}

// How long the signal thread may sleep: without end until the first signal, then until the
// main loop's time limit runs out, unless the handshake has started by then.
int sleep_ms(const std::optional<std::chrono::steady_clock::time_point>& first_at) {
  if (!first_at || handshake_started.load() || quitting::begun()) return -1;
  const auto left = *first_at + MAIN_LOOP_LIMIT - std::chrono::steady_clock::now();
  return static_cast<int>(
      std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

// The signal thread: takes the exit signals and acts on them, never returning.
void watch_signals() {
  unsigned received = 0;
  unsigned acted = 0;
  std::optional<std::chrono::steady_clock::time_point> first_at;
  for (;;) {
    pollfd fds[] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, sleep_ms(first_at)) < 0 && errno != EINTR) {
      console::err("⚠️  Exit signal watcher stopped: {}", sys::errno_message());
      return;
    }
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      ++received;
      exit_signal.store(true);
    }
    std::uint64_t wakes;
    while (::read(wake_fd, &wakes, sizeof wakes) > 0) {
    }
    const unsigned total = received + handled_signals.load();
    if (total == 0) continue;
    if (!shell::plugins::holds_single_instance()) abandon_launch();
    const auto now = std::chrono::steady_clock::now();
    if (!first_at) first_at = now;
    if (auto app = attached_app()) {
      if (acted == 0) {
        acted = 1;
        exit_signal.store(false);
        console::out("📴 Exit requested");
        app->request_exit(0);
      }
      // The handlers' effect stays: a second signal (Ctrl-C twice, a logout's SIGHUP and then
      // SIGTERM) must not end the process while the server still runs with the credentials. It
      // cuts the wait for the pages' flush short instead, so the handshake goes on to the
      // clean-up at once and then lets the exit through itself.
      if (acted == 1 && total >= 2) {
        acted = 2;
        console::out("📴 Exit requested again; skipping the rest of the page flush");
        usage_flush::cut_short();
      }
    }
    if (!handshake_started.load() && !quitting::begun() && now - *first_at >= MAIN_LOOP_LIMIT)
      quit_without_main_loop();
  }
}

}  // namespace

void handle_exit_signal(int) {
  const int saved = errno;
  handled_signals.fetch_add(1);
  exit_signal.store(true);
  wake_watcher();
  errno = saved;
}

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_exit_signal_handlers() {
  block_exit_signals();
  const sigset_t set = exit_signal_set();
  signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd < 0 || wake_fd < 0) {
    console::err("⚠️  Exit signal watcher stopped: {}", sys::errno_message());
    return;
  }
  // A thread that unblocks the signals (none of ours does) still gets them noted, not the
  // default action that would end the process past its clean-up.
  for (int sig : EXIT_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = handle_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, nullptr) != 0) {
      int err = errno;
      console::err(
          "⚠️  Could not catch signal {} ({}); the app will terminate on it without shutting the Node sidecar down, leaving it holding port 3415.",
          sig, sys::errno_message(err));
    }
  }
}

void spawn_exit_signal_watcher() {
  // Without its descriptors (already reported) there is nothing to watch.
  if (signal_fd < 0 || wake_fd < 0) return;
  if (auto started = threads::spawn_thread("exit signal watcher", watch_signals); !started)
    console::err("⚠️  Exit signal watcher stopped: {}", started.error());
}

void route_exit_signals_to(const shell::AppHandle& app) {
  {
    std::lock_guard lock(APP_MUTEX);
    APP = app;
  }
  // A signal that came before acts now.
  wake_watcher();
}

void note_exit_handshake_started() {
  handshake_started.store(true);
}

}  // namespace lifecycle
