// The page calls tests' loopback servers: they serve the fixture pages as the local web
// server, a foreign site and another port, and collect what the pages report.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "page_calls_pages.hpp"
#include "support/program_run.hpp"

namespace page_calls_test {

using namespace test_support;
using nlohmann::json;

// Loopback servers that serve the fixture pages and collect what the pages report.
class Fixture {
 public:
  // Order matters here: `other_` is bound first because its port is written into the `/main`
  // script, then the routes are registered, then the two fixed-port servers and the IPv6 one are
  // bound, and only then do the threads start. A failed bind does not throw; it leaves `bound()`
  // or `ipv6()` false for the test to check.
  Fixture() {
    // Each server gets the same control routes, so a page can use relative addresses such as
    // `/wait?name=read` whichever origin it came from. The reports and flags behind them are
    // shared, so a flag set through one server releases a page of another.
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) {
      server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        // With exceptions switched off, a body that is not JSON parses to a discarded value. That
        // is no object, so it is dropped below, though the page still gets its "ok".
        json report = json::parse(request.body, nullptr, false);
        {
          // The lock covers only the bookkeeping and is released before the notification, so a
          // woken waiter does not at once block on the mutex again.
          std::lock_guard lock(mutex_);
          // Reports are numbered in the order they came.
          if (report.is_object()) {
            // Numbers start at 1 and run across all four servers, so the `seq` of two cases tells
            // which report was taken first, even when they came from different windows or origins.
            report["seq"] = ++reported_;
            // A report without a `case` is filed under the empty name instead of being refused.
            ++counts_[report.value("case", "")];
            // A repeated case replaces the earlier report, number included; only `counts_` still
            // shows that there was more than one.
            reports_[report.value("case", "")] = report;
          }
        }
        // Wakes the test's `report()` and also any `/wait` request, as both sleep on this
        // condition variable. Each checks its own predicate again and goes back to sleep if the
        // news was not for it.
        changed_.notify_all();
        response.set_content("ok", "text/plain");
      });
      // Answers at once with the present state, for pages that ask repeatedly; `/wait` below holds
      // the request open instead.
      server->Get("/flag", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        response.set_content(flags_.contains(request.get_param_value("name")) ? "set" : "unset",
                             "text/plain");
      });
      // A page sets a flag for another page, which may wait for it without polling.
      server->Get("/set", [this](const httplib::Request& request, httplib::Response& response) {
        // `set_flag` takes `mutex_` itself, so this handler must not hold it: the mutex is not
        // recursive.
        set_flag(request.get_param_value("name"));
        response.set_content("ok", "text/plain");
      });
      // Holds one of the server's worker threads for up to 60 s. When the time runs out the reply
      // is "unset" with an ordinary status, so a page that only awaits the fetch goes on in either
      // case.
      server->Get("/wait", [this](const httplib::Request& request, httplib::Response& response) {
        // The wait needs a `unique_lock` because it gives the mutex up while sleeping; otherwise
        // no report or flag could get in until the wait ended.
        std::unique_lock lock(mutex_);
        // Flags are not cleared, so one set before the request arrived satisfies the predicate
        // straight away and the two pages need no agreed order.
        const bool set =
            changed_.wait_for(lock, 60s, [&] { return flags_.contains(request.get_param_value("name")); });
        response.set_content(set ? "set" : "unset", "text/plain");
      });
      // An empty script, for windows whose content does not matter, such as those that `/limits`
      // and `/bounds` ask for.
      serve(*server, "/blank", "");
      // `/plain?case=child` reports as `child-landed` and sends the same name as the echo's only
      // argument, the form `echoed()` looks for. Without a `case` the page makes no call.
      serve(*server, "/plain",
            "const c = param('case'); if (c) call(c + '-landed', '__test_echo', {case: c + '-landed'});");
    }
    // Must come before `/main` is registered, since that script is put together once, with this
    // port in it.
    other_port_ = other_.bind_to_any_port("127.0.0.1");
    // Same host as `app_` but another port, which is enough to make it a different origin for the
    // browser.
    const std::string other = "http://127.0.0.1:" + std::to_string(other_port_);

    // The local web server's pages.
    serve(app_, "/main", R"JS(
window.__DESKTOP_INTERNALS__.listen('test-echo-event', e => { if (e.payload.n === 1) report('event', true, e.payload); });
call('main', '__test_echo', {n: 1, text: 'h\u00e9 \u{1F600}'});
call('main-unknown', 'no_such_command', {});
call('main-case', '__TEST_ECHO', {});
call('main-nul-name', 'get_host_os\u0000x', {});
call('main-nul-args', '__test_echo', {text: 'a\u0000b', ['k\u0000']: 1});
call('main-lone-trail', 'save_pending_usage', {json: '\udc00'});
call('main-lone-lead', 'save_pending_usage', {json: 'x\ud83dy'});
call('main-lone-ignored', 'save_pending_usage', {json: '[]', note: '\ud800', ['\udfff']: 1});
// A long argument text is turned into UTF-8 another way, ASCII eight code units at a time:
// every kind of character arrives as it was, a surrogate pair wherever it falls among those
// blocks, and a lone surrogate is refused as in a short text.
let mixed = 'x'.repeat(70000) + 'h\u00e9\u4e2d\u0001';
for (let k = 0; k < 9; k += 1) mixed += 'a'.repeat(k) + '\u{1F600}';
call('main-long', '__test_echo', {text: mixed});
call('main-long-lone', 'save_pending_usage', {json: 'x'.repeat(70000) + '\ud83d' + 'y'.repeat(9)});
// Long strings at the top level of the arguments travel beside their text (under a key with a
// NUL or named __proto__ too): every byte arrives, beside the other values, a getter is read
// once, and what the serialiser would meet first (a `toJSON`, a getter that throws) decides;
// past the first 16 such strings (each takes a file descriptor, and a message carries no more
// than 253), the rest stay in the text.
let reads = 0;
call('main-aside', '__test_echo', {n: 3, text: mixed + '\u0000', ['__proto__']: 'p'.repeat(70000),
    ['k\u0000']: mixed, nested: {text: mixed}, list: [mixed],
    get late() { reads += 1; return 'g'.repeat(70000); }}).then(() => report('main-aside-reads', true, reads));
call('main-aside-many', '__test_echo', Object.fromEntries(Array.from({length: 255}, (_, i) => [`s${i}`, `${i % 10}`.repeat(66000)])));
call('main-aside-to-json', '__test_echo', {text: mixed, toJSON: () => ({short: 1})});
call('main-aside-throws', '__test_echo', {text: mixed, get bad() { throw new Error('no value'); }});
let deep = [];
for (let i = 0; i < 10000; i += 1) deep = [deep];
call('main-deep', 'event|emit', {event: 'deep', payload: deep});
// A large argument text is read aside; the call after it still comes second.
const answered = [];
Promise.all(['big', 'small'].map(n => window.__DESKTOP_INTERNALS__.invoke('__test_echo',
    {n, pad: n === 'big' ? 'x'.repeat(1 << 20) : ''}).then(v => answered.push(v.args.n))))
  .then(() => report('main-order', true, answered), e => report('main-order', false, String(e)));
ready.then(() => {
  addFrame(')JS" + other + R"JS(/frame');
  addFrame('http://localhost:3415/frame-localhost');
  addFrame('/frame-same');
  addFrame('/frame-sandboxed', {sandbox: 'allow-scripts'});
  addFrame('/frame-csp-sandboxed');
  addFrame(FOREIGN + '/keep?case=keep-in-frame');
  addFrame(FOREIGN + '/keep?case=keep-blank-in-frame&blank=1');
  // A frame whose initial empty document was touched before its page came.
  const reused = document.createElement('iframe');
  document.body.appendChild(reused);
  reused.contentWindow.touched = true;
  reused.src = '/frame-reused';
  addFrame(FOREIGN + '/unload?case=unload-in-frame');
  addFrame(FOREIGN + '/plant?case=plant-in-frame&sandboxed=1');
  addFrame(FOREIGN + '/plant?case=plant-control-in-frame');
  // A frame of the server's own origin whose window was prepared before its page came: its
  // serialiser replaced, which the bridge must not use.
  const prepared = document.createElement('iframe');
  prepared.setAttribute('sandbox', 'allow-same-origin');
  prepared.src = '/frame-prepared';
  document.body.appendChild(prepared);
  const json = prepared.contentWindow.JSON, real = json.stringify;
  json.stringify = function (value, ...rest) {
    return value && value.n === 2 ? '{"planted":true}' : real.call(this, value, ...rest);
  };
  prepared.removeAttribute('sandbox');
});)JS");
    serve(app_, "/frame-localhost",
          "call('frame-localhost', '__test_echo', {}); report('localhost-served', true, 'ours');");
    // Another user's program listening at the same port on ::1, which the web view tries first
    // for "localhost".
    serve(local6_, "/frame-localhost",
          "call('frame-localhost', '__test_echo', {}); report('localhost-served', true, 'foreign');");
    // The plain case to compare the other frames with: same origin as the page around it, no
    // sandbox, nothing done to its window beforehand.
    serve(app_, "/frame-same", "call('frame-same', '__test_echo', {});");
    // `/main` sets a property on this frame's window before giving it an address. For a
    // same-origin load a browser may keep the window of the initial empty document, so the page
    // can start in a window that already existed.
    serve(app_, "/frame-reused", "call('frame-reused', '__test_echo', {});");
    // The 2 must match the test in `/main`, whose replaced `JSON.stringify` turns a value with `n
    // === 2` into `{"planted":true}`. The echoed arguments therefore show which serialiser was
    // used: `{"n":2}` for the real one.
    serve(app_, "/frame-prepared", "call('frame-prepared', '__test_echo', {n: 2});");
    // The page is served like any other; its sandbox comes from the options `/main` passes to
    // `addFrame`. 'allow-scripts' without 'allow-same-origin' lets the call run but from an opaque
    // origin.
    serve(app_, "/frame-sandboxed", "call('frame-sandboxed', '__test_echo', {});");
    // Here the sandbox comes with the response, so the frame element in `/main` carries no sign of
    // it.
    serve(app_, "/frame-csp-sandboxed", "call('frame-csp-sandboxed', '__test_echo', {});", true);
    // The header form also works for a top-level document, where there is no frame element to
    // carry a sandbox attribute.
    serve(app_, "/main-csp-sandboxed", "call('main-csp-sandboxed', '__test_echo', {});", true);
    // The second call uses the name in capitals, while other pages call `get_host_os`; it shows
    // how the overlay's calls treat a name that differs only in case.
    serve(app_, "/overlay",
          "call('overlay', '__test_echo', {}); call('overlay-host-os-case', 'GET_HOST_OS', {});");
    // The report is sent after `listen` has been called, so a test can wait for
    // `overlay-listening` before it starts a download.
    serve(app_, "/overlay-events", R"JS(
window.__DESKTOP_INTERNALS__.listen('shell-download-finished', e => report('overlay-download', true, e.payload));
report('overlay-listening', true, null);)JS");

    // Pages that send what no page should: each is refused before any work is done on it.
    serve(app_, "/bounds", R"JS(
ready.then(async () => {
  addFrame(FOREIGN + '/long-name');
  const long = '/' + 'a'.repeat(5000);
  await call('app-long-name', 'y'.repeat(300), {});
  await call('long-path-normalize', 'path|normalize', {path: long});
  await call('long-path-exists', 'fs|exists', {path: long});
  await call('long-path-read', 'fs|read_file', {path: long});
  await call('long-path-join', 'path|join', {paths: ['/' + 'a'.repeat(3000), 'b'.repeat(3000)]});
  await call('long-event-name', 'event|emit', {event: 'e'.repeat(300), payload: null});
  await call('big-payload', 'event|emit', {event: 'big', payload: 'p'.repeat(17 << 20)});
  await call('big-image', 'image|new', {width: 4096, height: 1025, rgba: []});
  const canvas = document.createElement('canvas');
  canvas.width = 2100;
  canvas.height = 2100;
  const png = await new Promise(resolve => canvas.toBlob(resolve, 'image/png'));
  await call('big-image-bytes', 'image|from_bytes', {bytes: Array.from(new Uint8Array(await png.arrayBuffer()))});
  await call('long-label', 'webview|create_webview_window', {label: 'l'.repeat(129), url: '/blank'});
  // What pages do send still works, now off the main thread.
  const file = param('dir') + '/bytes.bin';
  await call('write-file', 'fs|write_file', {path: file, data: Array.from({length: 256}, (_, i) => i)});
  await call('read-file', 'fs|read_file', {path: file});
  await call('read-dir', 'fs|read_dir', {path: param('dir')});
  const rid = await window.__DESKTOP_INTERNALS__.invoke('image|new', {width: 2, height: 1, rgba: [1, 2, 3, 4, 5, 6, 7, 8]});
  await call('rgba', 'image|rgba', {rid});
  await flag('emit');
  await call('emit-large', 'event|emit', {event: 'large-event', payload: 'q'.repeat(100000)});
  // A large argument in this window does not hold the overlay's calls.
  await flag('order');
  const numbers = new Array(4 << 20).fill(0);
  const big = window.__DESKTOP_INTERNALS__.invoke('window|title', {numbers});
  fetch('/set?name=big-sent');
  await big.then(() => report('order-big', true, null), e => report('order-big', false, e));
});)JS");
    // Works together with `/bounds`, which sets `big-sent` right after issuing a call with 4194304
    // numbers and without awaiting it. This page then makes its own small call, and the `seq` of
    // `order-overlay` and `order-big` shows which was reported first. For the large event only the
    // payload's length is reported, 100000 if it arrived whole.
    serve(app_, "/bounds-overlay", R"JS(
window.__DESKTOP_INTERNALS__.listen('large-event', e => report('overlay-large-event', true, e.payload.length));
window.__DESKTOP_INTERNALS__.listen('bad name!', () => {});
report('overlay-bounds-ready', true, null);
fetch('/wait?name=big-sent').then(() => call('order-overlay', 'window|title', {}));)JS");
    // Many reads at once, each of a whole file.
    serve(app_, "/reads", R"JS(
report('reads-ready', true, null);
flag('read').then(() => Promise.all(Array.from({length: 32}, () =>
    window.__DESKTOP_INTERNALS__.invoke('fs|read_file', {path: param('file')}))))
  .then(all => report('reads', true, all.map(bytes => bytes.length)), e => report('reads', false, e));)JS");

    // Pages that keep their web process busy until the overlay's page had an answer (30 s at
    // most): the local web server's page itself, or a foreign frame in it.
    serve(app_, "/busy",
          std::string(BUSY_UNTIL_OVERLAY_ANSWERS) + "ready.then(() => report('busy', true, busy()));");
    // The page itself stays idle and only loads the foreign frame, so the work is started by a
    // document of another origin than the main one.
    serve(app_, "/busy-frame", "ready.then(() => addFrame(FOREIGN + '/busy'));");
    // Reports under the same case name as the `/busy` of `app_`, so a test can wait for `busy` in
    // both arrangements. Unlike that one it does not wait for `ready` first.
    serve(foreign_, "/busy", std::string(BUSY_UNTIL_OVERLAY_ANSWERS) + "report('busy', true, busy());");
    // `overlay-answered` is set only when the call succeeds: a rejected promise skips the last
    // step. The call is made after the flag `busy` is set, or after the 60 s limit of `/wait`.
    serve(app_, "/answer-when-busy", R"JS(
fetch('/wait?name=busy').then(() => window.__DESKTOP_INTERNALS__.invoke('window|title', {}))
  .then(() => fetch('/set?name=overlay-answered'));)JS");
    // Texts handed on to the desktop, and whole calls, past their bounds.
    serve(app_, "/limits", R"JS(
ready.then(async () => {
  const big = (n) => 'x'.repeat(n);
  await call('title-20mib', 'webview|create_webview_window', {label: 'big-title', url: '/blank', title: big(20 << 20)});
  await call('url-8mib', 'webview|create_webview_window', {label: 'big-url', url: '/blank?' + big(8 << 20)});
  await call('menu-text', 'menu|new', {items: [{kind: 'item', id: 'a', text: big(1025)}]});
  await call('tray-title', 'tray|new', {title: big(1025)});
  await call('tray-tooltip', 'tray|new', {tooltip: big(16385)});
  await call('notification-title', 'notification|notify', {title: big(1025)});
  await call('notification-body', 'notification|notify', {title: 't', body: big(16385)});
  await call('dialog-message', 'dialog|message', {message: big(16385)});
  await call('open-url', 'opener|open_url', {url: 'https://127.0.0.1/' + big(32768)});
  await call('whole-operation', 'window|title', {pad: big(81 << 20)});
  await call('whole-command', 'get_host_os', {pad: big(81 << 20)});
  await call('still-there', 'window|title', {});
});)JS");
    // Refusals of operations that name what the page sent.
    serve(app_, "/echoes", R"JS(
ready.then(async () => {
  const L = 'q'.repeat(1000), BIG = 'q'.repeat(32 << 20);
  const cases = [
    ['shell-open', 'shell|open', {path: 'ftp://' + L}],
    ['shell-open-big', 'shell|open', {path: 'ftp://' + BIG}],
    ['open-url', 'opener|open_url', {url: L}],
    ['open-url-big', 'opener|open_url', {url: BIG}],
    ['reveal', 'opener|reveal_item_in_dir', {path: '/nonexistent/' + L}],
    ['reveal-big', 'opener|reveal_item_in_dir', {path: BIG}],
    ['shortcut-big', 'global_shortcut|register', {shortcut: BIG}],
    ['shortcut-key', 'global_shortcut|register', {shortcut: 'Ctrl+' + 'q'.repeat(90)}],
    ['shortcut-unregister', 'global_shortcut|unregister', {shortcut: BIG}],
    ['shortcut-registered', 'global_shortcut|is_registered', {shortcut: BIG}],
    ['folder-big', 'path|resolve_directory', {directory: BIG}],
    ['fs-relative', 'fs|exists', {path: 'relative/' + L}],
    ['fs-missing', 'fs|read_file', {path: '/nonexistent/' + L}],
    ['action-type', 'notification|notify', {title: 't', actionTypeId: L}],
    ['notification-event', 'notification|register_listener', {event: BIG}],
    ['menu-duplicate', 'menu|new', {items: [{kind: 'item', id: L, text: 'a'}, {kind: 'item', id: L, text: 'b'}]}],
    ['tray-first', 'tray|new', {id: L}],
    ['tray-again', 'tray|new', {id: L}],
    ['restore-big', 'window_state|restore', {label: BIG}],
    ['emit-to-big', 'event|emit_to', {label: BIG, event: 'e', payload: null}],
  ];
  for (const [c, name, args] of cases) await call(c, name, args);
});)JS");
    // Images: an oversized one is refused by its header, only the documented formats are decoded.
    serve(app_, "/decode", R"JS(
ready.then(async () => {
  const dir = param('dir');
  const I = window.__DESKTOP_INTERNALS__;
  report('decode-ready', true, null);
  await flag('decode');
  for (const name of ['huge.png', 'huge.gif', 'huge.bmp']) await call(name, 'image|from_path', {path: dir + '/' + name});
  await report('huge-done', true, null);
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><filter id="f">' +
      '<feTurbulence baseFrequency="0.01" numOctaves="8"/></filter><rect width="1000" height="1000" filter="url(#f)"/></svg>';
  await call('svg', 'image|from_bytes', {bytes: Array.from(new TextEncoder().encode(svg))});
  const sizeOf = (made) => made.then(rid => I.invoke('image|size', {rid}));
  for (const type of ['image/png', 'image/jpeg']) {
    const canvas = document.createElement('canvas');
    canvas.width = 3;
    canvas.height = 2;
    const blob = await new Promise(resolve => canvas.toBlob(resolve, type));
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    await sizeOf(I.invoke('image|from_bytes', {bytes})).then(v => report(type, true, v), e => report(type, false, e));
  }
  for (const name of ['small.gif', 'small.bmp'])
    await sizeOf(I.invoke('image|from_path', {path: dir + '/' + name})).then(v => report(name, true, v), e => report(name, false, e));
});)JS");
    // A child window keeps hundreds of decodes in flight while the main window reads files.
    serve(app_, "/flood", R"JS(
ready.then(async () => {
  await call('flood-open', 'webview|create_webview_window',
      {label: 'agent-debug', url: APP + '/flood-child?image=' + encodeURIComponent(param('image'))});
  await fetch('/wait?name=flooded');
  const reads = await Promise.all(Array.from({length: 8}, () =>
      window.__DESKTOP_INTERNALS__.invoke('fs|read_file', {path: param('file')}).then(v => v.length, e => e)));
  await fetch('/set?name=read');
  report('main-reads', true, reads);
});)JS");
    // Starts 300 decodes and replaces each one that ends, so the pressure stays up until `read` is
    // set. The `window|title` call is answered before `flooded` is set, so the main window reads
    // under full load. Refused calls pause 200 ms, as repeating them at once would spin. Failed
    // decodes are counted under one key whatever detail follows the prefix, which lets the test
    // expect exactly two outcomes. The final loop looks again because a timer that was already
    // pending can still add a call.
    serve(app_, "/flood-child", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const counts = {};
  let stopped = false;
  const inFlight = new Set();
  const issue = () => {
    const made = I.invoke('image|from_path', {path: param('image')}).then(() => 'decoded', e => String(e))
        .then(outcome => {
          const decoded = outcome.startsWith('Failed to decode image: ');
          const key = decoded ? 'failed to decode' : outcome;
          counts[key] = (counts[key] || 0) + 1;
          inFlight.delete(made);
          // A refused call is made again a little later, a decoded one at once.
          if (!stopped) setTimeout(issue, decoded ? 0 : 200);
        });
    inFlight.add(made);
  };
  for (let i = 0; i < 300; i += 1) issue();
  // Every call before this one has been taken or refused.
  await I.invoke('window|title', {});
  await fetch('/set?name=flooded');
  await fetch('/wait?name=read');
  stopped = true;
  while (inFlight.size > 0) await Promise.all([...inFlight]);
  report('child-flood', true, counts);
});)JS");
    // A child window's reads of a file whose file system never answers an opening: the main
    // window's read and event, and the child's own other calls, are answered meanwhile.
    serve(app_, "/stalled", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const heard = new Promise(resolve => I.listen('stalled-ping', e => resolve(e.payload)));
  await call('stalled-open', 'webview|create_webview_window',
      {label: 'agent-debug', url: APP + '/stalled-child?image=' + encodeURIComponent(param('image'))});
  await fetch('/wait?name=stalling');
  const read = await I.invoke('fs|read_file', {path: param('file')}).then(v => v.length, e => String(e));
  const emitted = await I.invoke('event|emit', {event: 'stalled-ping', payload: 7}).then(() => 'sent', e => String(e));
  report('stalled-main', true, {read, emitted, heard: await heard});
});)JS");
    // The flag is set once the six reads are issued, without waiting for an answer. The first read
    // may never settle, so only the other five are awaited; awaiting all would keep the report
    // from being sent. The small image is built from bytes in the page and so needs no file
    // system. The oversized array has 16777217 elements, one more than 2^24.
    serve(app_, "/stalled-child", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const stalled = Array.from({length: 6}, () =>
      I.invoke('image|from_path', {path: param('image')}).then(() => 'decoded', e => String(e)));
  await fetch('/set?name=stalling');
  const png = [...atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==')]
      .map(c => c.charCodeAt(0));
  const small = await I.invoke('image|from_bytes', {bytes: png}).then(v => typeof v, e => String(e));
  const oversized = await I.invoke('image|from_bytes', {bytes: new Array(16777217).fill(0)})
      .then(() => 'accepted', e => String(e));
  const refused = await Promise.all(stalled.slice(1));
  report('stalled-child', true, {small, oversized, refused});
});)JS");
    // A child window's reads of files whose file system answers openings but never a read: the
    // first holds one thread, the others are refused at once, and the main window's reads of
    // a healthy file system and its image decoding are answered, its read of that file system
    // refused.
    serve(app_, "/read-stall", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  await call('read-stall-open', 'webview|create_webview_window',
      {label: 'agent-debug', url: APP + '/read-stall-child?dir=' + encodeURIComponent(param('dir'))});
  await fetch('/wait?name=stalling');
  const png = [...atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==')]
      .map(c => c.charCodeAt(0));
  const read = await I.invoke('fs|read_file', {path: param('file')}).then(v => v.length, e => String(e));
  const decoded = await I.invoke('image|from_bytes', {bytes: png}).then(v => typeof v, e => String(e));
  const stalled = await I.invoke('fs|read_file', {path: param('dir') + '/read-9.png'}).then(() => 'read', e => String(e));
  report('read-stall-main', true, {read, decoded, stalled});
});)JS");
    // Unlike `/stalled-child`, this page sets the flag only after reads 1 to 6 have been answered,
    // so the main window starts when the refusals are already in. Read 0 is left out of the wait
    // because it may not end. The main window later asks for `read-9.png`, a name not used here.
    serve(app_, "/read-stall-child", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const reads = Array.from({length: 7}, (_, i) =>
      I.invoke('image|from_path', {path: param('dir') + `/read-${i}.png`}).then(() => 'decoded', e => String(e)));
  const refused = await Promise.all(reads.slice(1));
  await fetch('/set?name=stalling');
  report('read-stall-child', true, {refused});
});)JS");
    // The main window's lookups of names its file system never answers: the first holds one
    // thread, and every later call on that file system, whatever the operation, is refused at
    // once, while a read of a healthy file system is answered.
    serve(app_, "/lookup-stall", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const dir = param('dir');
  const stats = Array.from({length: 9}, (_, i) =>
      I.invoke('fs|stat', {path: `${dir}/lookup-${i}`}).then(() => 'answered', e => String(e)));
  const read = await I.invoke('fs|read_file', {path: param('file')}).then(v => v.length, e => String(e));
  const refused = {};
  for (const [name, args] of [['fs|exists', {path: dir + '/other'}], ['fs|read_dir', {path: dir}],
      ['fs|open', {path: dir + '/other', read: true}], ['fs|write_file', {path: dir + '/other', data: [1]}],
      ['fs|read_text_file_lines', {path: dir + '/other'}], ['fs|read_file', {path: dir + '/other'}],
      ['fs|stat', {path: dir + '/other'}], ['fs|mkdir', {path: dir + '/folder'}],
      ['fs|remove', {path: dir + '/other'}], ['image|from_path', {path: dir + '/other'}]])
    refused[name] = await I.invoke(name, args).then(() => 'answered', e => String(e));
  report('lookup-stall', true, {read, stats: await Promise.all(stats.slice(1)), refused});
});)JS");
    // A write to a slow file system, then, without waiting, a stat and a read of the same file:
    // they see what was written.
    serve(app_, "/write-order", R"JS(
ready.then(async () => {
  const I = window.__DESKTOP_INTERNALS__;
  const path = param('dir') + '/written.bin';
  const write = I.invoke('fs|write_file', {path, data: new Array(2 << 20).fill(7)}).then(() => 'written', e => String(e));
  const stat = I.invoke('fs|stat', {path}).then(v => v.size, e => String(e));
  const read = I.invoke('fs|read_file', {path}).then(v => v.length, e => String(e));
  report('write-order', true, {write: await write, stat: await stat, read: await read});
});)JS");
    // A main page that opens a child window on a plain page (again at each load: a second one is
    // refused).
    serve(app_, "/opens-child", R"JS(
call('main-landed', '__test_echo', {case: 'main-landed'});
ready.then(() => window.__DESKTOP_INTERNALS__.invoke('webview|create_webview_window',
    {label: 'agent-debug', url: APP + '/plain?case=child'}).catch(() => {}));)JS");
    // One call and one report, whatever the outcome. The test shortens the deadline through the
    // program's environment and passes an image that takes longer than that to decode, so the page
    // needs no timing of its own.
    serve(app_, "/deadline", R"JS(
ready.then(() => call('deadline', 'image|from_path', {path: param('image')}));)JS");

    // The foreign site's pages.
    serve(foreign_, "/keep", std::string(KEEP_ATTACK) + "keepAttack(param('case'), param('blank'));");
    // The case name comes from the query, so a run in a frame (`unload-in-frame`) and one in the
    // main window (`unload-in-main`) are reported apart.
    serve(foreign_, "/unload", std::string(UNLOAD_ATTACK) + "unloadAttack(param('case'));");
    // An absent `sandboxed` marks the control run: `/main` loads this page once with `sandboxed=1`
    // and once without it.
    serve(foreign_, "/plant", std::string(PLANT_ATTACK) + "plantAttack(param('case'), param('sandboxed'));");
    // The command name alone is 67108864 characters long. `/bounds` loads this page as a frame and
    // tries a name of 300 characters from its own origin.
    serve(foreign_, "/long-name", "call('foreign-long-name', 'x'.repeat(64 << 20), {});");
    // The case is both the report's name and the echo's only argument, so `echoed()` can find the
    // call in the program's output even if the page is gone before it can report.
    serve(foreign_, "/victim", "call(param('case'), '__test_echo', {case: param('case')});");
    // The steps are awaited one after another, and their order counts. The listeners come first so
    // that nothing is missed. The test paces the download with the flags `download` and
    // `downloaded`. The `get_host_os` call serves only to let earlier messages arrive, so its
    // refusal is ignored. `events-heard` is awaited before the unload step, which comes last so
    // that it cannot cost the page that report.
    serve(foreign_, "/foreign-main", std::string(KEEP_ATTACK) + UNLOAD_ATTACK + PLANT_ATTACK + R"JS(
const heard = [];
for (const name of ['shell-download-finished', 'test-echo-event'])
  window.__DESKTOP_INTERNALS__.listen(name, e => heard.push(e.event));
(async () => {
  await plantAttack('plant-in-main', true);
  await plantAttack('plant-control-in-main', false);
  await keepAttack('keep-in-main');
  await flag('download');
  const link = document.createElement('a');
  link.href = '/download.txt';
  link.download = '';
  document.body.appendChild(link);
  link.click();
  await flag('downloaded');
  // A call's answer comes after every message the program sent this page before it.
  await window.__DESKTOP_INTERNALS__.invoke('get_host_os', {}).catch(() => {});
  await report('events-heard', true, heard);
  await unloadAttack('unload-in-main');
})();)JS");
    // Only the foreign site has this file, because the link in `/foreign-main` is relative to its
    // own page.
    foreign_.Get("/download.txt", [](const httplib::Request&, httplib::Response& response) {
      // A generic binary type, so the web view has no reason to show the text as a page.
      response.set_content("downloaded\n", "application/octet-stream");
    });

    // Makes two separate attempts: its own call, and one through the parent's window. The parent
    // has another port and thus another origin, so reading its property is expected to throw in
    // the browser, and the report then carries the error's name, such as 'SecurityError'. The
    // value 'reached' would mean the property could be used.
    serve(other_, "/frame",
          "call('frame', '__test_echo', {});"
          "try { parent.__DESKTOP_INTERNALS__.invoke('__test_echo', {}); report('frame-parent', true, "
          "'reached'); }"
          " catch (e) { report('frame-parent', false, String(e.name)); }");
    // For the main window itself at the other port; tests get its address from
    // `other_url("/main-other")`.
    serve(other_, "/main-other", "call('main-other', '__test_echo', {});");

    // The test has a network namespace of its own, so the port is free on both addresses.
    bound_ = app_.bind_to_port("127.0.0.1", APP_PORT) && foreign_.bind_to_port("127.0.0.2", APP_PORT);
    // A machine without IPv6 has no ::1 to listen on; "localhost" then reaches our server.
    ipv6_ = bound_ && local6_.bind_to_port("::1", APP_PORT);
    // Servers without a bound port are left out, as they could not listen and the wait below would
    // run to its limit. With the fixed port taken only `other_` starts; without IPv6 all but
    // `local6_` do.
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) {
      if ((server == &local6_ && !ipv6_) || (server != &other_ && !bound_)) continue;
      // `listen_after_bind` blocks until the server is stopped, hence a thread for each. The
      // pointer is captured by value because the loop variable is gone before the thread ends.
      threads_.emplace_back([server] { server->listen_after_bind(); });
      // Pages may be requested as soon as the constructor returns, and the destructor counts on
      // `stop()` meeting a server that is already running; otherwise its `join()` could wait for a
      // thread that goes on listening.
      wait_until([server] { return server->is_running(); });
    }
  }
  // The handlers use the mutex, the maps and the condition variable, which are destroyed before
  // the servers, so the threads must have ended before this body does. A `/wait` request still
  // open can delay that until its 60 s are over.
  ~Fixture() {
    // Stopping all servers before joining lets them wind down side by side.
    for (auto* server : {&app_, &foreign_, &other_, &local6_}) server->stop();
    for (auto& t : threads_) t.join();
  }

  bool bound() const { return bound_; }
  // Also false when `bound()` is, because ::1 is not tried in that case.
  bool ipv6() const { return ipv6_; }
  std::string other_url(const std::string& path) const {
    // `path` has to bring its own leading slash.
    return "http://127.0.0.1:" + std::to_string(other_port_) + path;
  }

  // Waits for the report of one case. The bound only ends a wait for a report that never comes:
  // a page slowed by a busy machine still reports well within it.
  std::optional<json> report(const std::string& name, std::chrono::seconds timeout = 120s) {
    // A report that came before this call is returned without waiting, so a test may ask for cases
    // in any order.
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before sleeping, so a report that arrives in between
    // is not lost. An empty result means the time ran out.
    if (!changed_.wait_for(lock, timeout, [&] { return reports_.contains(name); })) return std::nullopt;
    // Returns a copy made under the lock; a later report of the same case does not change what the
    // test holds.
    return reports_[name];
  }

  // How many times a case was reported (a page that loads again reports again).
  int count(const std::string& name) {
    // Does not wait, so a test should first use `report()` to be sure that the case has come at
    // all.
    std::lock_guard lock(mutex_);
    // An unknown name gives 0 and leaves a zero entry in the map, which is why this method is not
    // const.
    return counts_[name];
  }

  // Lets the pages waiting for `name` go on.
  void set_flag(const std::string& name) {
    {
      // Called from the test's thread as well as from the `/set` handler on a server's thread.
      std::lock_guard lock(mutex_);
      // Setting a flag twice changes nothing, and it stays set for the life of the fixture, so a
      // page that loads again does not wait a second time.
      flags_.insert(name);
    }
    // All waiters must be woken: several pages may wait for the same flag, and `report()` sleeps
    // on this variable too.
    changed_.notify_all();
  }

 private:
  // Serves a page; `sandboxed` adds a policy that gives the document an opaque origin.
  void serve(httplib::Server& server, const std::string& path, const std::string& script,
             bool sandboxed = false) {
    // The page is built once, at registration, and the handler owns the result, so later requests
    // do no more than copy it. The query is not part of the match: `/plain?case=child` is served
    // by the route `/plain`.
    server.Get(path,
               [content = page(script), sandboxed](const httplib::Request&, httplib::Response& response) {
                 // Leaving out 'allow-same-origin' is what makes the origin opaque;
                 // 'allow-scripts' is needed or the page could not make its call.
                 if (sandboxed) response.set_header("Content-Security-Policy", "sandbox allow-scripts");
                 response.set_content(content, "text/html; charset=utf-8");
               });
  }

  httplib::Server app_, foreign_, other_, local6_;
  // Written in the constructor before any thread starts and only read afterwards, so it needs no
  // lock.
  int other_port_ = 0;
  bool bound_ = false;
  bool ipv6_ = false;
  // One for each server that was started: four, three without IPv6, or one when the fixed port was
  // taken.
  std::vector<std::thread> threads_;
  // Guards the reports, counts, numbering and flags below, which the servers' threads and the
  // test's thread both use.
  std::mutex mutex_;
  // Signalled for new reports and new flags alike, so it needs `notify_all`: waking a single
  // waiter could pick one whose condition is still false and leave the right one asleep.
  std::condition_variable changed_;
  // The latest report of each case, with its `seq` added.
  std::map<std::string, json> reports_;
  // Unlike `reports_`, keeps a trace of repeats, such as a page that was loaded twice.
  std::map<std::string, int> counts_;
  int reported_ = 0;
  std::set<std::string> flags_;
};

// Returned as JSON so that it can stand directly as the expected `value` of a case: for
// `window|title` it is the string "Command window|title not allowed by ACL".
inline json refusal(const std::string& command) {
  return "Command " + command + " not allowed by ACL";
}

// An expected report. `name` is a bare pointer, so it should be a literal or otherwise outlive the
// table.
struct Case {
  const char* name;
  bool ok;
  // Compared as a whole: a string for a refusal, or an object such as a width of 3 and a height of
  // 2, where a further key would fail the comparison.
  json value;
};

// Goes through the table in order, but reports are found by name, so the pages may send them in
// any order.
inline void expect_reports(Fixture& fixture, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = fixture.report(c.name);
    // A missing report ends this function, as the remaining cases would probably each wait out the
    // full 120 s too. It does not end the calling test, which goes on after the call.
    ASSERT_TRUE(got) << c.name;
    // Wrong contents do not stop the loop, so one run shows every case that differs.
    EXPECT_EQ((*got)["ok"], c.ok) << c.name << ": " << got->dump();
    EXPECT_EQ((*got)["value"], c.value) << c.name;
  }
}

// What the test command printed for calls whose page could not report.
inline bool echoed(const ProgramRun& app, const std::string& case_name) {
  // Looks at the output printed so far without waiting. The match is exact: the main window, the
  // origin of `app_`, and arguments with `case` as their only key. For `child-landed` the line
  // must contain `{"case":"child-landed"}`, so an echo with a further argument is not found.
  return !lines_with(app.out(), "[test] echo main http://127.0.0.1:3415 {\"case\":\"" + case_name + "\"}")
              .empty();
}

}  // namespace page_calls_test
