// Process entry of the desktop program: prepares the process, configures the window shell
// (hooks, plug-ins, command handler, setup hook) and hands the main thread to its event loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "app/app_context.hpp"
#include "app/lifecycle.hpp"
#include "app/navigation.hpp"
#include "base/console.hpp"
#include "base/logging.hpp"
#include "base/panic_guard.hpp"
#include "common/std_fds.hpp"
#include "base/threads.hpp"
#include "dedicated_browser/broker.hpp"
#include "commands/dispatch.hpp"
#include "core/startup_log.hpp"
#include "core/startup_metrics.hpp"
#include "core/storage.hpp"
#include "folder_drop/folder_drop.hpp"
#include "meeting_audio_commands/startup_and_exit.hpp"
#include "menu/menu.hpp"
#include "microphone_detection/detector.hpp"
#include "node/process_tree.hpp"
#include "node/runtime.hpp"
#include "node/startup_metrics_file.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"
#include "node/system_runtime.hpp"
#include "notify/notify.hpp"
#include "window_geometry/placement.hpp"
#include "power/power.hpp"
#include "shell_bridge/print_dialog.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "common/try.hpp"
#include "shell_bridge/shell_bridge.hpp"
#include "tray/close_behavior.hpp"
#include "tray/tray.hpp"
#include "update/install/install.hpp"
#include "update/install/running_executable.hpp"
#ifdef TOVRANE_TEST_BUILD
#include "test_settings.hpp"
#endif

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
constexpr const char* MAIN_WINDOW = "main";

// The start-up timeline says when the main window first finished loading a page of its own (the
// loading page, or an error page) and when it first finished the server's: whether, and how long,
// the user saw the loading page, or a blank window, while the server started.
void record_first_main_pages(const shell::PageLoadEvent& event) {
  if (event.window != MAIN_WINDOW || event.kind != shell::PageLoadEvent::Kind::Finished) return;
  static bool own_page_seen = false;  // only the main thread runs page-load hooks
  static bool server_page_seen = false;
  const bool server_page = event.url.starts_with(navigation::server_url());
  bool& seen = server_page ? server_page_seen : own_page_seen;
  if (std::exchange(seen, true)) return;
  startup_metrics::record_stage("main_page_loaded", server_page ? "server_page" : "own_page");
}

// What a test build adds to the start, from its test settings: point a window at a URL
// once it exists, and report page loads, drags and the test command on standard output. With a
// main URL (or --test-no-server) the test plays the local web server: the program neither
// starts one nor navigates to it. In a release build each of these is a constant no-op.
#ifdef TOVRANE_TEST_BUILD
test_settings::StartOptions TEST_OPTIONS;
std::optional<shell::AppHandle> TEST_APP;

void read_test_options(const std::vector<std::string>& args) {
  TEST_OPTIONS = test_settings::apply(args);
}

// The test plays the local web server.
bool test_plays_server() {
  return TEST_OPTIONS.no_server;
}

void report_page_load(const shell::PageLoadEvent& event) {
  if (!TEST_APP || event.kind != shell::PageLoadEvent::Kind::Finished) return;
  console::out("[test] page-load finished {} {}", event.window, event.url);
  const std::string window = event.window;
  TEST_APP->eval_result(
      window,
      "({status: !!document.getElementById('status'), spinner: !!document.querySelector('.spinner'),"
      " restartHint: !!document.getElementById('restart-hint'), title: document.title,"
      " internals: typeof window.__DESKTOP_INTERNALS__})",
      [window](std::expected<nlohmann::json, std::string> result) {
        console::out("[test] probe {} {}", window, result ? result->dump() : result.error());
      });
}

// Drags of files from other applications over the main window.
void report_drag_event(shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const char* name = event.kind == Kind::DragEnter   ? "drag-enter"
                     : event.kind == Kind::DragOver  ? "drag-over"
                     : event.kind == Kind::DragDrop  ? "drag-drop"
                     : event.kind == Kind::DragLeave ? "drag-leave"
                                                     : nullptr;
  if (name == nullptr || event.kind == Kind::DragOver) return;
  console::out("[test] window-event {} {} {}", event.window, name, nlohmann::json(event.paths).dump());
}

void start_test_windows(shell::AppHandle& app) {
  app.on_window_event(MAIN_WINDOW, report_drag_event);
  if (TEST_OPTIONS.main_url) app.navigate(MAIN_WINDOW, *TEST_OPTIONS.main_url);
  if (TEST_OPTIONS.overlay_url) app.navigate("meeting-recording-overlay", *TEST_OPTIONS.overlay_url);
}

// The test-only command answers with what the shell told it about the call, and says on
// standard output that it ran (a call whose page is gone by then has no one to answer).
bool handle_test_command(shell::Invocation& call) {
  if (call.command != app_context::TEST_ECHO_COMMAND) return false;
  console::out("[test] echo {} {} {}", call.window, call.origin,
               call.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  call.responder.resolve({{"window", call.window}, {"origin", call.origin}, {"args", call.args}});
  if (TEST_APP) TEST_APP->emit_to(call.window, "test-echo-event", call.args);
  return true;
}

void attach_test_app(const shell::AppHandle& app) {
  TEST_APP = app;
}

// Says so if the static destructors run at the end (end_program ends the process without them).
struct StaticDestructionReport {
  ~StaticDestructionReport() {
    constexpr std::string_view LINE = "[test] static destructors ran\n";
    (void)!::write(STDOUT_FILENO, LINE.data(), LINE.size());
  }
} STATIC_DESTRUCTION_REPORT;

void stall_at_exit_if_asked() {
  if (!TEST_OPTIONS.stall_at_exit) return;
  console::out("[test] stalling at exit");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
#else
void read_test_options(const std::vector<std::string>&) {}
constexpr bool test_plays_server() {
  return false;
}
void report_page_load(const shell::PageLoadEvent&) {}
void start_test_windows(shell::AppHandle&) {}
constexpr bool handle_test_command(shell::Invocation&) {
  return false;
}
void attach_test_app(const shell::AppHandle&) {}
void stall_at_exit_if_asked() {}
#endif

void print_banner() {
  const std::string line = fmt::format("Tovrane WebKitGTK App v{}", TOVRANE_VERSION);
  std::string border;
  for (int i = 0; i < 38; ++i) border += "═";
  const std::size_t inner = 38;
  const std::size_t left = (inner - line.size()) / 2;
  const std::size_t right = inner - line.size() - left;
  console::out("╔{}╗", border);
  console::out("║{}{}{}║", std::string(left, ' '), line, std::string(right, ' '));
  console::out("╚{}╝", border);
}

// Builds the built-in context on a thread of its own with an 8 MiB stack; exits with 101
// when building it fails.
shell::Context build_context() {
  std::optional<std::expected<shell::Context, std::string>> built;
  auto thread = threads::spawn_thread(
      "",
      [&built] {
        try {
          built = app_context::build();
        } catch (const std::exception& e) {
          built = std::unexpected(std::string(e.what()));
        }
      },
      threads::SpawnOptions{CONTEXT_STACK_BYTES});
  if (!thread) panic_guard::panic("unable to create thread with 8MiB stack");
  (void)thread->join();
  if (!built || !*built) {
    console::err("❌ The generated application context failed during its creation: {}",
                 built ? built->error() : std::string("the context thread ended without a context"));
    std::fflush(nullptr);  // _Exit leaves stdio buffers unwritten
    std::_Exit(101);
  }
  return std::move(**built);
}

// The placement check, and the safe default when the check fails; start-up goes on either way.
void check_main_window_placement(shell::AppHandle& app) {
  auto checked = window_geometry::ensure_main_window_visible(app);
  if (checked) {
    if (*checked) startup_metrics::record_stage("main_window_geometry", "corrected");
    return;
  }
  window_geometry::print_diagnostic(
      {{"error", checked.error()}, {"event", "main_window_geometry_check_failed"}});
  if (auto fallback = window_geometry::reset_main_window_to_safe_default(app); fallback) {
    startup_metrics::record_stage("main_window_geometry", "fallback");
  } else {
    startup_metrics::record_stage("main_window_geometry", "failed");
    window_geometry::print_diagnostic(
        {{"error", fallback.error()}, {"event", "main_window_geometry_fallback_failed"}});
  }
}

std::expected<void, std::string> setup(shell::AppHandle& app) {
  startup_metrics::record_stage("desktop_setup", "started");
  lifecycle::route_exit_signals_to(app);
  commands::attach_app(app);
  folder_drop::attach_app(app);
  // Whether the local web server answers (always, where a test plays it).
  const auto server_up = [] { return test_plays_server() || node::nextjs_started.load(); };
  TRY(shell_bridge::create_main_window(app, navigation::main_window_recovery(app, server_up)));
  navigation::recover_overlay(app, server_up);
  startup_metrics::record_stage("main_window_created", "completed");
  notify::report_clicks(app);
  node::store_app_handle(app);
  dedicated_browser::install();
  meeting_audio_commands::spawn_registry_prewarm(app);
  if (!test_plays_server()) node::spawn_production_start_thread(app);
  if (app.window_exists(MAIN_WINDOW)) {
    check_main_window_placement(app);
    close_behavior::install_close_handler(app);
  }
  if (!test_plays_server()) navigation::spawn_navigation_thread(app);
  start_test_windows(app);
  if (auto built = menu::build_native_menu(app); !built)
    console::err("⚠️  Warning: Failed to build native menu: {}", built.error());
  microphone_detection::start(app);
  if (auto built = tray::build_tray(app); !built) tray::warn_no_tray(built.error());
  power::init(app);
  startup_metrics::record_stage("desktop_setup", "completed");
  return {};
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  switch (event.kind) {
    case Kind::ExitRequested:
      // Held back until the pages have flushed and the clean-up has run; the handshake's own
      // exit request then finds the clean-up done and goes through.
      if (!lifecycle::cleanup_done.load()) {
        event.prevent_exit = true;
        lifecycle::spawn_exit_request_thread(app);
      }
      break;
    case Kind::Exit:
      if (!lifecycle::cleanup_done.load()) lifecycle::run_cleanup(true);
      lifecycle::relaunch_if_requested(app);
      stall_at_exit_if_asked();
      break;
    case Kind::WindowDestroyed:
      if (event.window == MAIN_WINDOW) meeting_audio_commands::retire_recording_owner();
      break;
    case Kind::Reopen:
      if (app.window_visible(MAIN_WINDOW).value_or(false) == false) tray::show_main_window(app);
      break;
    default:
      break;
  }
}

// Start-up work on threads of its own, which the end of the program waits for.
struct BackgroundJobs {
  threads::JoinHandle runtime_lookup;
  threads::JoinHandle leftovers_removal;
};

// How long the end of the program waits for a start-up job still running.
constexpr std::chrono::seconds BACKGROUND_JOBS_WAIT{2};

// Ends the program with `code`, once the start-up jobs have ended (a launch that fails at once,
// or a quit soon after the start, leaves them nothing half done) or the wait for them is over
// (a stalled file system: what they leave, the next start removes). The process ends without
// the static destructors and the libraries' exit handlers: threads of the program (the monitor
// of the server the clean-up ended, pollers, work queues) and of its libraries still run, and
// would use the globals those destroy. What the end must do, the clean-up has done; the
// streams are flushed here.
[[noreturn]] void end_program(int code, BackgroundJobs& jobs) {
  const auto until = std::chrono::steady_clock::now() + BACKGROUND_JOBS_WAIT;
  for (threads::JoinHandle* job : {&jobs.runtime_lookup, &jobs.leftovers_removal}) {
    if (job->joinable() && !job->join_until(until)) break;
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

int run(int argc, char** argv, BackgroundJobs& jobs) {
  // Before anything is started: an early signal must not end the program past its clean-up.
  lifecycle::install_exit_signal_handlers();
  lifecycle::spawn_exit_signal_watcher();
  const std::vector<std::string> args(argv, argv + argc);
  read_test_options(args);
  startup_metrics::TIMELINE.get();
  node::fix_app_launch();
  // The app root holds the login token: private before the start-up log makes anything in it.
  if (auto root = storage::app_root()) (void)storage::secure_app_root(*root);
  const auto log_path = startup_log::install(storage::get_data_dir());
  startup_metrics::record_stage("logging_ready", "completed");
  logging::install();
  print_banner();
  console::out("📄 Startup log: {}", logging::quoted(log_path));
  panic_guard::install_panic_hook();
  jobs.runtime_lookup = node::prefetch_system_node();
  if (auto made = storage::init_data_dirs(); !made) {
    console::err("⚠️  Warning: Failed to initialize data directories: {}", made.error());
  }
  jobs.leftovers_removal = update::spawn_install_leftovers_removal();
  shell::Context context = build_context();

  shell::Builder builder;
  builder.on_display_lost(lifecycle::handle_display_lost);
  builder.on_display_connection_broken(lifecycle::handle_display_connection_broken);
  builder.on_window_event(folder_drop::on_window_event);
  builder.on_page_load([](const shell::PageLoadEvent& event) {
    if (event.window == MAIN_WINDOW && event.kind == shell::PageLoadEvent::Kind::Started)
      meeting_audio_commands::retire_recording_owner();
    record_first_main_pages(event);
    report_page_load(event);
  });
  builder.plugin(
      shell::plugins::single_instance(args, [](shell::AppHandle& app, const std::vector<std::string>&,
                                               const std::string&) { tray::show_main_window(app); }));
  builder.plugin(shell::plugins::deep_link({"tovrane"}, args, MAIN_WINDOW));
  builder.plugin(shell::plugins::shell_open());
  builder.plugin(shell::plugins::opener());
  builder.plugin(shell::plugins::file_system());
  builder.plugin(shell::plugins::dialog());
  builder.plugin(shell::plugins::window_state({}, {"meeting-recording-overlay"}));
  builder.plugin(shell::plugins::notification());
  // Shortcuts are grabbed on the X11 display; a Wayland-only session offers no such grab.
  if (shell::plugins::display_backend() != "wayland") builder.plugin(shell::plugins::global_shortcut());
  builder.invoke_handler([](shell::Invocation& call) {
    return handle_test_command(call) || commands::dispatch_page_command(call);
  });
  builder.setup(setup);

  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    console::err("❌ Failed to build the application: {}", app.error());
    return 1;
  }
  attach_test_app(app->handle());
  return app->run(on_run_event);
}

}  // namespace

int main(int argc, char** argv) {
  // A launch from inside another run's server tree (its server opening a link) is not of it.
  node::forget_inherited_tree_mark();
  // Before any thread or child exists, so that all of them inherit the mask.
  lifecycle::block_exit_signals();
  // Before anything can replace the install folder under us.
  update::record_running_executable();
  if (auto held = std_fds::reserve(); !held) {
    console::err("Cannot hold the standard descriptors: " +
                 std::error_code(held.error(), std::generic_category()).message());
    return 1;
  }
  BackgroundJobs jobs;
  int code = 0;
  try {
    code = run(argc, argv, jobs);
  } catch (const panic_guard::Panic&) {
    code = 101;  // the failure hook has reported it
  }
  end_program(code, jobs);
}
