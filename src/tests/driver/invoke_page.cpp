#include "invoke_page.hpp"

#include <httplib.h>

#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/console.hpp"
#include "support/page_post.hpp"

namespace invoke_driver {

namespace {

// Every event the program sends to its pages.
constexpr const char* EVENTS[] = {"desktop-window-restored",    "desktop-window-hidden",
                                  "prevent-sleep-tray-clicked", "app-exit-requested",
                                  "tovrane-native-drag-hover",  "tovrane-native-drop",
                                  "shell-download-finished",    "server-status",
                                  "notification-clicked",       "voice-input-shortcut",
                                  "screen-capture-shortcut",    "meeting-call-detection-snapshot",
                                  "shell-print-failed",         "global-shortcut",
                                  "notification-action"};

// How a driver page reports back: a report that fails on the way is sent again, and never
// counts as an answer. A script error on the page is printed too, so a run that waits out its
// time limit shows why.
const std::string REPORTING = std::string(test_support::PAGE_POST) + R"(
window.addEventListener('error', (e) => post('/line', {pageError: String(e.message)}));
window.addEventListener('unhandledrejection', (e) => post('/line', {pageError: String(e.reason)}));
)";

// How long a connection's request is waited for. A busy machine's network process may send it
// well after connecting; a connection that never sends one holds the server's end this long.
constexpr time_t REQUEST_WAIT_SECONDS = 5;

// The run's output: lines from the main thread and the report server's threads, none after the last.
std::mutex OUTPUT_LOCK;
bool OUTPUT_ENDED = false;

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

}  // namespace

void print_line(const line_json& line) {
  std::lock_guard lock(OUTPUT_LOCK);
  if (!OUTPUT_ENDED) console::out(line.dump());
}

void end_output(const std::optional<line_json>& last) {
  std::lock_guard lock(OUTPUT_LOCK);
  if (last && !OUTPUT_ENDED) console::out(last->dump());
  OUTPUT_ENDED = true;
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
{}
// {{"__text": [piece, n]}} anywhere in a call's arguments stands for the text of `piece` n times
// over, made in the page: texts larger than a command line may hold.
const expand = (value) => {{
  if (Array.isArray(value)) return value.map(expand);
  if (value === null || typeof value !== 'object') return value;
  const keys = Object.keys(value);
  if (keys.length === 1 && keys[0] === '__text') return value.__text[0].repeat(value.__text[1]);
  return Object.fromEntries(keys.map((key) => [key, expand(value[key])]));
}};
(async () => {{
  for (const [name, args] of {}) {{
    if (name === '__sleep') {{
      await new Promise((done) => setTimeout(done, args.ms));
      continue;
    }}
    if (name === '__repeat') {{
      // As a page that polls: the call `times` times with a pause after each, the answers kept
      // in the page; one line at the end counts them (and the items of their array fields).
      const [call, callArgs] = args.call;
      const line = {{name: call, repeated: 0, resolved: 0, rejected: 0, lengths: {{}}}};
      for (let i = 0; i < args.times; i++) {{
        try {{
          const value = await window.__DESKTOP_INTERNALS__.invoke(call, callArgs);
          line.resolved++;
          for (const [key, item] of Object.entries(value ?? {{}}))
            if (Array.isArray(item)) line.lengths[key] = (line.lengths[key] ?? 0) + item.length;
        }} catch (error) {{
          line.rejected++;
          line.lastRejection = error === undefined ? null : error;
        }}
        line.repeated++;
        await new Promise((done) => setTimeout(done, args.pauseMs ?? 0));
      }}
      await post('/line', line);
      continue;
    }}
    if (name === '__wait_for_file') {{
      const until = Date.now() + args.ms;
      const query = '/exists?path=' + encodeURIComponent(args.path);
      while (Date.now() < until && (await fetch(query).then((r) => r.text(), () => '')) !== 'yes')
        await new Promise((done) => setTimeout(done, 50));
      continue;
    }}
    let line;
    try {{
      const value = await window.__DESKTOP_INTERNALS__.invoke(name, expand(args));
      line = {{name, resolved: value === undefined ? null : value}};
    }} catch (error) {{
      line = {{name, rejected: error === undefined ? null : error}};
    }}
    await post('/line', line);
  }}
  await post('/answer', {{done: true}});
}})();
</script></body></html>)",
        listener_script("/event"), REPORTING, script_literal(*options.calls));
  }
  return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>tovrane-invoke</title></head>
<body><script>
{}
{}
(async () => {{
  let answer;
  try {{
    const value = await window.__DESKTOP_INTERNALS__.invoke({}, {});
    answer = {{resolved: value === undefined ? null : value}};
  }} catch (error) {{
    answer = {{rejected: error === undefined ? null : error}};
  }}
  await post('/answer', answer);
}})();
</script></body></html>)",
                     listener_script("/event"), REPORTING, script_literal(json(options.command)),
                     script_literal(options.args));
}

void take_one_request_per_connection(httplib::Server& server) {
  // One request per connection, so stopping never waits for a second one. The wait for the
  // first one is the keep-alive time: a connection closed before its request came fails the
  // page's report, which then looks like a call the program never answered.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(REQUEST_WAIT_SECONDS);
}

}  // namespace invoke_driver
