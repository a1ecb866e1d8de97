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
//       The pseudo-call ["__sleep", {"ms": N}] waits N ms between two calls and prints nothing.
//
//   --prewarm DELAY_MS (with either form above): the setup also starts the media registry
//       pre-warm as the program's setup does, its wait shortened to DELAY_MS.
//
//   --file-scope PATTERN (repeatable, with either form above): replaces the program's file
//       scope for the shell's file-system operations.
//   --foreign: the driver page's origin is granted nothing (a foreign page).
//   --sandboxed: the driver page is served sandboxed, so its origin is opaque.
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
//       time-out (exit status 2).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "base/console.hpp"
#include "commands/dispatch.hpp"
#include "meeting_audio/startup_and_exit.hpp"
#include "node/status.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "shell_bridge/shell_bridge.hpp"
#include "base/threads.hpp"
#include "shell/try.hpp"
#include "test_settings.hpp"

namespace {

using json = nlohmann::json;

// Every event the program sends to its pages.
constexpr const char* EVENTS[] = {"desktop-window-restored",    "desktop-window-hidden",
                                  "prevent-sleep-tray-clicked", "app-exit-requested",
                                  "tovrane-native-drag-hover",  "tovrane-native-drop",
                                  "shell-download-finished",    "server-status",
                                  "notification-clicked",       "voice-input-shortcut",
                                  "screen-capture-shortcut",    "meeting-call-detection-snapshot",
                                  "shell-print-failed",         "global-shortcut",
                                  "notification-action"};

struct Options {
  std::string command;
  json args = json::object();
  std::optional<json> calls;
  std::string window = "main";
  std::optional<std::string> page;
  std::optional<std::string> overlay_url;
  std::optional<std::string> collect;
  std::optional<std::string> until_call;
  std::optional<std::string> until_event;
  std::optional<std::string> emit_server_status;
  std::optional<long> prewarm_delay_ms;
  bool then_open_loading_copy = false;
  double timeout = 90;  // a loaded test machine may take long; a run that answers ends sooner
  std::optional<std::vector<std::string>> file_scope;  // replaces the program's file scope
  bool foreign = false;                                // the driver page's origin is granted nothing
  bool sandboxed = false;  // the driver page is served sandboxed (an opaque origin)
};

// Lines keep the keys in the order the page sent them, so tests see the order pages see.
using line_json = nlohmann::ordered_json;

void print_line(const line_json& line) {
  console::out(line.dump());
}

// A script literal for embedding JSON into a page script.
std::string script_literal(const json& value) {
  std::string text = value.dump();
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string listener_script(const std::string& report_url) {
  return fmt::format(R"(
(() => {{
  const internals = window.__DESKTOP_INTERNALS__;
  if (!internals || window.__tovraneDriverListening) return;
  window.__tovraneDriverListening = true;
  for (const name of {}) {{
    internals.listen(name, ({{event, payload}}) => {{
      fetch({}, {{method: 'POST', mode: 'no-cors', body: JSON.stringify({{event, payload}})}});
    }});
  }}
}})();)",
                     script_literal(json(std::vector<std::string>(std::begin(EVENTS), std::end(EVENTS)))),
                     script_literal(json(report_url)));
}

std::string driver_page(const Options& options) {
  if (options.calls) {
    return fmt::format(
        R"(<!doctype html><html><head><meta charset="utf-8"><title>tovrane-invoke</title></head>
<body><script>
{}
// A report that fails on the way (a busy machine) is sent again; it never counts as an answer.
const post = async (path, body) => {{
  for (let i = 0; ; i++) {{
    try {{ return await fetch(path, {{method: 'POST', body: JSON.stringify(body)}}); }}
    catch (e) {{ if (i >= 20) throw e; await new Promise((r) => setTimeout(r, 200)); }}
  }}
}};
(async () => {{
  for (const [name, args] of {}) {{
    if (name === '__sleep') {{
      await new Promise((done) => setTimeout(done, args.ms));
      continue;
    }}
    let line;
    try {{
      const value = await window.__DESKTOP_INTERNALS__.invoke(name, args);
      line = {{name, resolved: value === undefined ? null : value}};
    }} catch (error) {{
      line = {{name, rejected: error === undefined ? null : error}};
    }}
    await post('/line', line);
  }}
  await post('/answer', {{done: true}});
}})();
</script></body></html>)",
        listener_script("/event"), script_literal(*options.calls));
  }
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>tovrane-invoke</title></head>
<body><script>
{}
const post = (path, body) => fetch(path, {{method: 'POST', body: JSON.stringify(body)}});
window.__DESKTOP_INTERNALS__.invoke({}, {}).then(
  (value) => post('/answer', {{resolved: value === undefined ? null : value}}),
  (error) => post('/answer', {{rejected: error === undefined ? null : error}}));
</script></body></html>)",
                     listener_script("/event"), script_literal(json(options.command)),
                     script_literal(options.args));
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--window")
      o.window = next();
    else if (a == "--page")
      o.page = next();
    else if (a == "--calls")
      o.calls = json::parse(next());
    else if (a == "--overlay-url")
      o.overlay_url = next();
    else if (a == "--collect")
      o.collect = next();
    else if (a == "--until-call")
      o.until_call = next();
    else if (a == "--until-event")
      o.until_event = next();
    else if (a == "--emit-server-status")
      o.emit_server_status = next();
    else if (a == "--then-open-loading-copy")
      o.then_open_loading_copy = true;
    else if (a == "--prewarm")
      o.prewarm_delay_ms = std::stol(next());
    else if (a == "--timeout")
      o.timeout = std::stod(next());
    else if (a == "--file-scope") {
      if (!o.file_scope) o.file_scope.emplace();
      o.file_scope->push_back(next());
    } else if (a == "--foreign")
      o.foreign = true;
    else if (a == "--sandboxed")
      o.sandboxed = true;
    else
      positional.push_back(a);
  }
  if (!o.page && !o.calls) {
    if (positional.empty() || positional.size() > 2) return std::nullopt;
    o.command = positional[0];
    if (positional.size() == 2) o.args = json::parse(positional[1]);
  }
  return o;
}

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
            if (pair->second.first) print_line(*pair->second.first);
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
    server.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
      line_json event = line_json::parse(req.body, nullptr, false);
      print_line(event);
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
    // One request per connection, so stopping never waits for an idle keep-alive.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(0);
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
    if (!DRIVER.options.page || event.kind != shell::PageLoadEvent::Kind::Finished) return;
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
    commands::attach_app(app);
    const Options& o = DRIVER.options;
    if (o.page) {
      TRY(shell_bridge::create_main_window(app));
      print_line({{"loadingCopy", shell_bridge::loading_copy_path().string()},
                  {"loadingCopyExists", std::filesystem::exists(shell_bridge::loading_copy_path())}});
      app.navigate("main", *o.page);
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
  // A window that a call closes ends the run (its page can no longer report).
  const int status = built->run([](shell::AppHandle&, shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::WindowDestroyed || DRIVER.finished) return;
    // The shell exits with its last window, before a delayed finish would print.
    print_line(line_json{{"windowDestroyed", event.window}});
    DRIVER.finish(std::nullopt, 0);
  });
  DRIVER.server.stop();
  if (server_thread->joinable()) (void)server_thread->join();
  return status;
}
