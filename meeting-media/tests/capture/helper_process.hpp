// Test support: runs the meeting helper (or any program) as a child with pipes on its
// standard streams, and small readers for what the capture tests check.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace capture_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helper program of this build.
fs::path helper_path();

// The deadlines of a recording's start and stop (the helper's watchdog, and the desktop program's
// supervisor of it) lengthened, so that a busy machine never ends a recording no test waits to
// see ended. Every child gets them unless its test names TOVRANE_TEST_TIMERS itself; a test that
// waits on a deadline names it after these (a later name wins in the helper).
inline constexpr const char* PATIENT_MEDIA_TIMERS =
    "media_startup=120000,media_watchdog_start=120000,media_watchdog_stop=60000";

class Child {
 public:
  // Starts `argv` with the current environment (and PATIENT_MEDIA_TIMERS) plus `env`. stdin/stdout are pipes;
  // stderr is collected in the background. The standard descriptors listed in `closed` are left closed in the
  // child instead.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::vector<int> closed = {});
  ~Child();
  Child(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool send(const std::string& line);
  void close_stdin();
  // The next line of standard output (without newline), or nothing after `timeout`/at end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Waits for the exit status (shell convention: 128+signal when killed).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);
  std::string stderr_text();
  // Whether standard error holds `text` within `timeout`.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
  // Standard error once it has ended (or what came within `timeout`, should another process
  // still hold it open).
  std::string stderr_to_end(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  sys::UniqueFd in_, out_, err_;
  std::string out_buffer_;
  std::thread err_reader_;
  std::mutex err_mutex_;
  std::string err_text_;
  std::atomic<bool> err_ended_{false};
  std::optional<int> status_;
};

// Runs a program to its end; returns (exit status, stdout, stderr).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
              std::chrono::milliseconds timeout = 60s);

std::string request(std::uint64_t id, const std::string& command);

using test_support::TempDir;

// A tone played into a PulseAudio sink for as long as the player lives.
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, int hz);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  Child child_;
};

// Mono 16-bit samples of a WAV file (with its rate); throws on failure.
struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
};
Wav read_wav(const fs::path& path);

// Relative power of a frequency in a signal (Goertzel), normalised by the signal's energy.
double tone_share(const std::vector<std::int16_t>& samples, int rate, double hz);

// Collects status lines until one with `id` arrives; returns it (and every line seen).
std::optional<nlohmann::json> await_reply(Child& child, std::uint64_t id, std::chrono::milliseconds timeout,
                                          std::vector<nlohmann::json>* seen = nullptr);

}  // namespace capture_test
