// Bodies of the keyboard shortcut commands. Listener events go to every window's page
// through the application handle.
#include "shortcuts/shortcut_commands.hpp"

#include "base/logging.hpp"
#include "screen_capture/capture.hpp"
#include "shell/app.hpp"
#include "shortcuts/listeners.hpp"

namespace shortcuts::bind {

using commands::Answer;
using commands::fail;

namespace {

// Builds the callback that the listener code calls for its events. With no application in the
// context, registration still goes through and the events are dropped.
shortcuts::EventSink sink_of(const Context& ctx) {
  if (ctx.app == nullptr) return [](const std::string&, const nlohmann::ordered_json&) {};
  // The handle is copied into the lambda because the listener goes on reporting keys after this
  // command has returned; a reference to ctx could dangle by then.
  return [app = *ctx.app](const std::string& event, const nlohmann::ordered_json& payload) {
    app.emit_serialized(event, shell::page_json(payload));
  };
}

// Carries the listener code's result over to the command's: the accepted shortcut text becomes the
// answer, the rejection text the failure.
Outcome text(std::expected<std::string, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return Answer(std::move(*result));
}

}  // namespace

Outcome register_voice_input_shortcut(const Context& ctx, const Args& args) {
  return text(shortcuts::register_voice_input_shortcut_impl(sink_of(ctx), args.text(0)));
}

Outcome unregister_voice_input_shortcut(const Context&, const Args&) {
  shortcuts::stop_voice_input_listener();
  return Answer(nullptr);
}

Outcome test_global_shortcut(const Context&, const Args&) {
  logging::get("system")->info("[GlobalShortcut] Test command called");
  return Answer("Global shortcut plugin is loaded");
}

Outcome register_screen_capture_shortcut(const Context& ctx, const Args& args) {
  const auto platform = vantrel_platform::current();
  // Checked before the registration, so an unsupported platform starts no listener. The platform's
  // own reason is answered when it has one, the fixed text otherwise.
  if (!platform.supported || !platform.global_shortcut) {
    return fail(platform.reason.value_or("screen_memory_unavailable"));
  }
  return text(shortcuts::register_screen_capture_shortcut_impl(sink_of(ctx), args.text(0)));
}

Outcome unregister_screen_capture_shortcut(const Context&, const Args&) {
  shortcuts::stop_screen_capture_listener();
  return Answer(nullptr);
}

}  // namespace shortcuts::bind
