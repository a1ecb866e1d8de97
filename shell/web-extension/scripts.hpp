// The two scripts the web-process extension runs in each window it bridges. Neither may read
// anything page script can reach: a page can prepare a window before the bridge comes to it
// (a frame's initial empty document, whose window a same-origin page then reuses), replacing
// globals, prototypes' members or `self`.
#pragma once

namespace shell::bridge_scripts {

// Run in the page's own world, as a function of (send, report): the page-side listeners. It
// looks up no global name and calls no method of a built-in prototype, so nothing the page
// replaced is used: storage is objects without a prototype, names become text through
// template literals. `send` is native and answers with a promise; `report` gets what a
// listener threw. Returns {invoke, listen, unlisten, dispatch} (without a prototype).
inline constexpr const char* PAGE = R"JS((function (send, report) {
  'use strict';
  const lists = { __proto__: null };
  const unlisten = function (event, handler) {
    const list = lists[`${event}`];
    if (list === undefined) return;
    for (let i = 0; i < list.length; i += 1) {
      if (list[i] !== handler) continue;
      for (let j = i + 1; j < list.length; j += 1) list[j - 1] = list[j];
      list.length -= 1;
      delete list[list.length];
      return;
    }
  };
  const listen = function (event, handler) {
    const key = `${event}`;
    let list = lists[key];
    if (list === undefined) {
      list = { __proto__: null, length: 0 };
      lists[key] = list;
    }
    let known = false;
    for (let i = 0; i < list.length; i += 1) if (list[i] === handler) known = true;
    if (!known) {
      list[list.length] = handler;
      list.length += 1;
    }
    return () => unlisten(key, handler);
  };
  const dispatch = function (event, payload) {
    const list = lists[event];
    if (list === undefined) return;
    const count = list.length;
    const handlers = { __proto__: null };
    for (let i = 0; i < count; i += 1) handlers[i] = list[i];
    for (let i = 0; i < count; i += 1) {
      try {
        handlers[i]({ event, payload });
      } catch (error) {
        report(error);
      }
    }
  };
  const invoke = function (name, args) {
    return send(name, args);
  };
  return { __proto__: null, invoke, listen, unlisten, dispatch };
}))JS";

// Run in the extension's own script world, as a function of (hidden, shown, dispatch): marks
// the document unloading from its first pagehide until a later pageshow (a page restored from
// the back-forward cache works again). `event.isTrusted` cannot be forged, so only the
// browser's own events move the mark; page script never reaches these listeners.
inline constexpr const char* OWN = R"JS((function (hidden, shown, dispatch) {
  'use strict';
  addEventListener('pagehide', (event) => { if (event.isTrusted) hidden(); }, true);
  addEventListener('pageshow', (event) => { if (event.isTrusted) shown(dispatch); }, true);
}))JS";

}  // namespace shell::bridge_scripts
