// The table of the 72 page commands. Adding a command is one row here and one body in its
// module (bound in bindings.hpp); a row without a body answers "Command {} not found".

#include "commands/table.hpp"

#include <cstring>

#include "commands/bindings.hpp"

namespace commands {
namespace {

using enum Mode;
using enum ArgType;
// Third column of a row. run_command fills Context::app from the same slot whichever row it runs,
// so writing no_app does not keep the handle away from a body.
constexpr bool app = true;
constexpr bool no_app = false;
// run_body wraps the body in catch_unwind_result, labelled with the row's name. The guard is
// chosen apart from the mode: save_token is sync and capture_screen is async, and both use this
// one. Changing a row's mode therefore does not change its guard, and the two columns have to be
// looked at separately.
constexpr Guard named = Guard::name;
// run_body goes through catch_unwind_future_result and then unwraps two layers of result. The rows
// that use it here are async ones, but the guard itself moves no work to another thread:
// dispatch_page_command does that from the mode. A direct call of run_command on such a row, as in
// a test, runs the body before it returns.
constexpr Guard future = Guard::name_future;
// run_body opens no scope for these rows and only catches what escapes the body, which last_resort
// turns into a rejection carrying the row's name. It fits a body that opens scopes itself, such as
// get_server_status; giving that row named instead would put a second scope around the body's own.
constexpr Guard own = Guard::body;
// Shares its case in run_body with own, so the two behave alike there. An exception that leaves
// cancel_screen_capture, for example, still becomes a rejected call and does not travel up into
// the shell. The difference between the two values lies in what they say about the body, so pick
// the one that matches how the body is written.
constexpr Guard unguarded = Guard::none;

// clang-format off
constexpr std::array<Row, kCommandCount> kTable{{
  {"save_token",                         sync,  no_app, {{"token", text}},                     named, bind::save_token},
  {"load_token",                         sync,  no_app, {},                                    named, bind::load_token},
  {"delete_token",                       sync,  no_app, {},                                    named, bind::delete_token},
  {"get_host_os",                        sync,  no_app, {},                                    named, bind::get_host_os},
  {"get_app_info",                       sync,  no_app, {},                                    named, bind::get_app_info},
  {"read_pending_usage",                 sync,  no_app, {},                                    named, bind::read_pending_usage},
  {"save_pending_usage",                 sync,  no_app, {{"json", text}},                      named, bind::save_pending_usage},
  {"confirm_usage_flush",                sync,  no_app, {},                                    named, bind::confirm_usage_flush},
  {"read_startup_metrics",               sync,  no_app, {},                                    named, bind::read_startup_metrics},
  {"clear_startup_metrics",              sync,  no_app, {},                                    named, bind::clear_startup_metrics},
  {"read_startup_timeline",              sync,  no_app, {},                                    named, bind::read_startup_timeline},
  {"get_server_status",                  sync,  no_app, {},                                    own,   bind::get_server_status},
  {"restart_server",                     sync,  no_app, {},                                    named, bind::restart_server},
  {"check_system_permissions",           async, app,    {{"skip", opt_text_list}},             future, nullptr},
  {"request_folder_access",              async, no_app, {{"folder", text}},                    future, nullptr},
  {"request_microphone_access",          async, app,    {},                                    future, nullptr},
  {"request_system_audio_access",        async, app,    {},                                    future, nullptr},
  {"request_notification_access",        async, app,    {},                                    own,   nullptr},
  {"request_accessibility_access",       async, no_app, {},                                    future, nullptr},
  {"request_screen_recording_access",    async, no_app, {},                                    future, nullptr},
  {"reset_tcc_permission",               async, app,    {{"service", text}},                   future, nullptr},
  {"open_system_settings",               sync,  no_app, {{"pane", text}},                      own,   nullptr},
  {"register_voice_input_shortcut",      sync,  app,    {{"shortcut", text}},                  named, nullptr},
  {"unregister_voice_input_shortcut",    sync,  app,    {},                                    named, nullptr},
  {"test_global_shortcut",               sync,  no_app, {},                                    named, nullptr},
  {"register_screen_capture_shortcut",   async, app,    {{"shortcut", text}, {"description", opt_text}}, named, nullptr},
  {"unregister_screen_capture_shortcut", async, app,    {},                                    named, nullptr},
  {"capture_screen",                     async, no_app, {},                                    named, nullptr},
  {"cancel_screen_capture",              sync,  no_app, {},                                    unguarded, bind::cancel_screen_capture},
  {"screen_capture_capabilities",        async, no_app, {},                                    unguarded, nullptr},
  {"capture_composer_screenshot",        async, app,    {{"hideTovrane", boolean}},            unguarded, nullptr},
  {"mkdir_custom",                       sync,  no_app, {{"dirPath", text}},                   named, nullptr},
  {"home_dir_custom",                    sync,  no_app, {},                                    named, nullptr},
  {"open_path_custom",                   sync,  no_app, {{"path", text}},                      named, nullptr},
  {"open_url_custom",                    sync,  no_app, {{"url", text}},                       named, nullptr},
  {"read_file_custom",                   sync,  no_app, {{"path", text}},                      named, nullptr},
  {"file_stat_custom",                   sync,  no_app, {{"path", text}},                      named, nullptr},
  {"file_exists_custom",                 sync,  no_app, {{"path", text}},                      named, nullptr},
  {"remove_file_custom",                 sync,  no_app, {{"filePath", text}},                  named, nullptr},
  {"read_text_file_custom",              sync,  no_app, {{"filePath", text}},                  named, nullptr},
  {"write_text_file_custom",             sync,  no_app, {{"filePath", text}, {"content", text}}, named, nullptr},
  {"copy_file_to_clipboard",             sync,  no_app, {{"path", text}},                      named, nullptr},
  {"reveal_item_in_dir_custom",          sync,  no_app, {{"path", text}},                      named, nullptr},
  {"pick_folder_dialog",                 async, app,    {},                                    future, nullptr},
  {"get_data_directory",                 sync,  app,    {},                                    named, nullptr},
  {"get_memory_directory",               sync,  app,    {},                                    named, nullptr},
  {"get_storage_directory",              sync,  app,    {},                                    named, nullptr},
  {"get_bundled_skills_dir",             sync,  app,    {},                                    named, nullptr},
  {"get_power_status",                   sync,  no_app, {},                                    unguarded, nullptr},
  {"set_prevent_sleep",                  sync,  app,    {{"enabled", boolean}, {"statusLabel", opt_text}}, named, nullptr},
  {"get_meeting_call_detection_snapshot", sync, no_app, {},                                    unguarded, nullptr},
  {"print_pdf_from_url",                 async, app,    {{"url", text}},                       future, nullptr},
  {"send_notification",                  sync,  app,    {{"title", text}, {"body", text}, {"requestPermission", boolean}, {"data", opt_text_map}}, own, nullptr},
  {"list_workspace_artifacts",           async, no_app, {{"chatId", text}, {"executionIds", opt_text_list}, {"includeTemporary", opt_bool}}, named, nullptr},
  {"detect_telegram_desktop",            sync,  no_app, {},                                    named, nullptr},
  {"check_custom_telegram_path",         sync,  no_app, {{"path", text}},                      named, nullptr},
  {"start_native_meeting_recording",     async, app,    {{"chatId", text}, {"recordingId", text}, {"system", boolean}, {"recovery", any}}, unguarded, nullptr},
  {"stop_native_meeting_recording",      async, no_app, {{"recordingId", text}},               unguarded, nullptr},
  {"poll_native_meeting_recording",      sync,  no_app, {{"recordingId", text}},               unguarded, nullptr},
  {"finalize_native_meeting_recording",  async, app,    {{"chatId", text}, {"recordingId", text}}, unguarded, nullptr},
  {"discard_native_meeting_recording",   async, app,    {{"chatId", text}, {"recordingId", text}}, unguarded, nullptr},
  {"list_native_meeting_recordings",     async, app,    {{"userId", text}, {"activeRecordingId", opt_text}}, unguarded, nullptr},
  {"acknowledge_native_meeting_recording", async, no_app, {{"chatId", text}, {"recordingId", text}}, unguarded, nullptr},
  {"check_for_update",                   async, no_app, {{"prefix", text}, {"channel", opt_text}}, future, nullptr},
  {"start_update_download",              async, no_app, {{"downloadUrl", text}, {"fileSize", u64}}, future, nullptr},
  {"poll_update_download_progress",      sync,  no_app, {},                                    own,   nullptr},
  {"abort_update_download",              sync,  no_app, {},                                    unguarded, nullptr},
  {"finish_update_download",             async, no_app, {},                                    future, nullptr},
  {"consume_relaunch_error",             sync,  no_app, {},                                    own,   nullptr},
  {"restart_for_update",                 async, app,    {},                                    unguarded, nullptr},
  {"restart_app",                        async, app,    {},                                    unguarded, nullptr},
  {"relaunch_app",                       async, app,    {},                                    unguarded, nullptr},
}};
// clang-format on

}  // namespace

// Hands out the table itself, not a copy. The rows are constants with static storage, so the
// reference and pointers to single rows stay valid for the whole run, and several threads may read
// them at once without a lock. Iterating gives the rows in the order written above.
const std::array<Row, kCommandCount>& table() { return kTable; }

// Walks the rows from the top and stops at the first match, so if two rows had the same name the
// later one could never be reached. A match says only that the name is listed: a row whose body is
// nullptr is returned like the others, which is why dispatch_page_command tests both the pointer
// and row->body. Looking up "capture_screen", for instance, gives a row, yet the dispatcher
// returns false for it because there is no body to run.
const Row* find(std::string_view name) noexcept {
  for (const Row& row : kTable) {
    // The lengths are compared first, which keeps memcmp inside both strings, as neither has to
    // end in a zero byte. "restart" (7 characters) is turned away from "restart_server" (14) by
    // length alone, while "load_token" and "save_token" are both 10 long and differ in the bytes.
    // An empty name equals no row's length, so memcmp is not reached with its possibly null data
    // pointer.
    if (row.name.size() == name.size() && std::memcmp(row.name.data(), name.data(), name.size()) == 0) {
      // Points into the static table, not at a loop copy, because row is a reference. A queued
      // task in dispatch_page_command keeps this pointer and reads it after the dispatcher has
      // returned.
      return &row;
    }
  }
  // An unknown name is an ordinary result, not an error: the dispatcher passes it on as false. A
  // name that differs only in case, such as "Save_Token", ends here too.
  return nullptr;
}

}  // namespace commands
