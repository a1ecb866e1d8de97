// Process entry of the desktop program: prepares the process, configures the window shell
// (hooks, plug-ins, command handler, setup hook) and hands the main thread to its event loop.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "app/lifecycle.hpp"
#include "base/logging.hpp"
#include "meeting_audio/meeting_audio_commands.hpp"
#include "app/navigation.hpp"
#include "node/runtime.hpp"
#include "node/startup_metrics_file.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "shell/plugins.hpp"
#include "shell_bridge/shell_bridge.hpp"
#include "app/startup_log.hpp"
#include "app/startup_metrics.hpp"
#include "base/std_fds.hpp"
#include "app/storage.hpp"
#include "base/threads.hpp"

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
constexpr const char* MAIN_WINDOW = "main";

#ifdef TOVRANE_TEST_BUILD
// Test-build seams: point a window at a URL once it exists, and report page loads.
// With a main URL (or --test-no-server) the test plays the local web server: the program
// neither starts one nor navigates to it.
struct TestOptions {
  std::optional<std::string> main_url;
  std::optional<std::string> overlay_url;
  bool no_server = false;
};
TestOptions TEST_OPTIONS;
std::optional<shell::AppHandle> TEST_APP;

void read_test_options(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.rfind("--test-main-url=", 0) == 0) TEST_OPTIONS.main_url = arg.substr(16);
    if (arg.rfind("--test-overlay-url=", 0) == 0) TEST_OPTIONS.overlay_url = arg.substr(19);
    if (arg == "--test-no-server") TEST_OPTIONS.no_server = true;
  }
  if (TEST_OPTIONS.main_url) TEST_OPTIONS.no_server = true;
}

void report_page_load(const shell::AppHandle& app, const shell::PageLoadEvent& event) {
  if (event.kind != shell::PageLoadEvent::Kind::Finished) return;
  fmt::print("[test] page-load finished {} {}\n", event.window, event.url);
  std::fflush(stdout);
  const std::string window = event.window;
  app.eval_result(window,
                  "({status: !!document.getElementById('status'), spinner: !!document.querySelector('.spinner'),"
                  " restartHint: !!document.getElementById('restart-hint'), title: document.title,"
                  " internals: typeof window.__DESKTOP_INTERNALS__})",
                  [window](std::expected<nlohmann::json, std::string> result) {
                    fmt::print("[test] probe {} {}\n", window, result ? result->dump() : result.error());
                    std::fflush(stdout);
                  });
}

// Drags of files from other applications over the main window.
void report_drag_event(shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const char* name = event.kind == Kind::DragEnter  ? "drag-enter"
                     : event.kind == Kind::DragOver ? "drag-over"
                     : event.kind == Kind::DragDrop ? "drag-drop"
                     : event.kind == Kind::DragLeave ? "drag-leave"
                                                     : nullptr;
  if (name == nullptr || event.kind == Kind::DragOver) return;
  fmt::print("[test] window-event {} {} {}\n", event.window, name, nlohmann::json(event.paths).dump());
  std::fflush(stdout);
}

// The test-only command answers with what the shell told it about the call, and says on
// standard output that it ran (a call whose page is gone by then has no one to answer).
bool handle_test_command(shell::Invocation& call) {
  if (call.command != app_context::TEST_ECHO_COMMAND) return false;
  fmt::print("[test] echo {} {} {}\n", call.window, call.origin,
             call.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::fflush(stdout);
  call.responder.resolve({{"window", call.window}, {"origin", call.origin}, {"args", call.args}});
  if (TEST_APP) TEST_APP->emit_to(call.window, "test-echo-event", call.args);
  return true;
}
#endif

void print_banner() {
  const std::string line = fmt::format("Tovrane WebKitGTK App v{}", TOVRANE_VERSION);
  std::string border;
  for (int i = 0; i < 38; ++i) border += "═";
  const std::size_t inner = 38;
  const std::size_t left = (inner - line.size()) / 2;
  const std::size_t right = inner - line.size() - left;
  fmt::print("╔{}╗\n║{}{}{}║\n╚{}╝\n", border, std::string(left, ' '), line, std::string(right, ' '), border);
}

// Builds the built-in context on a thread of its own with an 8 MiB stack; exits with 101
// when building it fails.
shell::Context build_context() {
  std::optional<std::expected<shell::Context, std::string>> built;
  auto thread = threads::spawn_thread(
      "", [&built] {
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
    fmt::print(stderr, "❌ The generated application context failed during its creation: {}\n",
               built ? built->error() : std::string("the context thread ended without a context"));
    std::fflush(nullptr);
    std::_Exit(101);
  }
  return std::move(**built);
}

// Brings the main window to the front (the tray's show, once it exists, takes this over).
void show_main_window(const shell::AppHandle& app) {
  app.show_window(MAIN_WINDOW);
  app.focus_window(MAIN_WINDOW);
}

std::expected<void, std::string> setup(shell::AppHandle& app) {
  startup_metrics::record_stage("desktop_setup", "started");
  commands::attach_app(app);
  if (auto created = shell_bridge::create_main_window(app); !created) return created;
  startup_metrics::record_stage("main_window_created", "completed");
  // Notification click handler: notify::report_clicks.
  node::store_app_handle(app);
  meeting_audio_commands::spawn_registry_prewarm(app);
#ifdef TOVRANE_TEST_BUILD
  if (!TEST_OPTIONS.no_server)
#endif
    node::spawn_production_start_thread(app);
  if (app.window_exists(MAIN_WINDOW)) {
    // Placement check: window_geometry::ensure_main_window_visible, with its safe default.
    // Close behaviour: the tray's close handler as a listener on the main window.
  }
#ifdef TOVRANE_TEST_BUILD
  if (!TEST_OPTIONS.no_server)
#endif
    navigation::spawn_navigation_thread(app);
#ifdef TOVRANE_TEST_BUILD
  app.on_window_event(MAIN_WINDOW, report_drag_event);
  if (TEST_OPTIONS.main_url) app.navigate(MAIN_WINDOW, *TEST_OPTIONS.main_url);
  if (TEST_OPTIONS.overlay_url) app.navigate("meeting-recording-overlay", *TEST_OPTIONS.overlay_url);
#endif
  // Native menu: menu::build_native_menu (a failure is a warning).
  // Meeting-call detector: microphone_detection::start.
  // Tray: tray::build_tray (a failure is a warning; closing the main window then quits).
  // Power management: power::init.
  lifecycle::install_exit_signal_handlers();
  lifecycle::spawn_exit_signal_watcher(app);
  startup_metrics::record_stage("desktop_setup", "completed");
  return {};
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  switch (event.kind) {
    case Kind::ExitRequested:
      // Held back until the pages have flushed and the clean-up has run; the handshake's own
      // exit request then finds the clean-up done and goes through.
      if (!lifecycle::CLEANUP_DONE.load()) {
        event.prevent_exit = true;
        lifecycle::spawn_exit_request_thread(app);
      }
      break;
    case Kind::Exit:
      if (!lifecycle::CLEANUP_DONE.load()) lifecycle::run_cleanup(true);
      lifecycle::relaunch_if_requested(app);
      break;
    case Kind::WindowDestroyed:
      if (event.window == MAIN_WINDOW) meeting_audio_commands::retire_recording_owner();
      break;
    case Kind::Reopen:
      if (app.window_visible(MAIN_WINDOW).value_or(false) == false) show_main_window(app);
      break;
    default:
      break;
  }
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
#ifdef TOVRANE_TEST_BUILD
  read_test_options(args);
#endif
  startup_metrics::TIMELINE.get();
  node::fix_app_launch();
  // The app root holds the login token: private before the start-up log makes anything in it.
  if (auto root = storage::app_root()) (void)storage::secure_app_root(*root);
  const auto log_path = startup_log::install(storage::get_data_dir());
  startup_metrics::record_stage("logging_ready", "completed");
  logging::install();
  print_banner();
  fmt::print("📄 Startup log: {}\n", logging::quoted(log_path));
  std::fflush(stdout);
  panic_guard::install_panic_hook();
  node::prefetch_system_node();
  if (auto made = storage::init_data_dirs(); !made) {
    fmt::print(stderr, "⚠️  Warning: Failed to initialize data directories: {}\n", made.error());
    std::fflush(stderr);
  }
  shell::Context context = build_context();

  shell::Builder builder;
  // Window events of every window: folder_drop::on_window_event.
  builder.on_page_load([](const shell::PageLoadEvent& event) {
    if (event.window == MAIN_WINDOW && event.kind == shell::PageLoadEvent::Kind::Started)
      meeting_audio_commands::retire_recording_owner();
#ifdef TOVRANE_TEST_BUILD
    if (TEST_APP) report_page_load(*TEST_APP, event);
#endif
  });
  builder.plugin(shell::plugins::single_instance(
      args, [](shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
        show_main_window(app);
      }));
  builder.plugin(shell::plugins::deep_link({"tovrane"}, args));
  builder.plugin(shell::plugins::shell_open());
  builder.plugin(shell::plugins::opener());
  builder.plugin(shell::plugins::file_system());
  builder.plugin(shell::plugins::dialog());
  builder.plugin(shell::plugins::window_state({}, {"meeting-recording-overlay"}));
  builder.plugin(shell::plugins::notification());
  // The capture platform record's backend (vantrel_platform::current) takes this over.
  if (shell::plugins::display_backend() != "wayland") builder.plugin(shell::plugins::global_shortcut());
#ifdef TOVRANE_TEST_BUILD
  builder.invoke_handler([](shell::Invocation& call) {
    return handle_test_command(call) || commands::dispatch_page_command(call);
  });
#else
  builder.invoke_handler(commands::dispatch_page_command);
#endif
  builder.setup(setup);

  auto app = std::move(builder).build(std::move(context));
  if (!app) {
    fmt::print(stderr, "❌ Failed to build the application: {}\n", app.error());
    return 1;
  }
#ifdef TOVRANE_TEST_BUILD
  TEST_APP = app->handle();
#endif
  return app->run(on_run_event);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto held = std_fds::reserve(); !held) {
    std::fprintf(stderr, "%s\n", held.error().c_str());
    return 1;
  }
  try {
    return run(argc, argv);
  } catch (const panic_guard::Panic&) {
    return 101;  // the failure hook has reported it
  }
}
