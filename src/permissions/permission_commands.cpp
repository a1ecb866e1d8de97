// Bodies of the permission commands: decoded arguments in, the permission module's answer out.
#include "permissions/permission_commands.hpp"

#include "permissions/permissions.hpp"
#include "shell/app.hpp"

namespace permissions::bind {

using commands::Answer;
using commands::fail;

namespace {

// A false result is still a successful answer; only an error text becomes a failure.
Outcome boolean(std::expected<bool, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return Answer(*result);
}

// Without an app in the context, callers get one shared empty handle. It is static, so the
// returned reference stays valid.
const shell::AppHandle& app_of(const Context& ctx) {
  static const shell::AppHandle none;
  return ctx.app != nullptr ? *ctx.app : none;
}

}  // namespace

// The answer starts as an array, so an empty result is sent as an empty list. The optional name
// list is passed on as it came.
Outcome check_system_permissions(const Context&, const Args& args) {
  auto entries = permissions::check_system_permissions(args.opt_text_list(0));
  if (!entries) return fail(std::move(entries.error()));
  Answer out = Answer::array();
  for (const auto& entry : *entries) out.push_back(permissions::to_json(entry));
  return out;
}

Outcome request_folder_access(const Context&, const Args& args) {
  return boolean(permissions::request_folder_access(args.text(0)));
}

// Only the app handle is taken from the context; the page's arguments are ignored.
Outcome request_microphone_access(const Context& ctx, const Args&) {
  return boolean(permissions::request_microphone_access(app_of(ctx)));
}

Outcome request_system_audio_access(const Context& ctx, const Args&) {
  return boolean(permissions::request_system_audio_access(app_of(ctx)));
}

Outcome request_notification_access(const Context& ctx, const Args&) {
  return boolean(permissions::request_notification_access(app_of(ctx)));
}

// Needs neither the context nor arguments, as with screen recording below.
Outcome request_accessibility_access(const Context&, const Args&) {
  return boolean(permissions::request_accessibility_access());
}

Outcome request_screen_recording_access(const Context&, const Args&) {
  return boolean(permissions::request_screen_recording_access());
}

// Success has no value to report, so the page gets null; a failure carries the module's error
// text.
Outcome reset_tcc_permission(const Context&, const Args& args) {
  if (auto reset = permissions::reset_tcc_permission(args.text(0)); !reset)
    return fail(std::move(reset.error()));
  return Answer(nullptr);
}

// Argument 0 is handed on unchecked here, so judging it is left to the permission module.
Outcome open_system_settings(const Context&, const Args& args) {
  if (auto opened = permissions::open_system_settings(args.text(0)); !opened)
    return fail(std::move(opened.error()));
  return Answer(nullptr);
}

}  // namespace permissions::bind
