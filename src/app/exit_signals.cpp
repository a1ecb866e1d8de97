// The exit signals (SIGTERM, SIGINT, SIGHUP): handlers installed before the program starts any
// child, and their watcher on the main loop. A handler only notes the signal and writes a byte
// to a pipe; the watcher is that pipe's source on the main loop, so a signal wakes the loop at
// once and nothing polls while none comes.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/lifecycle.hpp"
#include "app/usage_flush.hpp"
#include "base/console.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"

namespace lifecycle {

std::atomic<bool> exit_signal{false};

namespace {

constexpr int EXIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Every exit signal received; lock-free, so the handler may count.
std::atomic<unsigned> exit_signal_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// The pipe the handler wakes the watcher through; -1 until the handlers are installed.
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// How many signals the watcher has acted on (main thread only).
unsigned SIGNALS_SEEN = 0;

// Runs on the main thread when the pipe has bytes: the first signal asks to exit, a later one
// cuts the pages' flush short.
void act_on_signals(const shell::AppHandle& app) {
  char drain[64];
  while (::read(wake_read.load(), drain, sizeof drain) > 0) {
  }
  const unsigned received = exit_signal_count.load();
  if (SIGNALS_SEEN == 0 && exit_signal.exchange(false)) {
    SIGNALS_SEEN = 1;
    console::out("📴 Exit requested");
    app.request_exit(0);
  }
  // The handlers stay installed: a second signal (Ctrl-C twice, a logout's SIGHUP and then
  // SIGTERM) must not end the process while the server still runs with the credentials. It
  // cuts the wait for the pages' flush short instead, so the handshake goes on to the clean-up
  // at once and then lets the exit through itself.
  if (SIGNALS_SEEN == 1 && received >= 2) {
    SIGNALS_SEEN = 2;
    console::out("📴 Exit requested again; skipping the rest of the page flush");
    usage_flush::cut_short();
  }
}

}  // namespace

void handle_exit_signal(int) {
  const int saved = errno;
  exit_signal_count.fetch_add(1);
  exit_signal.exchange(true);
  // A full pipe already holds a wake-up.
  if (const int wake = wake_write.load(); wake >= 0) (void)!::write(wake, "!", 1);
  errno = saved;
}

void install_exit_signal_handlers() {
  int wake[2];
  if (wake_write.load() < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read.store(wake[0]);
    wake_write.store(wake[1]);
  } else if (wake_write.load() < 0) {
    console::err(
        "⚠️  No wake-up pipe for exit signals ({}); they are noticed at the next main-loop wake-up.",
        strerror(errno));
  }
  for (int sig : EXIT_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = handle_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(sig, &action, nullptr) != 0) {
      int err = errno;
      console::err(
          "⚠️  Could not catch signal {} ({}); the app will terminate on it without "
          "shutting the Node sidecar down, leaving it holding port 3415.",
          sig, strerror(err));
    }
  }
}

void spawn_exit_signal_watcher(const shell::AppHandle& app) {
  const int wake = wake_read.load();
  if (wake < 0) return;
  // A signal that came before the loop ran left its byte in the pipe: the source fires at once.
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, wake, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        const auto& app = *static_cast<shell::AppHandle*>(data);
        auto outcome =
            panic_guard::catch_unwind_guarded_str("exit signal watcher", [&] { act_on_signals(app); });
        if (outcome) return G_SOURCE_CONTINUE;
        console::err("⚠️  Exit signal watcher stopped: {}", outcome.error());
        return G_SOURCE_REMOVE;
      },
      new shell::AppHandle(app), [](gpointer data) { delete static_cast<shell::AppHandle*>(data); });
}

}  // namespace lifecycle
