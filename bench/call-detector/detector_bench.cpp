// CPU of the meeting-call detector's cycle (the program's own: one look at the PulseAudio
// connection, questions about what changed, filtering, matching, the state update and the
// snapshot event's payload, every 2 s; only handing the payload to the pages is left out)
// against `pactl subscribe`, a client that listens for the server's change events instead of
// asking, side by side in the same run on the same server with the same recorders coming and
// going. Prints both per minute and their ratio; the start-up of each (its first second, its
// first cycle) is left out of both.
// A thread of this process that only wakes every 2 s (the floor that the detector's 2 s cycle
// sets: what this process pays for a wake-up alone) runs over the same span, and the detector is
// given against it as well as against pactl.
// With --page the detector runs as the program runs it (`run_detector`), in the program's shell,
// handing each snapshot to a page that listens to it: its figure is then the detector thread's
// CPU and the main thread's (which delivers the snapshots to the page), and the page counts the
// snapshots it heard (its web process's CPU is not counted).
//   detector-bench SECONDS [--page]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <sys/syscall.h>

#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "../page_bench.hpp"
#include "base/threads.hpp"
#include "microphone_detection/allowlist.hpp"
#include "microphone_detection/detector.hpp"

extern char** environ;

namespace {

using namespace std::chrono;

double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Run time of all of a process's threads so far, in milliseconds.
double run_time_ms(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) total += ns / 1e6;
  }
  return total;
}

// Run time of one thread of this process so far, in milliseconds.
double thread_run_time_ms(pid_t tid) {
  std::ifstream schedstat(fmt::format("/proc/self/task/{}/schedstat", tid));
  double ns = 0;
  return schedstat >> ns ? ns / 1e6 : 0.0;
}

pid_t listener_spawn() {
  char* args[] = {const_cast<char*>("pactl"), const_cast<char*>("subscribe"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its line on being stopped
  pid_t listener = 0;
  const int spawned = posix_spawnp(&listener, "pactl", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? listener : 0;
}

// The page that listens to the snapshot event and says, now and then, how many it heard.
constexpr const char* LISTENING_PAGE = R"(<!doctype html><html><body><script>
let heard = 0;
window.__DESKTOP_INTERNALS__.listen('meeting-call-detection-snapshot', () => { heard++; });
setInterval(() => fetch('/heard?n=' + heard, { method: 'POST' }), 1000);
</script></body></html>)";

struct PageRun {
  httplib::Server server;
  int port = 0;
  std::atomic<long> heard{0};
  std::atomic<bool> page_ready{false};  // the page listens, and has said so
};

// The detector as the program runs it, delivering to a listening page (see the file's head).
int run_with_page(int seconds) {
  static PageRun RUN;
  RUN.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(LISTENING_PAGE, "text/html");
  });
  RUN.server.Post("/heard", [](const httplib::Request& req, httplib::Response& res) {
    RUN.heard = std::atol(req.get_param_value("n").c_str());
    RUN.page_ready = true;
    res.set_content("", "text/plain");
  });
  RUN.port = RUN.server.bind_to_any_port("127.0.0.1");
  auto server_thread = threads::spawn_thread("bench http server", [] { RUN.server.listen_after_bind(); });
  if (!server_thread || RUN.port <= 0) return 1;
  int status = 1;
  const int ran = bench::run_shell("detector-bench", RUN.port, [seconds, &status](shell::AppHandle& app) {
    auto config = app.window_config("main");
    config->url = fmt::format("http://127.0.0.1:{}/", RUN.port);
    if (auto created = app.create_window(*config); !created) {
      std::fprintf(stderr, "detector-bench: %s\n", created.error().c_str());
      app.request_exit(1);
      return;
    }
    auto measuring = threads::spawn_thread("bench measuring", [app, seconds, &status]() mutable {
      const auto period = 2s;
      // The page listens before anything is measured (its web process's start is not counted).
      for (int i = 0; i < 600 && !RUN.page_ready; ++i) std::this_thread::sleep_for(100ms);
      const pid_t listener = RUN.page_ready ? listener_spawn() : 0;
      if (listener == 0) {
        std::fprintf(stderr, "detector-bench: %s\n",
                     RUN.page_ready ? "pactl subscribe could not start" : "the page did not load");
        app.run_on_main([app]() mutable { app.request_exit(1); });
        return;
      }
      std::this_thread::sleep_for(1s);
      // The main thread with the page listening and no detector yet: what it spends anyway (the
      // toolkit's own timers, the page's reports), taken off its figure below.
      const pid_t main_tid = ::getpid();
      const double quiet_0 = thread_run_time_ms(main_tid);
      const auto quiet_started = steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(std::clamp(seconds / 2, 2, 30)));
      const double quiet_min = duration<double>(steady_clock::now() - quiet_started).count() / 60.0;
      const double main_quiet = (thread_run_time_ms(main_tid) - quiet_0) / quiet_min;
      auto stop = std::make_shared<std::atomic<bool>>(false);
      std::atomic<pid_t> detector_tid{0};
      auto detector = threads::spawn_thread("meeting-call-detector", [app, stop, &detector_tid] {
        detector_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        microphone_detection::run_detector(app, stop, microphone_detection::load_allowlist());
      });
      if (!detector) return;
      // The first cycle (connecting, the first whole lists) is left out, as pactl's start-up is.
      std::this_thread::sleep_for(3s);
      const double detector_0 = thread_run_time_ms(detector_tid), main_0 = thread_run_time_ms(main_tid),
                   listener_0 = run_time_ms(listener);
      const long heard_0 = RUN.heard;
      double floor_ms = 0;
      const int cycles = std::max(1, seconds / 2);
      const auto started = steady_clock::now();
      std::thread([&] {
        rusage first{};
        getrusage(RUSAGE_THREAD, &first);
        for (int i = 0; i < cycles; ++i) std::this_thread::sleep_for(period);
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        floor_ms = cpu_ms(usage) - cpu_ms(first);
      }).join();
      const double span_min = duration<double>(steady_clock::now() - started).count() / 60.0;
      const double detector_ms = thread_run_time_ms(detector_tid) - detector_0;
      const double main_ms = thread_run_time_ms(main_tid) - main_0;
      const double listener_ms = run_time_ms(listener) - listener_0;
      std::this_thread::sleep_for(1500ms);  // the page's last count
      const long heard = RUN.heard - heard_0;
      kill(listener, SIGTERM);
      waitpid(listener, nullptr, 0);
      stop->store(true);
      const double delivery = std::max(0.0, main_ms / span_min - main_quiet);
      const double whole = detector_ms / span_min + delivery;
      std::printf("snapshots heard by the page: %ld in %.1f s\n", heard, span_min * 60);
      std::printf(
          "detector thread: %.1f ms CPU per minute; delivery (main thread): %.1f ms per minute (the main thread "
          "%.1f, less %.1f without the detector)\n",
          detector_ms / span_min, delivery, main_ms / span_min, main_quiet);
      std::printf("detector with delivery: %.1f ms CPU per minute\n", whole);
      std::printf("pactl subscribe: %.1f ms CPU per minute\n", listener_ms / span_min);
      std::printf("a thread of this process that only wakes every 2 s (same span): %.1f ms CPU per minute\n",
                  floor_ms / span_min);
      std::printf("ratio detector with delivery/pactl subscribe: %.3f (goal <= 1.0)\n",
                  listener_ms > 0 ? whole / (listener_ms / span_min) : 0.0);
      std::printf("ratio detector with delivery/floor thread: %.3f\n",
                  floor_ms > 0 ? whole / (floor_ms / span_min) : 0.0);
      std::fflush(stdout);
      status = heard > 0 ? 0 : 1;
      if (heard == 0) std::fprintf(stderr, "detector-bench: the page heard no snapshot\n");
      app.run_on_main([app]() mutable { app.request_exit(0); });
      // The detector thread ends within a cycle of `stop`; the process ends with the shell.
      (void)detector->join();
    });
    if (!measuring) app.request_exit(1);
  });
  RUN.server.stop();
  (void)server_thread->join();
  return ran != 0 ? ran : status;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (argc > 2 && std::string(argv[2]) == "--page") return run_with_page(seconds);
  const auto period = 2s;

  // The listener runs for the whole measurement; its start-up (loading, connecting) is left out:
  // it is paid once, not per minute.
  char* args[] = {const_cast<char*>("pactl"), const_cast<char*>("subscribe"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its line on being stopped
  pid_t listener = 0;
  const int spawned = posix_spawnp(&listener, "pactl", &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "pactl subscribe could not start\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);

  // What any thread of this process pays to wake every 2 s and do nothing, measured first, on
  // its own: on some machines (virtual ones above all) waking a thread of a process as large as
  // this one, which maps the program's libraries, costs several times what it costs in a small
  // one such as pactl's. Printed beside the figures, not taken off them.
  const int floor_cycles = std::min(10, std::max(1, seconds / 4));
  double floor_ms = 0;
  std::thread([&] {
    rusage started{};
    getrusage(RUSAGE_THREAD, &started);
    for (int i = 0; i < floor_cycles; ++i) std::this_thread::sleep_for(period);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    floor_ms = cpu_ms(usage) - cpu_ms(started);
  }).join();

  const double listener_start_ms = run_time_ms(listener);

  // The detector's cycles, paced as the program paces them (a pause of 2 s after each); the
  // recorders matched are counted once, from the last cycle's payload, outside the measurement.
  const int cycles = std::max(1, seconds / 2);
  double detector_ms = 0;
  double detector_start_ms = 0;
  std::size_t calls_seen = 0;
  std::thread detector([&] {
    // Like the listener's, the detector's start-up (loading the allow-list, connecting, the
    // first whole lists) is left out: its first cycle runs before the measured ones.
    microphone_detection::DetectorCycle cycle(microphone_detection::load_allowlist());
    const auto checked = [](const std::string& payload) -> const std::string& {
      if (payload.find("\"available\":true") == std::string::npos) {
        std::fprintf(stderr, "the cycle failed: %s\n", payload.c_str());
        std::exit(1);
      }
      return payload;
    };
    (void)checked(cycle.run());
    rusage started{};
    getrusage(RUSAGE_THREAD, &started);
    detector_start_ms = cpu_ms(started);
    const std::string* payload = nullptr;
    for (int i = 0; i < cycles; ++i) {
      payload = &checked(cycle.run());
      std::this_thread::sleep_for(period);
    }
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    detector_ms = cpu_ms(usage) - detector_start_ms;
    for (auto at = payload->find("\"callKey\""); at != std::string::npos;
         at = payload->find("\"callKey\"", at + 1))
      ++calls_seen;
  });

  detector.join();
  int status = 0;
  if (waitpid(listener, &status, WNOHANG) != 0) {
    std::fprintf(stderr, "pactl subscribe ended early (status %d)\n", status);
    return 1;
  }
  const double listener_ms = run_time_ms(listener) - listener_start_ms;
  kill(listener, SIGTERM);
  waitpid(listener, nullptr, 0);

  const double per_minute = 60.0 / (cycles * 2.0);  // the span both were measured over
  std::printf("recorders matched per cycle: %zu\n", calls_seen);
  std::printf("detector: %d cycles, %.1f ms CPU per minute (start-up, not counted: %.1f ms)\n", cycles,
              detector_ms * per_minute, detector_start_ms);
  std::printf("pactl subscribe: %.1f ms CPU per minute (start-up, not counted: %.1f ms)\n",
              listener_ms * per_minute, listener_start_ms);
  std::printf(
      "a thread of this process that only wakes every 2 s (%d cycles before): %.1f ms CPU per minute\n",
      floor_cycles, floor_ms * 60.0 / (floor_cycles * 2.0));
  std::printf("ratio detector/pactl subscribe: %.3f (goal <= 1.0)\n",
              listener_ms > 0 ? detector_ms / listener_ms : 0.0);
  return 0;
}
