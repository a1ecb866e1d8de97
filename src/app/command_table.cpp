// The table of the 72 page commands, built from the bodies each module exports in its own
// `<module>::bind` namespace. Adding a command is one row here and one body in its module; a
// row without a body answers "Command {} not found".

#include "commands/table.hpp"

#include <cstring>

#include "app/app_commands.hpp"
#include "workspace_artifacts/artifacts_commands.hpp"
#include "composer_screenshot/composer_commands.hpp"
#include "files/files_commands.hpp"
#include "meeting_audio_commands/page_bodies.hpp"
#include "microphone_detection/detector_commands.hpp"
#include "node/server_commands.hpp"
#include "notify/notify_commands.hpp"
#include "permissions/permission_commands.hpp"
#include "power/power_commands.hpp"
#include "shell_bridge/print_commands.hpp"
#include "screen_capture/capture_commands.hpp"
#include "shortcuts/shortcut_commands.hpp"
#include "telegram/telegram_commands.hpp"
#include "update/update_commands.hpp"
#include "shell/page_limits.hpp"

namespace commands {
namespace {

using enum Mode;
using enum ArgType;
// Guard is not among the enums opened by `using enum` above, so the rows name its values through
// these four constants. Guard and mode are chosen separately for each row: restart_server is sync
// and capture_screen is async, yet both carry NAMED. Changing a row's mode therefore leaves its
// guard as it was, and the two have to be considered together.
constexpr Guard NAMED = Guard::name;
// In this table it stands only on async rows, such as pick_folder_dialog and check_for_update. The
// reverse does not hold: set_prevent_sleep and list_workspace_artifacts are async and carry NAMED,
// so the mode alone does not settle the guard of a new row.
constexpr Guard FUTURE = Guard::name_future;
// Used on sync and async rows alike: open_system_settings is sync, send_notification is async.
// Commands of one family can differ, so a row copied from its neighbour needs its guard checked:
// request_microphone_access has FUTURE, while request_notification_access has this one.
constexpr Guard OWN = Guard::body;
// Carried by all the native meeting recording rows, by cancel_screen_capture and
// abort_update_download, and by the three relaunch names. Those three (restart_for_update,
// restart_app, relaunch_app) also share one body, update::bind::request_relaunch, so a change to
// that body reaches all of them.
constexpr Guard UNGUARDED = Guard::none;

// What each text argument may hold (see ArgSpec): one of the limits every page call shares.
constexpr std::size_t ARG_PATH = shell::MAX_PATH_BYTES;
// Applies to whole addresses and also to the `prefix` of check_for_update. In
// start_update_download it limits only `downloadUrl`; `fileSize` beside it is a u64 and, like the
// boolean arguments, has no limit in its row.
constexpr std::size_t ARG_URL = shell::MAX_URL_BYTES;
// Covers more than record identifiers: shortcuts, the settings `pane`, the permission `service`
// and the update `channel` use it too, as do the text lists `skip` and `executionIds`. Changing
// the shared limit behind it therefore affects permissions, shortcuts, recordings and updates at
// once.
constexpr std::size_t ARG_ID = shell::MAX_ID_BYTES;
// For short labels: the notification `title`, and the optional `description` of a screen capture
// shortcut and `statusLabel` of set_prevent_sleep.
constexpr std::size_t ARG_TITLE = shell::MAX_TITLE_BYTES;
// Limits the token that save_token stores as well as the notification `body` and its optional
// `data` map. Within send_notification the title has its own limit, ARG_TITLE, so the two texts
// are not interchangeable.
constexpr std::size_t ARG_TEXT = shell::MAX_TEXT_BYTES;
// For content that is written out whole: `json` of save_pending_usage and `content` of
// write_text_file_custom. The latter row pairs it with ARG_PATH for `filePath`, so each argument
// is held to its own limit and not to one for the whole call.
constexpr std::size_t ARG_DOCUMENT = shell::MAX_DOCUMENT_BYTES;
// Used for a single argument, `recovery` of start_native_meeting_recording, which is also the only
// one typed `any`. The limit is given although the type is not text.
constexpr std::size_t ARG_RECORD = shell::MAX_RECORD_BYTES;

// clang-format off
constexpr std::array<Row, COMMAND_COUNT> TABLE{{
  {"save_token",                         sync,  {{"token", text, ARG_TEXT}},                     NAMED, app::bind::save_token},
  {"load_token",                         sync,  {},                                    NAMED, app::bind::load_token},
  {"delete_token",                       sync,  {},                                    NAMED, app::bind::delete_token},
  {"get_host_os",                        sync,  {},                                    NAMED, app::bind::get_host_os},
  {"get_app_info",                       sync,  {},                                    NAMED, app::bind::get_app_info},
  {"read_pending_usage",                 serial, {},                                    NAMED, app::bind::read_pending_usage},
  {"save_pending_usage",                 serial, {{"json", text, ARG_DOCUMENT}},                      NAMED, app::bind::save_pending_usage},
  {"confirm_usage_flush",                serial, {},                                    NAMED, app::bind::confirm_usage_flush},
  {"read_startup_metrics",               sync,  {},                                    NAMED, app::bind::read_startup_metrics},
  {"clear_startup_metrics",              sync,  {},                                    NAMED, app::bind::clear_startup_metrics},
  {"read_startup_timeline",              sync,  {},                                    NAMED, app::bind::read_startup_timeline},
  {"get_server_status",                  sync,  {},                                    OWN,   node::bind::get_server_status},
  {"restart_server",                     sync,  {},                                    NAMED, node::bind::restart_server},
  {"check_system_permissions",           async, {{"skip", opt_text_list, ARG_ID}},             FUTURE, permissions::bind::check_system_permissions},
  {"request_folder_access",              async, {{"folder", text, ARG_PATH}},                    FUTURE, permissions::bind::request_folder_access},
  {"request_microphone_access",          async, {},                                    FUTURE, permissions::bind::request_microphone_access},
  {"request_system_audio_access",        async, {},                                    FUTURE, permissions::bind::request_system_audio_access},
  {"request_notification_access",        async, {},                                    OWN,   permissions::bind::request_notification_access},
  {"request_accessibility_access",       async, {},                                    FUTURE, permissions::bind::request_accessibility_access},
  {"request_screen_recording_access",    async, {},                                    FUTURE, permissions::bind::request_screen_recording_access},
  {"reset_tcc_permission",               async, {{"service", text, ARG_ID}},                   FUTURE, permissions::bind::reset_tcc_permission},
  {"open_system_settings",               sync,  {{"pane", text, ARG_ID}},                      OWN,   permissions::bind::open_system_settings},
  {"register_voice_input_shortcut",      sync,  {{"shortcut", text, ARG_ID}},                  NAMED, shortcuts::bind::register_voice_input_shortcut},
  {"unregister_voice_input_shortcut",    sync,  {},                                    NAMED, shortcuts::bind::unregister_voice_input_shortcut},
  {"test_global_shortcut",               sync,  {},                                    NAMED, shortcuts::bind::test_global_shortcut},
  {"register_screen_capture_shortcut",   async, {{"shortcut", text, ARG_ID}, {"description", opt_text, ARG_TITLE}}, NAMED, shortcuts::bind::register_screen_capture_shortcut},
  {"unregister_screen_capture_shortcut", async, {},                                    NAMED, shortcuts::bind::unregister_screen_capture_shortcut},
  {"capture_screen",                     async, {},                                    NAMED, screen_capture::bind::capture_screen},
  {"cancel_screen_capture",              sync,  {},                                    UNGUARDED, screen_capture::bind::cancel_screen_capture},
  {"screen_capture_capabilities",        async, {},                                    UNGUARDED, screen_capture::bind::screen_capture_capabilities},
  {"capture_composer_screenshot",        async, {{"hideTovrane", boolean}},            UNGUARDED, composer_screenshot::bind::capture_composer_screenshot},
  {"mkdir_custom",                       sync,  {{"dirPath", text, ARG_PATH}},                   NAMED, files::bind::mkdir_custom},
  {"home_dir_custom",                    sync,  {},                                    NAMED, files::bind::home_dir_custom},
  {"open_path_custom",                   sync,  {{"path", text, ARG_PATH}},                      NAMED, files::bind::open_path_custom},
  {"open_url_custom",                    sync,  {{"url", text, ARG_URL}},                       NAMED, files::bind::open_url_custom},
  {"read_file_custom",                   serial, {{"path", text, ARG_PATH}},                      NAMED, files::bind::read_file_custom},
  {"file_stat_custom",                   sync,  {{"path", text, ARG_PATH}},                      NAMED, files::bind::file_stat_custom},
  {"file_exists_custom",                 sync,  {{"path", text, ARG_PATH}},                      NAMED, files::bind::file_exists_custom},
  {"remove_file_custom",                 sync,  {{"filePath", text, ARG_PATH}},                  NAMED, files::bind::remove_file_custom},
  {"read_text_file_custom",              serial, {{"filePath", text, ARG_PATH}},                  NAMED, files::bind::read_text_file_custom},
  {"write_text_file_custom",             serial, {{"filePath", text, ARG_PATH}, {"content", text, ARG_DOCUMENT}}, NAMED, files::bind::write_text_file_custom},
  {"copy_file_to_clipboard",             sync,  {{"path", text, ARG_PATH}},                      NAMED, files::bind::copy_file_to_clipboard},
  {"reveal_item_in_dir_custom",          sync,  {{"path", text, ARG_PATH}},                      NAMED, files::bind::reveal_item_in_dir_custom},
  {"pick_folder_dialog",                 async, {},                                    FUTURE, files::bind::pick_folder_dialog},
  {"get_data_directory",                 sync,  {},                                    NAMED, files::bind::get_data_directory},
  {"get_memory_directory",               sync,  {},                                    NAMED, files::bind::get_memory_directory},
  {"get_storage_directory",              sync,  {},                                    NAMED, files::bind::get_storage_directory},
  {"get_bundled_skills_dir",             sync,  {},                                    NAMED, files::bind::get_bundled_skills_dir},
  {"get_power_status",                   sync,  {},                                    UNGUARDED, power::bind::get_power_status},
  {"set_prevent_sleep",                  async, {{"enabled", boolean}, {"statusLabel", opt_text, ARG_TITLE}}, NAMED, power::bind::set_prevent_sleep},
  {"get_meeting_call_detection_snapshot", sync, {},                                    UNGUARDED, microphone_detection::bind::get_meeting_call_detection_snapshot},
  {"print_pdf_from_url",                 async, {{"url", text, ARG_URL}},                       FUTURE, shell_bridge::bind::print_pdf_from_url},
  {"send_notification",                  async, {{"title", text, ARG_TITLE}, {"body", text, ARG_TEXT}, {"requestPermission", boolean}, {"data", opt_text_map, ARG_TEXT}}, OWN, notify::bind::send_notification},
  {"list_workspace_artifacts",           async, {{"chatId", text, ARG_ID}, {"executionIds", opt_text_list, ARG_ID}, {"includeTemporary", opt_bool}}, NAMED, workspace_artifacts::bind::list_workspace_artifacts},
  {"detect_telegram_desktop",            sync,  {},                                    NAMED, telegram::bind::detect_telegram_desktop},
  {"check_custom_telegram_path",         sync,  {{"path", text, ARG_PATH}},                      NAMED, telegram::bind::check_custom_telegram_path},
  {"start_native_meeting_recording",     async, {{"chatId", text, ARG_ID}, {"recordingId", text, ARG_ID}, {"system", boolean}, {"recovery", any, ARG_RECORD}}, UNGUARDED, meeting_audio_commands::bind::start_native_meeting_recording},
  {"stop_native_meeting_recording",      async, {{"recordingId", text, ARG_ID}},               UNGUARDED, meeting_audio_commands::bind::stop_native_meeting_recording},
  {"poll_native_meeting_recording",      sync,  {{"recordingId", text, ARG_ID}},               UNGUARDED, meeting_audio_commands::bind::poll_native_meeting_recording},
  {"finalize_native_meeting_recording",  async, {{"chatId", text, ARG_ID}, {"recordingId", text, ARG_ID}}, UNGUARDED, meeting_audio_commands::bind::finalize_native_meeting_recording},
  {"discard_native_meeting_recording",   async, {{"chatId", text, ARG_ID}, {"recordingId", text, ARG_ID}}, UNGUARDED, meeting_audio_commands::bind::discard_native_meeting_recording},
  {"list_native_meeting_recordings",     async, {{"userId", text, ARG_ID}, {"activeRecordingId", opt_text, ARG_ID}}, UNGUARDED, meeting_audio_commands::bind::list_native_meeting_recordings},
  {"acknowledge_native_meeting_recording", async, {{"chatId", text, ARG_ID}, {"recordingId", text, ARG_ID}}, UNGUARDED, meeting_audio_commands::bind::acknowledge_native_meeting_recording},
  {"check_for_update",                   async, {{"prefix", text, ARG_URL}, {"channel", opt_text, ARG_ID}}, FUTURE, update::bind::check_for_update},
  {"start_update_download",              async, {{"downloadUrl", text, ARG_URL}, {"fileSize", u64}}, FUTURE, update::bind::start_update_download},
  {"poll_update_download_progress",      sync,  {},                                    OWN,   update::bind::poll_update_download_progress},
  {"abort_update_download",              sync,  {},                                    UNGUARDED, update::bind::abort_update_download},
  {"finish_update_download",             async, {},                                    FUTURE, update::bind::finish_update_download},
  {"consume_relaunch_error",             sync,  {},                                    OWN,   update::bind::consume_relaunch_error},
  {"restart_for_update",                 async, {},                                    UNGUARDED, update::bind::request_relaunch},
  {"restart_app",                        async, {},                                    UNGUARDED, update::bind::request_relaunch},
  {"relaunch_app",                       async, {},                                    UNGUARDED, update::bind::request_relaunch},
}};
// clang-format on

}  // namespace

// Hands out the table itself, not a copy. TABLE lives as long as the program, so the names that
// app_context collects from it by index can stay plain views. That list is what the main window is
// granted, so adding a row also grants the command there; the overlay has a separate list and
// gains nothing from a new row. COMMAND_COUNT fixes the array's size: a row beyond it does not
// compile, so the count has to grow with the table.
const std::array<Row, COMMAND_COUNT>& table() {
  return TABLE;
}

// Looks a command up by its exact name with a scan from the first row. For "load_token", the row
// save_token has the same length of 10 but differs in its first byte, and the next row matches and
// is returned. The table is constant, so calls from several threads need no lock, and the pointer
// stays valid for the whole run. Should a name ever appear twice, the earlier row wins and the
// later one is unreachable from here.
const Row* find(std::string_view name) noexcept {
  // The reference matters: the address of `row` is returned, and a loop variable held by value
  // would leave the caller with a pointer to a dead copy.
  for (const Row& row : TABLE) {
    // The lengths are compared first, so memcmp never reads past the shorter name and a mere
    // prefix does not match: "get_host" has 8 bytes and get_host_os has 11. The comparison is by
    // bytes, so case counts, and neither name needs a terminating zero.
    if (row.name.size() == name.size() && std::memcmp(row.name.data(), name.data(), name.size()) == 0) {
      return &row;
    }
  }
  // Callers must test for null before using the row. A name can be granted to a window and still
  // have no row: the test build's "__test_echo" is added to the main window's commands in
  // app_context but is not in this table, so looking it up ends here.
  return nullptr;
}

}  // namespace commands
