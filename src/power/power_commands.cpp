// Bodies of the page commands `set_prevent_sleep` and `get_power_status`.
#include <optional>
#include <string>

#include "power/power_commands.hpp"
#include "power/power.hpp"
#include "shell/app.hpp"

namespace power::bind {

using commands::Answer;
using commands::fail;

Outcome get_power_status(const Context&, const Args&) {
  return power::get_power_status();
}

// Argument 0 is the wanted state, argument 1 the optional tray label; an error from the power
// layer becomes the command's failure text.
Outcome set_prevent_sleep(const Context& ctx, const Args& args) {
  std::optional<std::string> label;
  if (auto given = args.opt_text(1)) label = std::string(*given);
  // Used when the context carries no app, because the call below needs a reference.
  static const shell::AppHandle NO_APP;
  auto state = power::set_prevent_sleep(ctx.app ? *ctx.app : NO_APP, args.boolean(0), label);
  if (!state) return fail(std::move(state.error()));
  return Answer(*state);
}

}  // namespace power::bind
