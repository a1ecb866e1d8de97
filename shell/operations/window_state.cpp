// The window-state file for pages: its name, restoring a window's saved state, saving now.
#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "shell/page_limits.hpp"
#include "shell/plugins.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace window_state_ops {
namespace {

OpResult filename(OpCall&) {
  return value(plugins::window_state_file_name());
}

// Without a label the calling window is restored; a page may also name another one. A malformed
// label is answered as a window not found, before the plug-in is asked.
OpResult restore(OpCall& call) {
  const auto label = TRY(call.args.opt_text("label", MAX_LABEL_BYTES));
  if (label && !is_valid_label(*label))
    return std::unexpected(fmt::format("window {} not found", shown(*label)));
  TRY(plugins::window_state_restore(call.core.handle(), label.value_or(call.window.config.label)));
  return done();
}

// Takes no label, as only the program's handle is passed on. A failed save becomes the call's
// error through TRY.
OpResult save(OpCall& call) {
  TRY(plugins::window_state_save(call.core.handle()));
  return done();
}

constexpr Operation OPERATIONS[] = {
    {"window_state|filename", filename},
    {"window_state|restore", restore},
    {"window_state|save", save},
};

}  // namespace
}  // namespace window_state_ops

std::span<const Operation> window_state_operations() {
  return window_state_ops::OPERATIONS;
}

}  // namespace shell::detail
