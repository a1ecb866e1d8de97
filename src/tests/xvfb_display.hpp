// An X display of a test's own, for tests that must not share the session's display (its
// windows, its geometry). The display number is the first from 100 that no running server
// holds: a lock file whose server is gone is taken over by the new server, one whose server
// runs makes it exit, and the lock file (seen across network namespaces, unlike the abstract
// socket) tells which server won. Stopped with SIGTERM, so the server removes its lock file
// and nothing is left for the next run.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"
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
  pid_t pid() const { return server_.pid(); }

 protected:
  Server() = default;

  // Starts `argv(name)` (a server for display `name`, output discarded) on the first free
  // number; a server that does not answer within `ready_limit` is given up.
  void start(const std::function<std::vector<std::string>(const std::string& name)>& argv,
             std::chrono::milliseconds ready_limit) {
    for (int number = 100; number < 200 && server_.pid() <= 0; ++number) {
      const std::string name = ":" + std::to_string(number);
      std::vector<std::string> args = argv(name);
      process::SpawnOptions options;
      options.program = args.front();
      options.args.assign(args.begin() + 1, args.end());
      options.in = process::Stdio::inherit;
      options.out = process::Stdio::null;
      options.err = process::Stdio::null;
      auto started = process::spawn(options);
      if (!started) break;
      if (serves(number, *started, ready_limit)) {
        server_ = std::move(*started);
        name_ = name;
      } else {
        end(*started);
      }
    }
  }

  void stop() {
    if (server_.pid() > 0) end(server_);
    server_ = process::Child();
  }

 private:
  // Whether `server` owns display `number` and answers there; false as soon as it has exited
  // (another server holds the number), or after `limit`.
  static bool serves(int number, process::Child& server, std::chrono::milliseconds limit) {
    const std::string lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
    bool exited = false;
    const bool settled = test_support::wait_until(
        [&] {
          const auto status = server.try_wait();
          exited = !status || *status;
          if (exited) return true;
          std::ifstream lock(lock_path);
          std::string owner;
          lock >> owner;
          if (owner != std::to_string(server.pid())) return false;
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
  static void end(process::Child& server) { (void)server.end({.term_grace = std::chrono::seconds(10)}); }

  process::Child server_;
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
