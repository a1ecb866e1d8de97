#pragma once
// Hand-made archives for the archive tests: fragments written byte by byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace fixture {

namespace fs = std::filesystem;

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string le16(std::uint16_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

// A 44-byte canonical header with the given sizes and sample rate.
inline std::string header(std::uint32_t riff, std::uint32_t data, std::uint32_t rate = 48000) {
  return "RIFF" + le32(riff) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) + le32(rate * 2) +
         le16(2) + le16(16) + "data" + le32(data);
}

inline std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string s;
  for (auto v : samples) s += le16(static_cast<std::uint16_t>(v));
  return s;
}

// A finished fragment: real sizes, optionally a LIST chunk after the audio as the muxer
// leaves it.
inline std::string finished(const std::vector<std::int16_t>& samples, bool list_chunk = false) {
  std::string data = pcm(samples);
  std::string tail;
  if (list_chunk) tail = "LIST" + le32(12) + "INFOISFT" + le32(0);
  return header(static_cast<std::uint32_t>(36 + data.size() + tail.size()),
                static_cast<std::uint32_t>(data.size())) +
         data + tail;
}

// An unfinished fragment as the muxer writes it: provisional sizes.
inline std::string provisional(const std::vector<std::int16_t>& samples) {
  return header(0x7FFF0024, 0x7FFF0000) + pcm(samples);
}

inline void write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::int16_t> samples_of_wav(const std::string& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

inline std::vector<std::int16_t> noise(std::size_t n, unsigned seed, int amplitude = 20000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<std::int16_t> out(n);
  for (auto& v : out) v = static_cast<std::int16_t>(d(rng));
  return out;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(from + static_cast<int>(i));
  return out;
}

// A folder `name` in `base` (mode 0700) with `tracks_json` as its tracks.json, if not empty.
inline fs::path make_archive(const fs::path& base, const std::string& name, const std::string& tracks_json) {
  fs::path root = base / name;
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  if (!tracks_json.empty()) write(root / "tracks.json", tracks_json);
  return root;
}

using test_support::TempDir;

// Runs a program, returns exit status (or 128 + signal) with its output.
struct Run {
  int status = -1;
  bool signaled = false;
  bool timed_out = false;  // killed after the time limit
  std::string out, err;
};

// How the program is run. Standard output and error are collected unless closed; standard
// output may instead go to a file opened write-only (/dev/full: every write fails).
struct RunOptions {
  bool close_stdout = false;
  bool close_stderr = false;
  std::string stdout_file;
  std::chrono::seconds limit{60};
};

inline Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               const RunOptions& options = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  sys::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  sys::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    if (!options.stdout_file.empty()) {
      int file = ::open(options.stdout_file.c_str(), O_WRONLY);
      if (file < 0 || ::dup2(file, 1) < 0) ::_exit(126);
    }
    // A stream the program is to find closed: owned for a moment, which closes it.
    if (options.close_stdout) sys::UniqueFd(STDOUT_FILENO).reset();
    if (options.close_stderr) sys::UniqueFd(STDERR_FILENO).reset();
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  out_write.reset();
  err_write.reset();
  Run r;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  auto left_ms = [&] {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  // Both streams at once, so a child that fills one pipe never waits on the other.
  sys::UniqueFd* ends[2] = {&out_read, &err_read};
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && left_ms() > 0) {
    if (::poll(fds, 2, left_ms()) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (left_ms() == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.status = 128 + WTERMSIG(status);
  } else {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace fixture
