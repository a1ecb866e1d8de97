/*
 * Turns a restart into a flag and an ordinary exit request.
 */
#include "update/install/relaunch.hpp"

#include "base/console.hpp"
#include "shell/app.hpp"

namespace update {

std::atomic<bool> relaunch_on_exit{false};

void request_relaunch(const shell::AppHandle& app) {
  console::out("🔄 Relaunch requested");
  // Set before the exit request, so the way out finds it.
  relaunch_on_exit.exchange(true);
  app.request_exit(0);
}

}  // namespace update
