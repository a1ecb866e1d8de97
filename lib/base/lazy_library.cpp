/*
 * Opens a shared library and fills a table of function pointers by name; a failed load or a
 * missing name panics before the caller gets its table.
 */
#include "base/lazy_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/panic_guard.hpp"

namespace lazy_library::detail {

void resolve(const char* soname, std::span<const char* const> names, void** slots) {
  // Never closed: the functions stay in use until the process ends.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) panic_guard::panic(fmt::format("{} could not be loaded: {}", soname, ::dlerror()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    ::dlerror();
    // Slot i belongs to name i, so `slots` needs room for `names.size()` pointers.
    slots[i] = ::dlsym(library, names[i]);
    if (slots[i] == nullptr) panic_guard::panic(fmt::format("{} has no function {}", soname, names[i]));
  }
  logging::get("lazy_library")->debug("loaded {}", soname);
}

}  // namespace lazy_library::detail
