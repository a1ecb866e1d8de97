// Round-trip benchmark of page commands: a page calls a trivial command (get_host_os) 10,000
// times (timed in groups of 20, the page clock having millisecond ticks), and the same command carrying a 3
// MB argument (an undeclared key, transported and parsed but ignored), through the real window shell, access
// check and dispatcher. Baseline, in the same run and process: a bare WebKit script-message round trip
// (postMessage with a reply) of the same payloads from a plain web view. Prints p50 and p99 of each and the
// ratios. The shell run also times one of the shell's own operations (window|title) against the
// trivial command, in the same page.
//
//   roundtrip-bench [trivial calls] [large calls]

#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "commands/dispatch.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "base/threads.hpp"

namespace {

using json = nlohmann::json;

int TRIVIAL_CALLS = 10000;
int LARGE_CALLS = 100;
constexpr int LARGE_BYTES = 3 * 1024 * 1024;

// The measuring script: `call(payload)` is one round trip; the payload is {} or {pad: 3 MB}.
std::string bench_page(const std::string& kind) {
  const std::string call = kind == "shell" ? "(p) => window.__DESKTOP_INTERNALS__.invoke('get_host_os', p)"
                                           : "(p) => window.webkit.messageHandlers.bench.postMessage(p)";
  return fmt::format(R"(<!doctype html><html><body><script>
const call = {};
const pct = (xs, q) => {{ const s = xs.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; }};
// The page clock ticks in whole milliseconds, so calls are timed in groups of `group` and each
// sample is the group's time per call.
async function measure(payload, n, group, through = call, expected = 'linux') {{
  for (let i = 0; i < Math.min(50, n); i++) await through(payload);  // warm-up
  const xs = [];
  for (let i = 0; i < n; i += group) {{
    const t = performance.now();
    for (let k = 0; k < group; k++) {{
      const answer = await through(payload);
      if (answer !== expected) throw new Error('unexpected answer ' + answer);
    }}
    xs.push((performance.now() - t) / group);
  }}
  return {{ p50: pct(xs, 0.5), p99: pct(xs, 0.99), n, group }};
}}
(async () => {{
  const result = {{}};
  try {{
    result.trivial = await measure({{}}, {}, 20);
    if (window.__DESKTOP_INTERNALS__)
      result.operation = await measure({{}}, {}, 20, (p) => window.__DESKTOP_INTERNALS__.invoke('window|title', p), 'Tovrane');
    result.large = await measure({{ pad: 'x'.repeat({}) }}, {}, 1);
  }} catch (e) {{ result.error = String(e); }}
  await fetch('/result/{}', {{ method: 'POST', body: JSON.stringify(result) }});
}})();
</script></body></html>)",
                     call, TRIVIAL_CALLS, TRIVIAL_CALLS, LARGE_BYTES, LARGE_CALLS, kind);
}

struct Bench {
  httplib::Server server;
  int port = 0;
  std::mutex lock;
  json results = json::object();
  shell::AppHandle app;
  std::string next;  // the run still to start
};
Bench BENCH;

// Bare baseline: answer every script message with the host text, as the command does.
gboolean on_bare_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) {
  (void)value;
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer = jsc_value_new_string(context, "linux");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void start_bare() {
  auto* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::bench",
                   G_CALLBACK(on_bare_message_with_reply), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           fmt::format("http://127.0.0.1:{}/bare", BENCH.port).c_str());
}

void start_shell() {
  auto config = BENCH.app.window_config("main");
  config->url = fmt::format("http://127.0.0.1:{}/shell", BENCH.port);
  if (auto created = BENCH.app.create_window(*config); !created) {
    std::fprintf(stderr, "roundtrip-bench: %s\n", created.error().c_str());
    BENCH.app.request_exit(1);
  }
}

// p50 and p99 of `a` over `b`.
json ratios(const json& a, const json& b) {
  return {{"p50", a["p50"].get<double>() / b["p50"].get<double>()},
          {"p99", a["p99"].get<double>() / b["p99"].get<double>()}};
}
json quantiles(const json& m) {
  return {{"p50", m["p50"]}, {"p99", m["p99"]}};
}

// Each comparison whose two measurements were made; a failed contestant is reported as such.
void report() {
  const json& shell = BENCH.results["shell"];
  const json& bare = BENCH.results["bare"];
  const auto made = [](const json& run, const char* what) { return run.contains(what) && run[what].is_object(); };
  json summary = json::object();
  if (made(shell, "trivial") && made(bare, "trivial"))
    summary["trivial"] = {{"calls", TRIVIAL_CALLS},
                          {"command_ms", quantiles(shell["trivial"])},
                          {"bare_ms", quantiles(bare["trivial"])},
                          {"ratio", ratios(shell["trivial"], bare["trivial"])},
                          {"goal", 1.5}};
  if (made(shell, "large") && made(bare, "large"))
    summary["large_3mb"] = {{"calls", LARGE_CALLS},
                            {"command_ms", quantiles(shell["large"])},
                            {"bare_ms", quantiles(bare["large"])},
                            {"ratio", ratios(shell["large"], bare["large"])},
                            {"goal", 1.3}};
  if (made(shell, "operation") && made(shell, "trivial"))
    summary["window_operation"] = {{"calls", TRIVIAL_CALLS},
                                   {"operation_ms", quantiles(shell["operation"])},
                                   {"command_ms", quantiles(shell["trivial"])},
                                   {"ratio", ratios(shell["operation"], shell["trivial"])},
                                   {"goal", 1.1}};
  for (const char* run : {"shell", "bare"})
    if (BENCH.results[run].contains("error")) summary[std::string(run) + "_error"] = BENCH.results[run]["error"];
  std::printf("%s\n", summary.dump(2).c_str());
  std::fflush(stdout);
  BENCH.app.request_exit(shell.contains("error") || bare.contains("error") ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) TRIVIAL_CALLS = std::atoi(argv[1]);
  if (argc > 2) LARGE_CALLS = std::atoi(argv[2]);
  install_panic_hook();
  BENCH.server.set_keep_alive_max_count(1);
  BENCH.server.Get("/shell", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bench_page("shell"), "text/html");
  });
  BENCH.server.Get("/bare", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bench_page("bare"), "text/html");
  });
  BENCH.server.Post(R"(/result/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string kind = req.matches[1];
    {
      std::lock_guard guard(BENCH.lock);
      BENCH.results[kind] = json::parse(req.body, nullptr, false);
    }
    res.set_content("", "text/plain");
    // One contestant at a time, so they never share the machine.
    BENCH.app.run_on_main([kind] {
      if (kind == "bare")
        start_shell();
      else
        report();
    });
  });
  BENCH.port = BENCH.server.bind_to_any_port("127.0.0.1");
  auto server_thread = threads::spawn_thread("bench http server", [] { BENCH.server.listen_after_bind(); });
  if (!server_thread || BENCH.port <= 0) return 1;

  auto context = app_context::build();
  if (!context) return 1;
  for (auto& window : context->windows) window.create = false;
  for (auto& capability : context->capabilities)
    capability.origins.push_back(fmt::format("http://127.0.0.1:{}", BENCH.port));

  shell::Builder builder;
  builder.invoke_handler(commands::dispatch_page_command);
  builder.setup([](shell::AppHandle& app) -> std::expected<void, std::string> {
    BENCH.app = app;
    commands::attach_app(app);
    start_bare();
    return {};
  });
  auto built = std::move(builder).build(std::move(*context));
  if (!built) {
    std::fprintf(stderr, "roundtrip-bench: %s\n", built.error().c_str());
    return 1;
  }
  const int status = built->run();
  BENCH.server.stop();
  (void)server_thread->join();
  return status;
}
