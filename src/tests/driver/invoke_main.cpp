// tovrane-invoke: the test-only command driver. Runs page commands through the real window
// shell and the real dispatcher, and prints what came back as JSON lines on standard output.
//
//   tovrane-invoke NAME 'JSON' [--window LABEL]
//       Opens the window LABEL ("main" by default) on a driver page served on an ephemeral
//       loopback port (granted like the local web server's origin), calls NAME with JSON from
//       that page, and prints one line per event the page received ({"event":..,"payload":..})
//       and last the answer ({"resolved":value} or {"rejected":value}).
//
//   tovrane-invoke --calls '[["NAME", {...}], ...]' [--window LABEL]
//       The same for several calls made one after another from one page: one line per answer,
//       {"name":..,"resolved":..} or {"name":..,"rejected":..}, then {"done":true}.
//       The pseudo-call ["__sleep", {"ms": N}] waits N ms between two calls and prints nothing;
//       ["__wait_for_file", {"path": P, "ms": N}] waits until the file P exists (N ms at most),
//       so a test can let the page go on once something happened;
//       ["__repeat", {"call": ["NAME", {...}], "times": N, "pauseMs": M}] makes the call N times
//       with an M ms pause after each, as a polling page does, and prints one line for them all:
//       {"name":..,"repeated":N,"resolved":..,"rejected":..,"lengths":{FIELD: items}} (the items
//       of the answers' array fields added up; "lastRejection" when one was rejected).
//
//   --prewarm DELAY_MS (with either form above): the setup also starts the media registry
//       pre-warm as the program's setup does, its wait shortened to DELAY_MS.
//   --prewarm-when FILE: the same, without a wait, once FILE exists (the test makes it when what
//       the pre-warm must find is in place).
//
//   --file-scope PATTERN (repeatable, with either form above): replaces the program's file
//       scope for the shell's file-system operations.
//   --foreign: the driver page's origin is granted nothing (a foreign page).
//   --sandboxed: the driver page is served sandboxed, so its origin is opaque.
//   --events-file PATH: each event line is also appended to PATH as it arrives, so a helper
//       the program runs meanwhile (a stand-in tool) can wait for an event.
//   A --window label the program does not define opens a window as a page would.
//
//   --emit-server-status STATUS (with either form above): the server-status event is sent
//       once through the program's own emitter, just before the first call is dispatched.
//
//   tovrane-invoke --page URL [--overlay-url URL] [--collect EXPR] [--until-call NAME]
//                  [--until-event NAME] [--then-open-loading-copy] [--timeout SECONDS]
//       Builds the main window as the program does (loading page copy, shell bridge script,
//       navigation guard, downloads) with the program's own access grants, points it at URL
//       and logs every call that reaches the dispatcher ({"call":..}) and every event
//       ({"event":..}). Ends when EXPR (a script expression evaluated in the main window) is
//       no longer null ({"collected":..}), when the named call or event was seen, or at the
//       time-out (exit status 2). With --first-page URL0 the window is pointed at URL0 first (the
//       loading page copy for "loading-copy"), and at URL as soon as URL0's load has begun.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "base/console.hpp"
#include "commands/dispatch.hpp"
#include "meeting_audio_commands/startup_and_exit.hpp"
#include "node/status.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "shell_bridge/shell_bridge.hpp"
#include "base/threads.hpp"
#include "common/try.hpp"
#include "test_settings.hpp"
#include "invoke_options.hpp"
#include "invoke_page.hpp"

namespace {

using namespace invoke_driver;

struct Driver {
  Options options;
  shell::AppHandle app;
  httplib::Server server;
  int port = 0;
  std::atomic<bool> finished{false};
  std::vector<json> events;
  std::mutex events_lock;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  void finish(const std::optional<line_json>& last, int status) {
    if (finished.exchange(true)) return;
    app.run_on_main([this, last, status] {
      // Trailing events of the call may still be on their way.
      g_timeout_add(
          300,
          +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<Driver*, std::pair<std::optional<line_json>, int>>*>(data);
            end_output(pair->second.first);
            pair->first->server.stop();
            pair->first->app.request_exit(pair->second.second);
            delete pair;
            return G_SOURCE_REMOVE;
          },
          new std::pair<Driver*, std::pair<std::optional<line_json>, int>>(this, {last, status}));
    });
  }

  void serve() {
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      if (options.sandboxed) res.set_header("Content-Security-Policy", "sandbox allow-scripts");
      res.set_content(driver_page(options), "text/html; charset=utf-8");
    });
    server.Get("/exists", [](const httplib::Request& req, httplib::Response& res) {
      std::error_code ec;
      res.set_content(std::filesystem::exists(req.get_param_value("path"), ec) ? "yes" : "no", "text/plain");
    });
    server.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
      line_json event = line_json::parse(req.body, nullptr, false);
      print_line(event);
      if (options.events_file) std::ofstream(*options.events_file, std::ios::app) << event.dump() << '\n';
      if (options.until_event && event.value("event", "") == *options.until_event) finish(std::nullopt, 0);
      res.set_content("", "text/plain");
    });
    server.Post("/line", [](const httplib::Request& req, httplib::Response& res) {
      print_line(line_json::parse(req.body, nullptr, false));
      res.set_content("", "text/plain");
    });
    server.Post("/answer", [this](const httplib::Request& req, httplib::Response& res) {
      finish(line_json::parse(req.body, nullptr, false), 0);
      res.set_content("", "text/plain");
    });
    take_one_request_per_connection(server);
    port = server.bind_to_any_port("127.0.0.1");
  }
};

Driver DRIVER;

void poll_collect() {
  if (DRIVER.finished || !DRIVER.options.collect) return;
  DRIVER.app.eval_result("main", *DRIVER.options.collect, [](std::expected<json, std::string> value) {
    if (value && !value->is_null()) {
      DRIVER.finish(line_json{{"collected", line_json(*value)}}, 0);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed;
  try {
    parsed = parse(argc, argv);
  } catch (const std::exception& e) {
    console::err("tovrane-invoke: {}", e.what());
    return 64;
  }
  if (!parsed) {
    console::err("usage: tovrane-invoke NAME 'JSON' [--window LABEL] | --page URL [...]");
    return 64;
  }
  panic_guard::install_panic_hook();
  // The program's own test settings (its timers, the stand-in capture tool), as the program reads them.
  (void)test_settings::apply({});
  DRIVER.options = *parsed;
  DRIVER.serve();
  if (DRIVER.port <= 0) {
    console::err("tovrane-invoke: cannot listen on loopback");
    return 1;
  }
  auto server_thread = threads::spawn_thread("driver http server", [] { DRIVER.server.listen_after_bind(); });
  if (!server_thread) return 1;

  auto built_context = app_context::build();
  if (!built_context) {
    console::err("tovrane-invoke: {}", built_context.error());
    return 1;
  }
  shell::Context context = std::move(*built_context);
  for (auto& window : context.windows) window.create = false;
  if (DRIVER.options.file_scope) context.file_scope = *DRIVER.options.file_scope;
  if (!DRIVER.options.page && !DRIVER.options.foreign) {
    // The driver page is granted what the local web server's pages are granted.
    for (auto& capability : context.capabilities) capability.origins.push_back(DRIVER.origin());
  }

  shell::Builder builder;
  builder.invoke_handler([](shell::Invocation& call) {
    if (DRIVER.options.page) {
      print_line({{"call", call.command},
                  {"args", line_json(call.args)},
                  {"window", call.window},
                  {"origin", call.origin}});
      if (DRIVER.options.until_call && call.command == *DRIVER.options.until_call) {
        DRIVER.finish(std::nullopt, 0);
      }
    }
    if (auto& status = DRIVER.options.emit_server_status; status && !DRIVER.options.page) {
      node::emit_server_status_event(*status);
      status.reset();
    }
    return commands::dispatch_page_command(call);
  });
  builder.on_page_load([](const shell::PageLoadEvent& event) {
    if (!DRIVER.options.page) {
      // How far the driver page got, for a run that ends at its time limit.
      print_line({{"pageLoad", event.kind == shell::PageLoadEvent::Kind::Started ? "started" : "finished"},
                  {"window", event.window}});
      return;
    }
    static bool first_page_left = false;
    if (DRIVER.options.first_page && event.window == "main" && !first_page_left &&
        event.kind == shell::PageLoadEvent::Kind::Started) {
      // The page is asked for while the first one is still on its way.
      first_page_left = true;
      DRIVER.app.navigate("main", *DRIVER.options.page);
    }
    if (event.kind != shell::PageLoadEvent::Kind::Finished) return;
    print_line({{"loaded", event.url}, {"window", event.window}});
    if (event.window != "main") return;
    DRIVER.app.eval("main", listener_script(DRIVER.origin() + "/event"));
    static bool reopened = false;
    if (DRIVER.options.then_open_loading_copy && !reopened &&
        shell::origin_of(event.url) == shell::origin_of(*DRIVER.options.page)) {
      // Try to go back to the loading page copy once the server's page is shown.
      reopened = true;
      g_autofree gchar* uri = g_filename_to_uri(shell_bridge::loading_copy_path().c_str(), nullptr, nullptr);
      print_line({{"navigate", uri ? uri : ""}});
      if (uri) DRIVER.app.navigate("main", uri);
      g_timeout_add(
          1500,
          +[](gpointer) -> gboolean {
            DRIVER.finish(line_json{{"urlAfter", DRIVER.app.current_url("main").value_or("")}}, 0);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  });
  builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
    DRIVER.app = app;
    if (DRIVER.options.emit_server_status) node::store_app_handle(app);
    if (DRIVER.options.prewarm_delay_ms) {
      meeting_audio_commands::testing::set_prewarm_delay(
          std::chrono::milliseconds(*DRIVER.options.prewarm_delay_ms));
      meeting_audio_commands::spawn_registry_prewarm(app);
    }
    if (DRIVER.options.prewarm_when) {
      meeting_audio_commands::testing::set_prewarm_delay(std::chrono::milliseconds(0));
      std::thread([app, when = std::filesystem::path(*DRIVER.options.prewarm_when)] {
        while (!std::filesystem::exists(when)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        meeting_audio_commands::spawn_registry_prewarm(app);
      }).detach();
    }
    commands::attach_app(app);
    const Options& o = DRIVER.options;
    if (o.page) {
      TRY(shell_bridge::create_main_window(app));
      print_line({{"loadingCopy", shell_bridge::loading_copy_path().string()},
                  {"loadingCopyExists", std::filesystem::exists(shell_bridge::loading_copy_path())}});
      if (o.first_page == "loading-copy") {
        // The program's own loading page, as the main window shows it before the server answers.
        g_autofree gchar* uri =
            g_filename_to_uri(shell_bridge::loading_copy_path().c_str(), nullptr, nullptr);
        DRIVER.options.first_page = uri ? uri : "";
      }
      app.navigate("main", DRIVER.options.first_page.value_or(*o.page));
      if (o.overlay_url) {
        auto overlay = app.window_config("meeting-recording-overlay");
        if (!overlay) return std::unexpected(std::string("window not found"));
        overlay->url = *o.overlay_url;
        TRY(app.create_window(*overlay));
      }
      g_timeout_add(
          100,
          +[](gpointer) -> gboolean {
            poll_collect();
            return DRIVER.finished ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
          },
          nullptr);
    } else {
      // A label the program does not define stands for a window that a page opened.
      auto config = app.window_config(o.window).value_or(shell::WindowConfig{.label = o.window});
      config.url = DRIVER.origin() + "/";
      config.visible = true;
      TRY(app.create_window(config));
    }
    g_timeout_add(
        static_cast<guint>(o.timeout * 1000),
        +[](gpointer) -> gboolean {
          print_line({{"timeout", DRIVER.options.timeout}});
          DRIVER.finish(std::nullopt, 2);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return {};
  });

  auto built = std::move(builder).build(std::move(context));
  if (!built) {
    console::err("tovrane-invoke: {}", built.error());
    return 1;
  }
  // A window that a call closes ends the run (its page can no longer report). It is told even
  // when the page's answer came first (a busy machine): the shell exits with its last window,
  // before the answer's delayed finish would print. The windows that close as the program ends
  // after the last line print nothing: the output has ended.
  const int status = built->run([](shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::WindowDestroyed) return;
    print_line(line_json{{"windowDestroyed", event.window}});
    DRIVER.finish(std::nullopt, 0);
  });
  DRIVER.server.stop();
  if (server_thread->joinable()) (void)server_thread->join();
  return status;
}
