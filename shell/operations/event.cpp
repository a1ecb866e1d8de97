// Events that pages send: to every window or to one. They reach only the pages that may
// listen in their window (the same rule as the program's own events).
#include <algorithm>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "shell/try.hpp"

namespace shell::detail {
namespace {

std::expected<std::string, std::string> event_name(const OpArgs& args) {
  std::string event = TRY(args.text("event"));
  const bool valid = !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '_' || c == ':' || c == '/';
  });
  if (!valid)
    return std::unexpected(std::string("invalid args: `event` may hold only letters, digits and - _ : /"));
  return event;
}

Json payload_of(const OpArgs& args) {
  const Json* payload = args.raw("payload");
  return payload ? *payload : Json(nullptr);
}

OpResult emit(OpCall& call) {
  const std::string event = TRY(event_name(call.args));
  call.core.handle().emit(event, payload_of(call.args));
  return done();
}

OpResult emit_to(OpCall& call) {
  const std::string label = TRY(call.args.text("label"));
  const std::string event = TRY(event_name(call.args));
  if (call.core.find(label) == nullptr) return std::unexpected(fmt::format("window {} not found", label));
  call.core.handle().emit_to(label, event, payload_of(call.args));
  return done();
}

constexpr Operation OPERATIONS[] = {{"event|emit", emit}, {"event|emit_to", emit_to}};

}  // namespace

std::span<const Operation> event_operations() {
  return OPERATIONS;
}

}  // namespace shell::detail
