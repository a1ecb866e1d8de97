// A scripted stand-in for the meeting helper, built in test builds only. The test selects its
// behaviour with FAKE_MEDIA_SCENARIO in the prepared command's environment; FAKE_MEDIA_DELAY_MS
// sets the pause of the scenarios that wait (FAKE_MEDIA_HOLD_UNTIL, for a grandchild that holds
// the output: until a file exists). FAKE_MEDIA_MARK names a file that "stderr_flood" creates
// once its flood is written, and "never_starts" once the supervisor has read its first lines.
// With `--record <dir>` it speaks the line protocol; with any other mode it behaves as a
// one-shot run.
#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/write_all.hpp"
#include "protocol.hpp"

extern char** environ;

namespace {

std::string scenario() {
  const char* s = std::getenv("FAKE_MEDIA_SCENARIO");
  return s ? s : "good";
}

std::chrono::milliseconds delay() {
  const char* s = std::getenv("FAKE_MEDIA_DELAY_MS");
  return std::chrono::milliseconds(s ? std::atoi(s) : 1000);
}

void write_all(int fd, const std::string& bytes) {
  (void)sys::write_all(fd, bytes);
}

void err(const std::string& line) {
  write_all(2, line + "\n");
}

void stage(const std::string& name) {
  err("native_startup_stage " + name);
}

// Creates the file FAKE_MEDIA_MARK names, if any.
void mark() {
  if (const char* path = std::getenv("FAKE_MEDIA_MARK")) std::ofstream{path};
}

// Waits until everything written to standard error so far has been taken out of the pipe.
void await_stderr_taken() {
  int unread = 0;
  while (::ioctl(2, FIONREAD, &unread) == 0 && unread > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::string dump() {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  int own = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  char cwd[4096];
  return nlohmann::json{{"env", env}, {"fds", fds}, {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""}}.dump();
}

// Keeps stdout and stderr open in a process of its own for `delay()`, or, with
// FAKE_MEDIA_HOLD_UNTIL, until the file it names exists (the test has seen what it waited for),
// five minutes at most.
void grandchild() {
  if (::fork() == 0) {
    if (const char* until = std::getenv("FAKE_MEDIA_HOLD_UNTIL")) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      while (::access(until, F_OK) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(delay());
    }
    ::_exit(0);
  }
}

int one_shot() {
  const std::string s = scenario();
  if (s == "dump") {
    write_all(1, dump() + "\n");
    return 0;
  }
  if (s.starts_with("print:")) {
    write_all(1, std::string(std::stoul(s.substr(6)), 'x'));
    return 0;
  }
  if (s.starts_with("print_then_sleep:")) {
    write_all(1, std::string(std::stoul(s.substr(17)), 'x'));
    sleep_forever();
  }
  if (s.starts_with("stderr:")) {
    write_all(2, std::string(std::stoul(s.substr(7)), 'e'));
    return 0;
  }
  if (s == "exit1_stderr") {
    write_all(2, "Meeting media worker: broken archive\xff\n");
    return 1;
  }
  if (s == "exit1_silent") return 1;
  if (s == "killed") ::raise(SIGKILL);
  if (s == "sleep") sleep_forever();
  if (s == "grandchild_stdout") {
    grandchild();
    write_all(1, "{}\n");
    return 0;
  }
  return 2;
}

struct Recorder {
  std::string dir;
  std::uint64_t pts = 0;
  std::uint64_t frames = 4800;

  worker::Response status(std::uint64_t id, const std::string& phase, int packets) {
    worker::Response r;
    r.id = id;
    r.state.phase = phase;
    r.state.captured_frames = frames;
    r.state.levels = {0.25, 0.5};
    for (int i = 0; i < packets; ++i) {
      worker::Audio a;
      a.pts_ns = pts;
      a.pcm.assign(320, static_cast<std::uint8_t>(i));
      pts += 160 * 62500;
      r.audio.push_back(std::move(a));
    }
    frames += 480 * static_cast<std::uint64_t>(packets);
    return r;
  }
  void send(const worker::Response& r) { write_all(1, worker::encode_response(r)); }

  int finish(std::uint64_t id, const std::string& reason) {
    auto r = status(id, "stopped", 1);
    r.state.reason = reason;
    std::ofstream(dir + "/terminal.json") << worker::encode_terminal(r.state);
    std::ofstream(dir + "/tracks.json") << R"({"offsets":[0,null],"relative_drift_ppm":null})";
    send(r);
    return 0;
  }
};

int record(const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);
  const std::string s = scenario();
  // Ends at once without a word on standard error.
  if (s == "silent_kill") ::raise(SIGKILL);
  if (s == "silent_exit3") return 3;
  Recorder rec{dir};
  if (s == "dump") {
    const std::string seen = dump();
    std::ofstream(dir + "/dump.json") << seen;
  }
  stage("worker_started");
  stage("archive_created");
  err("fake helper: opening the microphone");
  if (s == "stderr_flood") {
    for (int i = 0; i < 40; ++i) stage("stage_" + std::to_string(i));
    for (int i = 0; i < 2000; ++i)
      err("fake helper: flooding line " + std::to_string(i) + std::string(90, '.'));
    mark();
  }
  if (s == "never_starts" && std::getenv("FAKE_MEDIA_MARK")) {
    // The supervisor's reader files what one read gave it before it reads again: once a further
    // line has been taken out of the pipe too, the lines above are in its tail.
    await_stderr_taken();
    err("fake helper: waiting for the start");
    await_stderr_taken();
    mark();
  }
  if (s == "never_starts" || s == "stderr_flood") sleep_forever();
  if (s == "grandchild_exit1") {
    grandchild();
    return 1;
  }
  if (s == "garbage") {
    write_all(1, "this is not json\n");
    sleep_forever();
  }
  if (s == "version2") {
    auto line = worker::encode_response(rec.status(0, "recording", 0));
    line.replace(line.find("\"version\":1"), 11, "\"version\":2");
    write_all(1, line);
    sleep_forever();
  }
  if (s == "oversize") {
    write_all(1, std::string(1048576, ' ') + "\n");
    sleep_forever();
  }
  // Closed before the first status line, so the owner's first request already finds it gone.
  const bool closes_stdin = s == "close_stdin_early" || s == "close_stdin_then_stop";
  if (closes_stdin) ::close(0);
  if (s == "line_at_limit") {
    auto line = worker::encode_response(rec.status(0, "recording", 0));
    line.pop_back();
    line += std::string(1048575 - line.size(), ' ') + "\n";
    write_all(1, line);
  } else if (s == "packets501") {
    rec.send(rec.status(0, "recording", 501));
  } else {
    rec.send(rec.status(0, "recording", 0));
  }
  stage("first_frames");
  if (closes_stdin) {
    std::this_thread::sleep_for(delay());
    // Either ends cleanly after all, or just exits (with success, but without saying "stopped").
    if (s == "close_stdin_then_stop") return rec.finish(0, "requested");
    return 0;
  }
  if (s == "exit70" || s == "exit71") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err("native_watchdog_exit code=" + s.substr(4) + " reason=fake elapsed_ms=10000");
    return std::atoi(s.substr(4).c_str());
  }
  if (s == "grandchild") grandchild();
  if (s == "ignore_stop") sleep_forever();

  worker::RequestReader reader(0);
  int polls = 0;
  for (;;) {
    auto next = reader.next();
    if (next.kind == worker::RequestReader::Kind::end) return rec.finish(0, "owner_disconnected");
    if (next.kind == worker::RequestReader::Kind::invalid) return rec.finish(0, "invalid_protocol") + 1;
    if (next.request.command == worker::Command::stop) {
      if (s == "slow_exit") std::this_thread::sleep_for(delay());
      return rec.finish(next.request.id, "requested");
    }
    ++polls;
    if (s == "cut_line_then_exit0" && polls == 1) {
      write_all(1, "{\"id\":1,");
      return 0;
    }
    if ((s == "segv" || s == "segv_mid_line") && polls == 1) {
      if (s == "segv_mid_line") write_all(1, "{\"id\":1,");
      struct rlimit none {};
      ::setrlimit(RLIMIT_CORE, &none);
      err("fake helper: crashing now");
      ::raise(SIGSEGV);
    }
    rec.send(rec.status(next.request.id, "recording", 3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--record") == 0) return record(argv[2]);
  return one_shot();
}
