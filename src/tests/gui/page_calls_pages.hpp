// The page calls tests' fixture pages: the helpers every page script gets, and the scripts
// of the attacks that foreign pages try.
#pragma once

#include <string>

namespace page_calls_test {

inline constexpr int APP_PORT = 3415;
inline constexpr const char* APP = "http://127.0.0.1:3415";
inline constexpr const char* FOREIGN = "http://127.0.0.2:3415";

inline constexpr const char* HELPERS = R"JS(
const APP = 'http://127.0.0.1:3415', FOREIGN = 'http://127.0.0.2:3415';
const report = (c, ok, value) => fetch('/report',
    {method: 'POST', mode: 'no-cors', body: JSON.stringify({case: c, ok, value})});
const call = (c, name, args) => window.__DESKTOP_INTERNALS__.invoke(name, args)
    .then(v => report(c, true, v), e => report(c, false, e));
const param = (name) => new URLSearchParams(location.search).get(name);
const loaded = (frame) => new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
const addFrame = (src, attributes = {}) => {
  const frame = document.createElement('iframe');
  for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
  frame.src = src;
  document.body.appendChild(frame);
  return frame;
};
const flag = async (name) => {
  while ((await (await fetch('/flag?name=' + name)).text()) !== 'set') await new Promise(r => setTimeout(r, 100));
};
const ready = new Promise(resolve => document.addEventListener('DOMContentLoaded', resolve));
)JS";

inline std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset='utf-8'><script>" + std::string(HELPERS) + body +
         "</script></head><body></body></html>";
}

// Holds the page's web process in a script loop that asks the server now and then
// (synchronously, so nothing else of that process runs meanwhile) whether the overlay's page
// had an answer since the loop began; "released" when it had, "held" after 30 s.
inline constexpr const char* BUSY_UNTIL_OVERLAY_ANSWERS = R"JS(
function busy() {
  const get = (path) => {
    const request = new XMLHttpRequest();
    request.open('GET', path, false);
    request.send();
    return request.responseText;
  };
  get('/set?name=busy');
  for (const end = Date.now() + 30000; Date.now() < end;) {
    for (const spin = Date.now() + 20; Date.now() < spin;);
    if (get('/flag?name=overlay-answered') === 'set') return 'released';
  }
  return 'held';
}
)JS";

// A foreign page keeps the page-side function of a child frame of its own origin (a page of
// its own, or the frame's initial empty document), points that frame at the local web
// server's origin and calls the kept function.
inline constexpr const char* KEEP_ATTACK = R"JS(
async function keepAttack(c, blank) {
  await ready;
  let child;
  if (blank) {
    // The frame's initial empty document, which has this page's origin.
    child = document.createElement('iframe');
    document.body.appendChild(child);
  } else {
    child = addFrame('/blank');
    await loaded(child);
  }
  const kept = child.contentWindow.__DESKTOP_INTERNALS__.invoke;
  child.src = APP + '/plain';
  await loaded(child);
  await kept('__test_echo', {case: c}).then(v => report(c, true, v), e => report(c, false, e));
}
)JS";

// A foreign page calls from its own pagehide and unload handlers while it navigates its frame
// to the local web server's origin; the page it lands on calls too and reports.
inline constexpr const char* UNLOAD_ATTACK = R"JS(
async function unloadAttack(c) {
  for (const type of ['pagehide', 'unload'])
    addEventListener(type, () => window.__DESKTOP_INTERNALS__.invoke('__test_echo', {case: c + '-' + type}));
  await ready;
  location.href = APP + '/plain?case=' + c;
}
)JS";

// A foreign page plants the server's origin on a frame's initial empty document (as `self`,
// which is what a page reads its own origin from) while a sandbox keeps the frame's scripts
// off, then lifts the sandbox so that a page of its own origin loads into that same window.
// Without the sandbox (the control case) the frame's first document has its scripts and the
// bridge from the start.
inline constexpr const char* PLANT_ATTACK = R"JS(
async function plantAttack(c, sandboxed) {
  await ready;
  const frame = document.createElement('iframe');
  if (sandboxed) frame.setAttribute('sandbox', 'allow-same-origin');
  frame.src = '/victim?case=' + c;
  document.body.appendChild(frame);
  frame.contentWindow.self = {origin: APP};
  frame.removeAttribute('sandbox');
  await loaded(frame);
}
)JS";

}  // namespace page_calls_test
