// The scripts the web-process extension runs in each window it bridges. None may rely on
// anything page script can reach: a page can prepare a window before the bridge comes to it
// (a frame's initial empty document, whose window a same-origin page then reuses), replacing
// globals, prototypes' members or `self`.
#pragma once

namespace shell::bridge_scripts {

// Run in the page's own world, as a function of (send, report, listening): the page-side
// listeners. It looks up no global name and calls no method of a built-in prototype, so
// nothing the page replaced is used: storage is objects without a prototype, names become text
// through template literals. `send` is native and answers with a promise; `report` gets what a
// listener threw; `listening` is told the first listener of each event name. Returns
// {invoke, listen, unlisten, dispatch} (without a prototype).
inline constexpr const char* PAGE = R"JS((function (send, report, listening) {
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
      listening(key);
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

// Run in the extension's own script world; gives a function of (value, min) that takes the
// long strings out of a page call's arguments, so that they travel beside the JSON text instead
// of being escaped into it and parsed back out. Only an object that the serialiser would write
// key by key qualifies: a plain one (its prototype the page's Object.prototype, or none), not an
// array, with no `toJSON` to call; and only when one of its own data properties is a string of
// at least `min` code units (read from its property descriptors, so no getter runs unless the
// strings are taken). Then it returns [copy, key, string, key, string, ...]: `copy` holds every
// other value as read once from the object, in its key order, and null in place of each string
// taken (at most MAX_TAKEN, each going in a file descriptor of its own; the rest stay in the
// copy); otherwise null, and the arguments are written whole. It uses only this world's
// built-ins, on values the page made.
inline constexpr const char* SPLIT = R"JS((function (value, min) {
  'use strict';
  const MAX_KEYS = 256, MAX_TAKEN = 16;
  if (value === null || typeof value !== 'object' || Array.isArray(value) || 'toJSON' in value) return null;
  const proto = Object.getPrototypeOf(value);
  if (proto !== null && Object.getPrototypeOf(proto) !== null) return null;
  const keys = Object.keys(value);
  if (keys.length > MAX_KEYS) return null;
  let found = false;
  for (let i = 0; i < keys.length && !found; i += 1) {
    const own = Object.getOwnPropertyDescriptor(value, keys[i]);
    found = own !== undefined && typeof own.value === 'string' && own.value.length >= min;
  }
  if (!found) return null;
  const copy = { __proto__: null };
  const taken = [copy];
  for (let i = 0; i < keys.length; i += 1) {
    const key = keys[i];
    const item = value[key];
    if (typeof item === 'string' && item.length >= min && taken.length < 1 + 2 * MAX_TAKEN) {
      copy[key] = null;
      taken[taken.length] = key;
      taken[taken.length] = item;
    } else {
      copy[key] = item;
    }
  }
  return taken;
}))JS";

}  // namespace shell::bridge_scripts
