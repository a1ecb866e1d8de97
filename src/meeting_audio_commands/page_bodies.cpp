/*
 * Maps each page call onto one recording function: arguments are read by position, the function
 * runs, and its result becomes an Outcome. Start, stop and poll turn an AudioError into an error
 * object through reject, while the other four pass their text errors through text_outcome. Only
 * start and stop run inside with_error_object, which also turns exceptions into error objects. The
 * bodies keep no recording state of their own.
 */
#include "meeting_audio_commands/page_bodies.hpp"

#include <fmt/format.h>

#include "base/panic_guard.hpp"
#include "meeting_audio_commands/asset_commands.hpp"
#include "meeting_audio_commands/recording_commands.hpp"
#include "shell/app.hpp"

namespace meeting_audio_commands::bind {

namespace {

using commands::Answer;
using commands::Outcome;
using meeting_audio::AudioError;

// A handle that resolves nothing, for calls made without an application (unit tests).
const shell::AppHandle& app_of(const commands::Context& ctx) {
  // Static because a reference is returned: the handle has to outlive the call.
  static const shell::AppHandle NONE;
  return ctx.app != nullptr ? *ctx.app : NONE;
}

Outcome reject(const AudioError& error) {
  return std::unexpected(Answer(error.to_value()));
}

// Runs a body whose failures are error objects; a fault inside it becomes the internal one.
template <class F>
Outcome with_error_object(const commands::Context& ctx, F&& body) {
  // Arguments are read inside `body`, so an exception from reading them is caught here too.
  try {
    return body();
  } catch (...) {
    return reject(AudioError::internal(fmt::format("{} task failed: {}", ctx.command,
                                                   panic_guard::panic_message(std::current_exception()))));
  }
}

// Takes the result by value so that the error or the record can be moved out. The void case needs
// its own compile-time branch, as there is no value to wrap; the page then gets null.
template <class T>
Outcome text_outcome(std::expected<T, std::string> result) {
  if (!result) return commands::fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Answer(nullptr);
  } else {
    return Answer(std::move(*result));
  }
}

}  // namespace

Outcome start_native_meeting_recording(const commands::Context& ctx, const commands::Args& args) {
  return with_error_object(ctx, [&]() -> Outcome {
    // The fourth argument is passed by address, so `args` has to stay alive while the request is
    // in use.
    const StartRequest request{args.text(0), args.text(1), args.boolean(2), &args.any(3)};
    if (auto started = start_recording(app_of(ctx), request); !started) return reject(started.error());
    return Answer(nullptr);
  });
}

Outcome stop_native_meeting_recording(const commands::Context& ctx, const commands::Args& args) {
  return with_error_object(ctx, [&]() -> Outcome {
    auto stopped = stop_recording(args.text(0));
    if (!stopped) return reject(stopped.error());
    return std::move(*stopped);
  });
}

Outcome poll_native_meeting_recording(const commands::Context&, const commands::Args& args) {
  auto polled = poll_recording(args.text(0));
  if (!polled) return reject(polled.error());
  return std::move(*polled);
}

Outcome finalize_native_meeting_recording(const commands::Context& ctx, const commands::Args& args) {
  // Blocks while the helper exports or validates, for which the budget is 1800 s.
  return text_outcome(finalize_recording(app_of(ctx), args.text(0), args.text(1)));
}

Outcome discard_native_meeting_recording(const commands::Context& ctx, const commands::Args& args) {
  // Answers null also when there is no archive folder, in which case no helper is started.
  return text_outcome(discard_recording(app_of(ctx), args.text(0), args.text(1)));
}

Outcome list_native_meeting_recordings(const commands::Context& ctx, const commands::Args& args) {
  // The second argument names the page's own live recording. When it is absent, a session still
  // held for a pending entry is stopped, even a live one.
  return text_outcome(list_recordings(app_of(ctx), args.text(0), args.opt_text(1)));
}

Outcome acknowledge_native_meeting_recording(const commands::Context&, const commands::Args& args) {
  // Needs no application handle, because acknowledging starts no helper.
  return text_outcome(acknowledge_recording(args.text(0), args.text(1)));
}

}  // namespace meeting_audio_commands::bind
