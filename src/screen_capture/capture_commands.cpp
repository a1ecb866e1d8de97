// Bodies of the screen capture commands.
#include "screen_capture/capture_commands.hpp"

#include "screen_capture/capture.hpp"
#include "shell/app.hpp"

namespace screen_capture::bind {

using commands::Answer;
using commands::bytes_json;
using commands::fail;

Outcome capture_screen(const Context&, const Args&) {
  const auto platform = vantrel_platform::current();
  // Answers before any capture is tried, so an unsupported session gets the platform's own reason;
  // the fixed text covers a record that carries none.
  if (!platform.supported) return fail(platform.reason.value_or("screen_memory_unavailable"));
  auto png = screen_capture::capture_screen_impl();
  if (!png) return fail(std::move(png.error()));
  return bytes_json(*png);
}

Outcome screen_capture_capabilities(const Context&, const Args&) {
  // The record goes out even where capture is unsupported, so a page can read the reason without
  // provoking an error.
  return vantrel_platform::to_json(vantrel_platform::current());
}

Outcome cancel_screen_capture(const Context&, const Args&) {
  return Answer(nullptr);
}

}  // namespace screen_capture::bind
