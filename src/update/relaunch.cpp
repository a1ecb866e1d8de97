/*
 * Sets the relaunch flag before requesting the exit, so the shutdown path finds it already set.
 */
#include "update/relaunch.hpp"

#include "app/lifecycle.hpp"
#include "base/console.hpp"
#include "shell/app.hpp"

namespace update {

void request_relaunch(const shell::AppHandle& app) {
  console::out("🔄 Relaunch requested");
  lifecycle::relaunch_on_exit.exchange(true);
  app.request_exit(0);
}

}  // namespace update
