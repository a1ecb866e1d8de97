// Bodies of the updater's install and relaunch commands as the command table calls them.
#include <optional>

#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "update/install/finish.hpp"
#include "update/install/relaunch.hpp"
#include "update/install/relaunch_error.hpp"
#include "update/update_commands.hpp"

namespace update::bind {

using commands::Answer;
using commands::fail;

Outcome finish_update_download(const Context&, const Args&) {
  auto result = update::finish_update_download_impl();
  if (!result) return fail(std::move(result.error()));
  return update::to_json(*result);
}

Outcome consume_relaunch_error(const Context&, const Args&) {
  auto record = panic_guard::catch_unwind_guarded_str("consume_relaunch_error",
                                                      [] { return update::consume_relaunch_error(); });
  if (!record) return fail(std::move(record.error()));
  if (!*record) return Answer(nullptr);
  return update::to_json(**record);
}

// The three restart commands do the same thing.
Outcome request_relaunch(const Context& context, const Args&) {
  if (context.app != nullptr) update::request_relaunch(*context.app);
  return Answer(nullptr);
}

}  // namespace update::bind
