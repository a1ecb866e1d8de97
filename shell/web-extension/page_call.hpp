// A page call on its way from a bridged window to the UI process, and back: its name, its
// arguments as the engine's own JSON writer wrote them (in a sealed memory file when large; long
// strings at their top level beside them, in memory files of their own) and the calling
// document's origin go out; the answer settles the page's promise.
#pragma once

#include <cstddef>

#include "document.hpp"

namespace shell::bridge {

// invoke(name, args): a promise, settled by the UI process's answer. The arguments are written
// by the engine's own JSON writer (a replaced JSON.stringify is never called; a `toJSON` of the
// page's values is, as the page asked), but for the long strings at their top level, which go
// as UTF-8 beside them: neither process escapes them into JSON text or parses them back out.
JSValueRef send(JSContextRef ctx, const DocumentRef& document, std::size_t argc, const JSValueRef argv[]);

}  // namespace shell::bridge
