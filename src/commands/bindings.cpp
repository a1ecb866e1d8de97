// Bodies of the program's own commands: token, pending usage, start-up metrics, the
// application information, the exit handshake and the local web server's status.

#include "commands/bindings.hpp"

#include <optional>
#include <type_traits>

#include "app/app_info.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"
#include "app/pending_usage.hpp"
#include "app/startup_metrics_commands.hpp"
#include "app/token.hpp"
#include "app/usage_flush.hpp"

namespace commands::bind {
namespace {

using json = Answer;

// An operation's outcome as the page's answer: a value as JSON (none: null), an error text as
// the rejection string.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The branch is chosen at compile time, because a void result has no value to dereference. An
// optional has two levels to test: an error becomes a rejection, a success holding nothing becomes
// null, and a held empty string stays "".
template <class T>
Outcome answer(std::expected<T, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json(nullptr);
  } else if constexpr (is_optional<T>::value) {
    if (!*result) return json(nullptr);
    return json(std::move(**result));
  } else {
    return json(std::move(*result));
  }
}

}  // namespace

Outcome save_token(const Context&, const Args& args) {
  // Index 0 is the command's first argument in the table, which must be declared there as a text:
  // the accessor relies on the check made during decoding.
  return answer(token::save_token(args.text(0)));
}
Outcome load_token(const Context&, const Args&) {
  return answer(token::load_token());
}
Outcome delete_token(const Context&, const Args&) {
  return answer(token::delete_token());
}

// This and get_app_info return plain values with no error to pass on, so they skip `answer`.
Outcome get_host_os(const Context&, const Args&) {
  return json(app_info::get_host_os());
}
Outcome get_app_info(const Context&, const Args&) {
  return json(app_info::get_app_info());
}

Outcome read_pending_usage(const Context&, const Args&) {
  return answer(pending_usage::read_pending_usage());
}
Outcome save_pending_usage(const Context&, const Args& args) {
  // The text is a view into the call's arguments, valid while those are.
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
  // Yields no result to report, so the page gets null once the call returns.
  usage_flush::confirm_usage_flush();
  return json(nullptr);
}
Outcome get_server_status(const Context&, const Args&) {
  // The status is turned into JSON by the node module itself and has no failure path here.
  return node::to_json(node::get_server_status());
}
Outcome restart_server(const Context&, const Args&) {
  return answer(node::restart_server());
}

// Reads no arguments and changes nothing, so the page can call it at any time and gets null.
Outcome cancel_screen_capture(const Context&, const Args&) {
  return json(nullptr);
}

}  // namespace commands::bind
