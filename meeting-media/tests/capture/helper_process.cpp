/*
 * Runs the capture helper and other programs as child processes for the tests, and measures the
 * audio they leave behind. A Child talks to its process over three pipes: a background thread
 * collects standard error, while standard output is read on demand by the calling thread. Requests
 * go out as single lines, and await_reply reads lines back until the wanted id turns up. One-shot
 * commands and the background tone are built on the same class. The WAV reader and the tone
 * measure are independent of it.
 */
#include "helper_process.hpp"
#include "support/wait_until.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <string_view>

#include "common/write_all.hpp"

extern char** environ;

namespace capture_test {

fs::path helper_path() {
  return MEETING_MEDIA_HELPER;
}

namespace {

// Builds the child's environment in three layers: the test's own variables, a timer setting used
// only if none is inherited, and the caller's changes, which win over both.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Splits at the first equals sign, so a value may contain more of them.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.try_emplace("TOVRANE_TEST_TIMERS", PATIENT_MEDIA_TIMERS);
  for (const auto& [key, value] : changes) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn is
// done. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Descriptors listed in `closed` are missing in the child from its start. Ignoring SIGPIPE makes a
// write to a child that has gone fail with an error instead of ending the test process.
Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::vector<int> closed) {
  ::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the pipes' original descriptors out of the child. If it inherited the
  // write end of its own input, it would never see the end of that input.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  // The child's ends, closed here once it has them.
  const sys::UniqueFd child_ends[3] = {sys::UniqueFd(in[0]), sys::UniqueFd(out[1]), sys::UniqueFd(err[1])};
  in_.reset(in[1]);
  out_.reset(out[0]);
  err_.reset(err[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made for 0, 1 or 2 does not carry the close-on-exec flag, so it survives into
  // the new program.
  for (int fd = 0; fd < 3; ++fd) {
    if (std::find(closed.begin(), closed.end(), fd) != closed.end())
      posix_spawn_file_actions_addclose(&actions, fd);
    else
      posix_spawn_file_actions_adddup2(&actions, child_ends[fd].get(), fd);
  }
  auto environment = merged_environment(env);
  auto args = pointers(argv);
  auto envp = pointers(environment);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("spawn failed: " + argv[0]);
  // Standard error is drained all the time, because a child that filled the pipe with nobody
  // reading would block.
  err_reader_ = std::thread([this] {
    char buffer[4096];
    while (true) {
      ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(err_mutex_);
      err_text_.append(buffer, static_cast<std::size_t>(n));
    }
    // Set only after the last append, so whoever sees it true can read the complete text.
    err_ended_ = true;
  });
}

// A child that has not been reaped is killed first, which closes its end of standard error and
// lets the reader thread finish.
Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  close_stdin();
  out_.reset();
  if (err_reader_.joinable()) err_reader_.join();
  // Closed only after the join, since the thread reads from this descriptor until then.
  err_.reset();
}

bool Child::send(const std::string& line) {
  return sys::write_all(in_.get(), line).has_value();
}

void Child::close_stdin() {
  in_.reset();
}

// Returns the next line without its newline, or nothing on timeout and at the end of output alike.
// Bytes beyond the line stay in the buffer for the next call. The buffer is searched before the
// clock is checked, so a line already there is returned even with a zero timeout.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto newline = out_buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The status is kept because a process can be reaped only once; later calls return the stored
// value. Death by signal is reported as 128 plus the signal number, so SIGKILL gives 137. A zero
// timeout still checks once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Child::kill(int signal) {
  ::kill(pid_, signal);
}

// Searches everything written since the start, so text that came before the call counts too.
bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  return test_support::wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

// On timeout this returns what has arrived so far.
std::string Child::stderr_to_end(std::chrono::milliseconds timeout) {
  test_support::wait_until([&] { return err_ended_.load(); }, timeout);
  return stderr_text();
}

std::string Child::stderr_text() {
  std::lock_guard lock(err_mutex_);
  return err_text_;
}

// Runs a command with its input closed and gathers both outputs. Output is read before waiting, as
// a child blocked on a full pipe would not exit. A status of -1 means it had to be killed at the
// timeout.
RunResult run(std::vector<std::string> argv, std::map<std::string, std::string> env,
              std::chrono::milliseconds timeout) {
  Child child(std::move(argv), std::move(env));
  child.close_stdin();
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
             deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()))))
    result.out += *line + "\n";
  auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1ms))));
  result.status = status.value_or(-1);
  if (!status) child.kill(SIGKILL);
  // Reaps the killed child; one that already ended returns at once.
  child.wait(5s);
  result.err = child.stderr_to_end(5s);
  return result;
}

std::string request(std::uint64_t id, const std::string& command) {
  return "{\"version\":1,\"id\":" + std::to_string(id) + ",\"command\":\"" + command + "\"}\n";
}

namespace {

// Whether the sound server lists an uncorked stream of process `pid`.
bool stream_playing(pid_t pid) {
  const RunResult listed = run({"/usr/bin/pactl", "list", "sink-inputs"}, {}, 10s);
  // The closing quote keeps process 12 from matching 123.
  const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    // The search starts at 1 to pass over the heading that opens the current block. Owner and cork
    // state must be found in the same block, or another program's stream could count.
    const auto next = rest.find("Sink Input #", 1);
    const std::string_view block = rest.substr(0, next);
    if (block.find(owner) != std::string_view::npos && block.find("Corked: no") != std::string_view::npos)
      return true;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return false;
}

}  // namespace

TonePlayer::TonePlayer(const std::string& sink, int hz)
    : child_({"/usr/bin/gst-launch-1.0", "-q", "audiotestsrc", "freq=" + std::to_string(hz), "volume=0.4",
              "!", "audio/x-raw,rate=48000,channels=2", "!", "pulsesink", "device=" + sink}) {
  // Returns once the tone reaches the sink, so whatever records it next hears it from its start.
  bool playing = false;
  test_support::wait_until(
      [&] {
        // An early exit of the player also ends the wait, and `playing` then tells the two
        // outcomes apart.
        playing = stream_playing(child_.pid());
        return playing || child_.wait(0ms).has_value();
      },
      30s);
  if (!playing)
    throw std::runtime_error("the tone on " + sink + " never started playing: " + child_.stderr_text());
}

TonePlayer::~TonePlayer() {
  // Asks the player to stop; if it is still running after the wait, the Child's destructor kills
  // it.
  child_.kill(SIGTERM);
  child_.wait(5s);
}

Wav read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  Wav wav;
  wav.rate = info.samplerate;
  wav.channels = info.channels;
  // Samples are interleaved, so two channels need two values per frame.
  wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_short(file, wav.samples.data(), static_cast<sf_count_t>(wav.samples.size()));
  sf_close(file);
  return wav;
}

// Measures how much of the signal's energy lies at one frequency with the Goertzel recurrence,
// which gives a single spectral bin without a full transform. A pure tone at `hz` comes out near
// 1, other content near 0.
double tone_share(const std::vector<std::int16_t>& samples, int rate, double hz) {
  if (samples.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (auto x : samples) {
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += static_cast<double>(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  // Pure silence would otherwise divide by zero.
  if (energy <= 0) return 0.0;
  // A pure tone of the same length gives 0.5 * N here.
  return power / (energy * static_cast<double>(samples.size()) * 0.5);
}

// Replies with other ids are read and dropped, or kept in `seen`, which also receives the matching
// one. Nothing is returned if the time runs out or the output ends first.
std::optional<nlohmann::json> await_reply(Child& child, std::uint64_t id, std::chrono::milliseconds timeout,
                                          std::vector<nlohmann::json>* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = child.read_line(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    auto json = nlohmann::json::parse(*line);
    if (seen) seen->push_back(json);
    if (json.at("id").get<std::uint64_t>() == id) return json;
  }
  return std::nullopt;
}

}  // namespace capture_test
