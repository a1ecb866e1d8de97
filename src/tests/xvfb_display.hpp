// An X display of a test's own, for tests that must not share the session's display (its
// windows, its geometry). The display number is the first from 100 that no running server
// holds: a lock file whose server is gone is taken over by the new server, one whose server
// runs makes it exit, and the lock file (seen across network namespaces, unlike the abstract
// socket) tells which server won. Stopped with SIGTERM, so the server removes its lock file
// and nothing is left for the next run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/wait_until.hpp"

namespace test_display {

// One X server process on a display number of its own.
class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  virtual ~Server() { stop(); }

  // ":N", or empty when no display could be started.
  const std::string& name() const { return name_; }
  // The server's process (to stop and resume it).
  pid_t pid() const { return pid_; }

 protected:
  Server() = default;

  // Starts `argv(name)` (a server for display `name`, output discarded) on the first free
  // number; a server that does not answer within `ready_limit` is given up.
  void start(const std::function<std::vector<std::string>(const std::string& name)>& argv,
             std::chrono::milliseconds ready_limit) {
    for (int number = 100; number < 200 && pid_ <= 0; ++number) {
      const std::string name = ":" + std::to_string(number);
      std::vector<std::string> args = argv(name);
      std::vector<char*> pointers;
      for (auto& arg : args) pointers.push_back(arg.data());
      pointers.push_back(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
      }
      if (pid < 0) break;
      if (serves(number, pid, ready_limit)) {
        pid_ = pid;
        name_ = name;
      } else {
        end(pid);
      }
    }
  }

  void stop() {
    if (pid_ > 0) end(pid_);
    pid_ = -1;
  }

 private:
  // Whether the server `pid` owns display `number` and answers there; false as soon as it has
  // exited (another server holds the number), or after `limit`.
  static bool serves(int number, pid_t pid, std::chrono::milliseconds limit) {
    const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
    bool exited = false;
    const bool settled = test_support::wait_until(
        [&] {
          exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
          if (exited) return true;
          std::ifstream lock(lock_path);
          std::string owner;
          lock >> owner;
          if (owner != std::to_string(pid)) return false;
          xcb_connection_t* c = xcb_connect((":" + std::to_string(number)).c_str(), nullptr);
          const bool ok = xcb_connection_has_error(c) == 0;
          xcb_disconnect(c);
          return ok;
        },
        limit);
    return settled && !exited;
  }

  // SIGTERM, and SIGKILL for a server still there 10 s later (its stale lock file is taken
  // over by the next server).
  static void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (test_support::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; },
                                 std::chrono::seconds(10)))
      return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t pid_ = -1;
  std::string name_;
};

// Xvfb; `server_args` is what follows the display number (screens, extensions).
class Xvfb : public Server {
 public:
  explicit Xvfb(const std::vector<std::string>& server_args) {
    start(
        [&](const std::string& name) {
          std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-noreset"};
          args.insert(args.end(), server_args.begin(), server_args.end());
          return args;
        },
        std::chrono::seconds(10));
  }
};

}  // namespace test_display
