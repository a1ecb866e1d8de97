// Application information for pages.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "shell/internal/operation.hpp"
#include "common/try.hpp"

namespace shell::detail {
namespace app_ops {
namespace {

OpResult name(OpCall& call) {
  return value(call.core.context.identity.product_name);
}
OpResult version(OpCall& call) {
  return value(call.core.context.identity.version);
}
OpResult identifier(OpCall& call) {
  return value(call.core.context.identity.identifier);
}
// Run from an install folder ("<prefix>/bin" beside "<prefix>/share/<identifier>") or from a
// build tree.
OpResult bundle_type(OpCall& call) {
  const std::string share = exe_dir() + "/../share/" + call.core.context.identity.identifier;
  return value(g_file_test(share.c_str(), G_FILE_TEST_IS_DIR) ? "linux-install" : "build");
}
OpResult shell_version(OpCall&) {
  return value(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version()));
}
OpResult supports_multiple_windows(OpCall&) {
  return value(true);
}
// Linux desktops send no application-level events (there is no back button); the listener is
// accepted and never called.
OpResult register_listener(OpCall& call) {
  TRY(call.args.text("event", MAX_EVENT_NAME_BYTES));
  return done();
}

constexpr Operation OPERATIONS[] = {
    {"app|name", name},
    {"app|version", version},
    {"app|identifier", identifier},
    {"app|bundle_type", bundle_type},
    {"app|shell_version", shell_version},
    {"app|supports_multiple_windows", supports_multiple_windows},
    {"app|register_listener", register_listener},
};

}  // namespace
}  // namespace app_ops

std::span<const Operation> app_operations() {
  return app_ops::OPERATIONS;
}

}  // namespace shell::detail
