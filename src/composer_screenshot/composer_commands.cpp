// Body of the composer screenshot command: the windows through the application handle.
#include "composer_screenshot/composer_commands.hpp"

#include "composer_screenshot/composer_screenshot.hpp"
#include "shell/app.hpp"

namespace composer_screenshot::bind {

using commands::Answer;
using commands::bytes_json;
using commands::fail;

// Turns the three results of a capture into an answer: an error text rejects the call, a capture
// without an image (cancelled, or another one still running) resolves to null, and image bytes
// resolve to an array of numbers.
Outcome capture_composer_screenshot(const Context& ctx, const Args& args) {
  // Stands in when the Context has no handle, so WindowShell::of has an object to copy.
  static const shell::AppHandle none;
  const auto windows = composer_screenshot::WindowShell::of(ctx.app != nullptr ? *ctx.app : none);
  auto shot = composer_screenshot::capture_composer_screenshot(windows, args.boolean(0));
  if (!shot) return fail(std::move(shot.error()));
  if (!*shot) return Answer(nullptr);
  return bytes_json(**shot);
}

}  // namespace composer_screenshot::bind
