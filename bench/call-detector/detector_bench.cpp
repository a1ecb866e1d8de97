// CPU of the meeting-call detector's cycle (one PulseAudio enumeration, filtering and matching
// every 2 s) against `pactl list source-outputs` run every 2 s, side by side in the same run on
// the same server with the same recorders. Prints both per minute and their ratio.
//   detector-bench SECONDS
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "microphone_detection/allowlist.hpp"
#include "microphone_detection/matching.hpp"
#include "microphone_detection/pulse.hpp"

extern char** environ;

namespace {

using namespace std::chrono;

double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const auto period = 2s;
  const auto end = steady_clock::now() + std::chrono::seconds(seconds);

  double detector_ms = 0;
  std::size_t calls_seen = 0;
  int detector_cycles = 0;
  std::thread detector([&] {
    const auto definitions = microphone_detection::load_allowlist();
    for (auto next = steady_clock::now(); steady_clock::now() < end; next += period) {
      auto uses = microphone_detection::pulse::enumerate();
      if (!uses) {
        std::fprintf(stderr, "enumeration failed: %s\n", uses.error().c_str());
        std::exit(1);
      }
      calls_seen = microphone_detection::match_calls(*uses, definitions, getpid()).size();
      ++detector_cycles;
      std::this_thread::sleep_until(next + period);
    }
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    detector_ms = cpu_ms(usage);
  });

  int pactl_runs = 0;
  for (auto next = steady_clock::now(); steady_clock::now() < end; next += period) {
    char* args[] = {const_cast<char*>("pactl"), const_cast<char*>("list"),
                    const_cast<char*>("source-outputs"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, args, environ) == 0) {
      waitpid(pid, nullptr, 0);
      ++pactl_runs;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_until(next + period);
  }
  detector.join();
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double pactl_ms = cpu_ms(children);

  const double per_minute = 60.0 / seconds;
  std::printf("recorders matched per cycle: %zu\n", calls_seen);
  std::printf("detector: %d cycles, %.1f ms CPU per minute\n", detector_cycles, detector_ms * per_minute);
  std::printf("pactl list source-outputs: %d runs, %.1f ms CPU per minute\n", pactl_runs,
              pactl_ms * per_minute);
  std::printf("ratio detector/pactl: %.3f (goal <= 1.0)\n", pactl_ms > 0 ? detector_ms / pactl_ms : 0.0);
  return 0;
}
