// The built-in application context: identity, windows, content-security policy and the
// access-control grants of every window. Plain data that `main` hands to the window shell.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/server_origin.hpp"
#include "shell/context.hpp"

namespace app_context {

// The local web server's origin, the only one granted any command.
inline constexpr std::string_view APP_ORIGIN = server_origin::APP_ORIGIN;

// Page commands granted to the main window (the whole command table).
std::span<const std::string_view> main_window_commands();
// Page commands granted to the meeting recording overlay in addition.
std::span<const std::string_view> overlay_commands();

// Builds the context value (identity, the windows "main" and "meeting-recording-overlay",
// the content-security policy and the four capabilities).
std::expected<shell::Context, std::string> build();

#ifdef TOVRANE_TEST_BUILD
// A command that exists only in test builds, granted to the main window, answered by `main`
// with its arguments.
inline constexpr std::string_view TEST_ECHO_COMMAND = "__test_echo";
#endif

}  // namespace app_context
