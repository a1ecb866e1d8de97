#pragma once
// Hand-made archives for the archive tests: fragments written byte by byte.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  return "RIFF" + le32(riff) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
         le32(rate * 2) + le16(2) + le16(16) + "data" + le32(data);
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

// A fresh folder under the system temporary location, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "mm-archive-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program, returns exit status (or 128 + signal) with its output.
struct Run {
  int status = -1;
  bool signaled = false;
  std::string out, err;
};

inline Run run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
               bool close_stderr = false) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (close_stderr) ::close(2);
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Run r;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(out_pipe[0], r.out);
  drain(err_pipe[0], r.err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.status = 128 + WTERMSIG(status);
  } else {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace fixture
