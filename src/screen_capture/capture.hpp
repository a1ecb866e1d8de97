// Screen capture for the pages: the focused window (else the topmost window that is not
// minimised, else the primary monitor) as PNG bytes, and the capture platform record that
// tells the pages and the start-up code what capture and global shortcuts can do here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel_platform {

struct CapturePlatformInfo {
  std::string backend;  // "x11", or "wayland" on a Wayland session without X11
  bool supported = false;
  bool global_shortcut = false;
  bool macos_permissions = false;
  std::optional<std::string> reason;  // why capture is not supported
};

// Built from the session's environment, so it does not change during a run.
CapturePlatformInfo current();

// {"backend","supported","globalShortcut","macosPermissions","reason"} in that order.
nlohmann::ordered_json to_json(const CapturePlatformInfo& info);

}  // namespace vantrel_platform

namespace screen_capture {

// Blocking: lists windows and monitors and reads pixels from the X server. PNG bytes, or one
// of the capture's error texts.
std::expected<std::vector<std::uint8_t>, std::string> capture_screen_impl();

// What the window image must exceed (in its larger side) to be taken as the window itself
// rather than an icon placeholder.
inline constexpr std::uint32_t PLACEHOLDER_MAX_SIDE = 256;

}  // namespace screen_capture
