/*
 * Builds the fixed description of the application that the shell starts from: its identity, two
 * window configurations, the content policy and the capabilities. A capability ties window labels
 * to page origins and to the commands granted there, so labels and command names are plain strings
 * that must be spelled the same wherever they occur. The command lists are compile-time constants;
 * `build` copies them into owned strings, while the two accessor functions hand out views of the
 * same constants. Nothing here reads outside state, so no order of calls is needed.
 */
#include "app_context.hpp"

#include <array>

namespace app_context {

namespace {

// The size is part of the type. Adding a name without raising 72 does not compile, but removing
// one without lowering it does: the array then ends in an empty name, which `build` would copy
// into the main window's grant.
constexpr std::array<std::string_view, 72> MAIN_COMMANDS = {
    "save_token", "load_token", "delete_token", "get_host_os", "get_app_info",
    "read_pending_usage", "save_pending_usage", "confirm_usage_flush", "read_startup_metrics",
    "clear_startup_metrics", "read_startup_timeline", "get_server_status", "restart_server",
    "check_system_permissions", "request_folder_access", "request_microphone_access",
    "request_system_audio_access", "request_notification_access", "request_accessibility_access",
    "request_screen_recording_access", "reset_tcc_permission", "open_system_settings",
    "register_voice_input_shortcut", "unregister_voice_input_shortcut", "test_global_shortcut",
    "register_screen_capture_shortcut", "unregister_screen_capture_shortcut", "capture_screen",
    "cancel_screen_capture", "screen_capture_capabilities", "capture_composer_screenshot",
    "mkdir_custom", "home_dir_custom", "open_path_custom", "open_url_custom", "read_file_custom",
    "file_stat_custom", "file_exists_custom", "remove_file_custom", "read_text_file_custom",
    "write_text_file_custom", "copy_file_to_clipboard", "reveal_item_in_dir_custom",
    "pick_folder_dialog", "get_data_directory", "get_memory_directory", "get_storage_directory",
    "get_bundled_skills_dir", "get_power_status", "set_prevent_sleep",
    "get_meeting_call_detection_snapshot", "print_pdf_from_url", "send_notification",
    "list_workspace_artifacts", "detect_telegram_desktop", "check_custom_telegram_path",
    "start_native_meeting_recording", "stop_native_meeting_recording",
    "poll_native_meeting_recording", "finalize_native_meeting_recording",
    "discard_native_meeting_recording", "list_native_meeting_recordings",
    "acknowledge_native_meeting_recording", "check_for_update", "start_update_download",
    "poll_update_download_progress", "abort_update_download", "finish_update_download",
    "consume_relaunch_error", "restart_for_update", "restart_app", "relaunch_app",
};

// The overlay's whole grant. A command the overlay needs has to be added here even when the main
// window already has it, because the lists are independent.
constexpr std::array<std::string_view, 1> OVERLAY_COMMANDS = {"get_host_os"};

// Policy for the application's own local content; the local web server's pages bring their own.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self' http://127.0.0.1:3415 http://localhost:3415; "
    "connect-src 'self' http://127.0.0.1:3415 http://localhost:3415 ws://127.0.0.1:3415 "
    "ws://localhost:3415 https:; "
    "img-src 'self' data: blob: http://127.0.0.1:3415 http://localhost:3415 https:; "
    "style-src 'self' 'unsafe-inline' http://127.0.0.1:3415 http://localhost:3415; "
    "script-src 'self' http://127.0.0.1:3415 http://localhost:3415; "
    "font-src 'self' data: http://127.0.0.1:3415 http://localhost:3415";

// Makes owned copies, so the context does not depend on the views it was filled from.
std::vector<std::string> to_strings(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

// The span refers to a constant with static storage, so callers may keep it. It leaves out the
// echo command that `build` adds in test builds.
std::span<const std::string_view> main_window_commands() { return MAIN_COMMANDS; }
std::span<const std::string_view> overlay_commands() { return OVERLAY_COMMANDS; }

std::expected<shell::Context, std::string> build() {
  shell::Context context;
  context.identity = {"Tovrane", "0.6.17", "com.tovrane.app",
                      "Tovrane AI Assistant - Your Personal Productivity Tool"};

  // The label is what "main-capability" below names; changing one without the other would separate
  // the window from its commands.
  shell::WindowConfig main;
  main.label = "main";
  main.title = "Tovrane";
  main.url = "about:blank";
  main.width = 1280;
  main.height = 800;
  main.min_width = 768;
  main.min_height = 600;
  main.hidden_title = true;
  main.create = false;  // built by shell_bridge::create_main_window

  // Starts hidden, so something else has to show it. Its label must stay equal to the one in
  // "overlay-capability".
  shell::WindowConfig overlay;
  overlay.label = "meeting-recording-overlay";
  overlay.title = "Tovrane";
  overlay.url = "about:blank";
  overlay.width = 540;
  overlay.height = 150;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.visible = false;

  // The configurations are copied here; later changes to `main` or `overlay` would not reach the
  // context.
  context.windows = {main, overlay};
  context.content_security_policy = std::string(CONTENT_SECURITY_POLICY);

  // All four capabilities share these two origins.
  const std::vector<std::string> origins = {std::string(APP_ORIGIN), std::string(APP_ORIGIN_LOCALHOST)};
  // Left non-const so that a test build can append to it before it is moved into the main
  // capability.
  auto main_commands = to_strings(MAIN_COMMANDS);
#ifdef TOVRANE_TEST_BUILD
  main_commands.emplace_back(TEST_ECHO_COMMAND);
#endif
  // The shell's own operations that pages reach are page-side (events); the debug windows get
  // no program command.
  context.capabilities = {
      {"main-capability", {"main"}, origins, std::move(main_commands)},
      {"overlay-capability", {"meeting-recording-overlay"}, origins, to_strings(OVERLAY_COMMANDS)},
      {"agent-debug-capability", {"agent-debug"}, origins, {}},
      {"connector-events-capability", {"connector-events"}, origins, {}},
  };
  return context;
}

}  // namespace app_context
