// An Xvfb display of a test's own, for tests that must not share the session's display (its
// windows, its geometry). The display number is the first from 100 that no running server
// holds: a lock file whose server is gone is taken over by Xvfb, one whose server runs makes it
// exit, and the lock file (seen across network namespaces, unlike the abstract socket) tells
// which server won. Stopped with SIGTERM, so Xvfb removes its lock file and nothing is left
// for the next run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace test_display {

class Xvfb {
 public:
  // `server_args`: what follows the display number (screens, extensions).
  explicit Xvfb(const std::vector<std::string>& server_args) {
    for (int number = 100; number < 200 && pid_ <= 0; ++number) {
      const std::string name = ":" + std::to_string(number);
      std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-noreset"};
      args.insert(args.end(), server_args.begin(), server_args.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
      }
      if (pid < 0) break;
      if (serves(number, pid)) {
        pid_ = pid;
        name_ = name;
      } else {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or empty when no display could be started.
  const std::string& name() const { return name_; }
  // The server's process (to stop and resume it).
  pid_t pid() const { return pid_; }

 private:
  // Whether the server `pid` owns display `number` and answers there; false as soon as it has
  // exited (another server holds the number), or after 10 s.
  static bool serves(int number, pid_t pid) {
    const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::ifstream lock(lock_path);
      std::string owner;
      lock >> owner;
      if (owner == std::to_string(pid)) {
        xcb_connection_t* c = xcb_connect((":" + std::to_string(number)).c_str(), nullptr);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        if (ok) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace test_display
