// Events that pages send: to every window or to one. They reach only the pages that may
// listen in their window (the same rule as the program's own events).
#include <optional>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "shell/page_limits.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace event_ops {
namespace {

// A page's event, whole arguments and all, is at most this long: it is copied to every window
// that may hear it.
constexpr std::size_t MAX_EVENT_ARGS_BYTES = 16u << 20;

std::expected<std::string, std::string> event_name(const OpArgs& args) {
  if (const Json* v = args.raw("event");
      v != nullptr && v->is_string() && !is_valid_event_name(v->get_ref<const std::string&>()))
    return std::unexpected(
        fmt::format("invalid args: `event` may hold only letters, digits and - _ : /, at most {} of them",
                    MAX_EVENT_NAME_BYTES));
  return args.text("event", MAX_EVENT_NAME_BYTES);
}

// The payload is written as text, and sealed when large, off the main thread; the event then
// goes out from the main thread in the order events were emitted.
OpResult send(OpCall& call, std::optional<std::string> label) {
  if (call.args_size > MAX_EVENT_ARGS_BYTES)
    return std::unexpected(
        fmt::format("invalid args: an event's arguments may hold at most {} bytes", MAX_EVENT_ARGS_BYTES));
  const std::string event = TRY(event_name(call.args));
  return answer_aside(
      call,
      [app = call.core.handle(), held = call.held_args, event, label]() -> AsideResult {
        const Json* payload = OpArgs(*held).raw("payload");
        std::string text = dump(payload ? *payload : Json(nullptr));
        if (label) {
          app.emit_to_serialized(*label, event, std::move(text));
        } else {
          app.emit_serialized(event, std::move(text));
        }
        return dump(nullptr);
      },
      call.core.page_events.get());
}

OpResult emit(OpCall& call) {
  return send(call, std::nullopt);
}

OpResult emit_to(OpCall& call) {
  const std::string label = TRY(call.args.text("label", MAX_LABEL_BYTES));
  if (call.core.find(label) == nullptr)
    return std::unexpected(fmt::format("window {} not found", shown(label)));
  return send(call, label);
}

constexpr Operation OPERATIONS[] = {{"event|emit", emit}, {"event|emit_to", emit_to}};

}  // namespace
}  // namespace event_ops

std::span<const Operation> event_operations() {
  return event_ops::OPERATIONS;
}

}  // namespace shell::detail
