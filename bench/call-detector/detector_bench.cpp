// CPU of the meeting-call detector's cycle (the program's own: one look at the PulseAudio
// connection, questions about what changed, filtering, matching, the state update and the
// snapshot event's payload, every 2 s; only handing the payload to the pages is left out)
// against `pactl subscribe`, a client that listens for the server's change events instead of
// asking, side by side in the same run on the same server with the same recorders coming and
// going. Prints both per minute and their ratio; the start-up of each (its first second, its
// first cycle) is left out of both.
//   detector-bench SECONDS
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

#include <fmt/format.h>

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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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
