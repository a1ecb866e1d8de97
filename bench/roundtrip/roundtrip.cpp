// Round-trip benchmark of page commands, one contestant per run (the program itself runs the
// same measuring script, which `script` prints, in its main page; bench/roundtrip/rounds.py):
// - shell: a page calls a trivial command (get_host_os) 20,000 times, and the same command
//   carrying a 3 MB argument (an undeclared key, transported and parsed but ignored), once plain
//   ASCII and once heavy in escapes and non-ASCII text, through the real window shell, access
//   check and dispatcher; and one of the shell's own operations (window|title) as often as the
//   trivial command, the two in alternating blocks. Each call is timed on its own, below the
//   page clock's tick;
// - bare: the baseline, a bare WebKit script-message round trip (postMessage with a reply) of the
//   same payloads from a plain web view in a program with no shell and no web extension.
// Prints the run's p50 and p99 as JSON; bench/roundtrip/run.sh alternates the two and compares.
//
//   roundtrip-bench shell|bare|script [trivial calls] [large calls]

#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../page_bench.hpp"
#include "base/panic_guard.hpp"
#include "shell/app.hpp"
#include "base/threads.hpp"

namespace {

using json = nlohmann::json;

int TRIVIAL_CALLS = 20000;
int LARGE_CALLS = 100;
constexpr int LARGE_BYTES = 3 * 1024 * 1024;

// The measuring script: `call(payload)` is one round trip; the payload is {}, {pad: 3 MB of
// ASCII} or {pad: 3 MB heavy in characters JSON escapes and in non-ASCII text}.
// `kind` is "bare" or a page with the program's bridge; the result goes to /result/<result>.
std::string bench_script(const std::string& kind, const std::string& result) {
  const std::string call = kind == "bare" ? "(p) => window.webkit.messageHandlers.bench.postMessage(p)"
                                          : "(p) => window.__DESKTOP_INTERNALS__.invoke('get_host_os', p)";
  return fmt::format(R"(
const call = {};
const pct = (xs, q) => {{ const s = xs.slice().sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; }};
// The page clock is coarsened (to whole milliseconds, as a rule): its tick is the smallest step
// it is seen to take.
function clockTick() {{
  let tick = Infinity;
  for (let k = 0; k < 5; k++) {{
    const a = performance.now();
    let b;
    while ((b = performance.now()) === a) {{}}
    tick = Math.min(tick, b - a);
  }}
  return tick;
}}
const TICK = clockTick();
// Each call is timed below the tick: it starts right after the clock stepped, and once it has
// returned the script counts the turns of a loop that reads the clock until the clock steps
// again; the turns a tick takes were counted beforehand (the median of several ticks), so the
// part of a tick between the call's end and the clock's next step is known. The same is done for
// both contestants.
function turnsPerTick() {{
  const xs = [];
  for (let k = 0; k < 15; k++) {{
    const a = performance.now();
    let b;
    while ((b = performance.now()) === a) {{}}
    let n = 0;
    while (performance.now() === b) n++;
    xs.push(n);
  }}
  return pct(xs, 0.5);
}}
let TURNS = turnsPerTick();
async function timed(fn) {{
  const a = performance.now();
  let t0;
  while ((t0 = performance.now()) === a) {{}}
  await fn();
  const t1 = performance.now();
  let n = 0;
  while (performance.now() === t1) n++;
  return t1 - t0 + TICK * Math.max(0, 1 - n / TURNS);
}}
function checkedCall(payload, through = call, expected = 'linux') {{
  return async () => {{
    const answer = await through(payload);
    if (answer !== expected) throw new Error('unexpected answer ' + answer);
  }};
}}
async function warm(checked, n) {{
  for (let i = 0; i < n; i++) await checked();
}}
async function timings(checked, n) {{
  TURNS = turnsPerTick();
  const each = [];
  for (let i = 0; i < n; i++) {{
    each.push(await timed(checked));
    if (i % 1000 === 999) TURNS = turnsPerTick();  // follows the processor's speed
  }}
  return each;
}}
// p50 and p99 are over the calls one by one, each timed below the tick.
function summary(each) {{
  return {{ p50: pct(each, 0.5), p99: pct(each, 0.99), mean: each.reduce((a, b) => a + b, 0) / each.length,
           n: each.length, calls: each.length, tick: TICK, turns_per_tick: TURNS }};
}}
async function measure(payload, n) {{
  const checked = checkedCall(payload);
  await warm(checked, Math.min(50, n));
  return summary(await timings(checked, n));
}}
const UNIT = 'a"b\\c\n\t\u0001</\u00e9\u6f22\u5b57\ud83d\ude00';  // 22 bytes of UTF-8
(async () => {{
  const result = {{}};
  try {{
    // The trivial command in ten blocks, and in the program the shell's window|title between
    // them, so that what drifts during a run (the processor's speed, the page's heap) falls on
    // both alike; both contestants measure the command the same way. Each block's p50 is kept
    // too, to show such a drift.
    const trivial = checkedCall({{}});
    const title = window.__DESKTOP_INTERNALS__
        ? checkedCall({{}}, (p) => window.__DESKTOP_INTERNALS__.invoke('window|title', p), 'Tovrane')
        : null;
    await warm(trivial, 200);
    if (title) await warm(title, 200);
    const blocks = {{ trivial: [], operation: [] }};  // each block's timings
    for (let b = 0; b < 10; b++) {{
      blocks.trivial.push(await timings(trivial, Math.ceil({} / 10)));
      if (title) blocks.operation.push(await timings(title, Math.ceil({} / 10)));
    }}
    const measured = (list) => ({{ ...summary(list.flat()), block_p50: list.map((t) => pct(t, 0.5)) }});
    result.trivial = measured(blocks.trivial);
    if (title) result.operation = measured(blocks.operation);
    result.large = await measure({{ pad: 'x'.repeat({}) }}, {});
    result.escaped = await measure({{ pad: UNIT.repeat(Math.floor({} / 22)) }}, {});
  }} catch (e) {{ result.error = String(e); }}
  await fetch('/result/{}', {{ method: 'POST', body: JSON.stringify(result) }});
}})();
)",
                     call, TRIVIAL_CALLS, TRIVIAL_CALLS, LARGE_BYTES, LARGE_CALLS, LARGE_BYTES, LARGE_CALLS,
                     result);
}

std::string bench_page(const std::string& kind) {
  return "<!doctype html><html><body><script>" + bench_script(kind, kind) + "</script></body></html>";
}

struct Bench {
  httplib::Server server;
  int port = 0;
  std::mutex lock;
  json result;
  std::optional<shell::AppHandle> app;  // the shell run's
};
Bench BENCH;

void start_bare() {
  bench::open_bare_view(fmt::format("http://127.0.0.1:{}/bare", BENCH.port), 400, 300, "linux");
}

void start_shell() {
  auto config = BENCH.app->window_config("main");
  config->url = fmt::format("http://127.0.0.1:{}/shell", BENCH.port);
  if (auto created = BENCH.app->create_window(*config); !created) {
    std::fprintf(stderr, "roundtrip-bench: %s\n", created.error().c_str());
    BENCH.app->request_exit(1);
  }
}

// Prints the run's measurements and ends the run.
void report() {
  const int status = BENCH.result.contains("error") ? 1 : 0;
  std::printf("%s\n", BENCH.result.dump().c_str());
  std::fflush(stdout);
  BENCH.result["status"] = status;
  if (BENCH.app)
    BENCH.app->request_exit(status);
  else
    gtk_main_quit();
}

int run_shell() {
  return bench::run_shell("roundtrip-bench", BENCH.port, [](shell::AppHandle& app) {
    BENCH.app = app;
    start_shell();
  });
}

int run_bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  start_bare();
  gtk_main();
  return BENCH.result.value("status", 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "shell" && mode != "bare" && mode != "script") {
    std::fprintf(stderr, "usage: roundtrip-bench shell|bare|script [trivial calls] [large calls]\n");
    return 2;
  }
  if (argc > 2) TRIVIAL_CALLS = std::atoi(argv[2]);
  if (argc > 3) LARGE_CALLS = std::atoi(argv[3]);
  if (mode == "script") {
    std::printf("%s\n", bench_script("program", "program").c_str());
    return 0;
  }
  install_panic_hook();
  BENCH.server.set_keep_alive_max_count(1);
  BENCH.server.Get("/" + mode, [mode](const httplib::Request&, httplib::Response& res) {
    res.set_content(bench_page(mode), "text/html");
  });
  BENCH.server.Post(R"(/result/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard guard(BENCH.lock);
      BENCH.result = json::parse(req.body, nullptr, false);
      if (!BENCH.result.is_object()) BENCH.result = {{"error", "the page sent no result"}};
    }
    res.set_content("", "text/plain");
    if (BENCH.app) {
      BENCH.app->run_on_main(report);
    } else {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer) -> gboolean {
            report();
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
  });
  BENCH.port = BENCH.server.bind_to_any_port("127.0.0.1");
  auto server_thread = threads::spawn_thread("bench http server", [] { BENCH.server.listen_after_bind(); });
  if (!server_thread || BENCH.port <= 0) return 1;
  const int status = mode == "shell" ? run_shell() : run_bare(argc, argv);
  BENCH.server.stop();
  (void)server_thread->join();
  return status;
}
