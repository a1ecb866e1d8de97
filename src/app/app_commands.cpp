// Bodies of the program's own commands: token, pending usage, start-up metrics, the
// application information and the exit handshake.

#include "app/app_commands.hpp"

#include "app/app_info.hpp"
#include "app/pending_usage.hpp"
#include "app/startup_metrics_commands.hpp"
#include "app/token.hpp"
#include "app/usage_flush.hpp"
#include "commands/answer.hpp"

namespace app::bind {

using commands::answer;
using json = commands::Answer;

// The token is the argument at index 0, handed on as it comes, so any rule about its content has
// to be kept in token::save_token, whose result answer() turns into the outcome.
Outcome save_token(const Context&, const Args& args) {
  return answer(token::save_token(args.text(0)));
}
Outcome load_token(const Context&, const Args&) {
  return answer(token::load_token());
}
Outcome delete_token(const Context&, const Args&) {
  return answer(token::delete_token());
}

// The value is made into an Answer directly, not through answer(), so what app_info returns here
// must stay convertible to that type.
Outcome get_host_os(const Context&, const Args&) {
  return json(app_info::get_host_os());
}
Outcome get_app_info(const Context&, const Args&) {
  return json(app_info::get_app_info());
}

Outcome read_pending_usage(const Context&, const Args&) {
  return answer(pending_usage::read_pending_usage());
}
// The usage text at index 0 is neither parsed nor changed on its way to pending_usage.
Outcome save_pending_usage(const Context&, const Args& args) {
  return answer(pending_usage::save_pending_usage(args.text(0)));
}

Outcome read_startup_metrics(const Context&, const Args&) {
  return answer(startup_metrics_commands::read_startup_metrics());
}
Outcome clear_startup_metrics(const Context&, const Args&) {
  return answer(startup_metrics_commands::clear_startup_metrics());
}
Outcome read_startup_timeline(const Context&, const Args&) {
  return answer(startup_metrics_commands::read_startup_timeline());
}

Outcome confirm_usage_flush(const Context&, const Args&) {
  // Runs before the answer is built, so a caller that gets the null knows this call has already
  // returned; the null itself carries no result.
  usage_flush::confirm_usage_flush();
  return json(nullptr);
}

}  // namespace app::bind
