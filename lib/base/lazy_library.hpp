// Libraries that only some features need (HTTP, PulseAudio, signatures and digests, PDF
// printing) are opened on first use instead of at start. Every shared object loaded at start
// costs start-up time in the dynamic loader, which looks up each of its symbols among all the
// objects already there; these libraries and what they bring in (TLS, LDAP, codecs, NSS) are
// some forty objects. The program calls their functions through a table of pointers, resolved
// by name the first time the table is asked for: the SDL way of loading audio back ends.
//
// A library's table is declared in a namespace of its own, from an X-macro listing its
// functions; `api()` opens the library on its first call:
//
//   #define LIBFOO_FUNCTIONS(F) F(foo_open) F(foo_close)
//   namespace libfoo {
//   LAZY_LIBRARY("libfoo.so.1", LIBFOO_FUNCTIONS)
//   }
//   ... libfoo::api().foo_open(...);
//
// A third argument, a function taking the table, runs once after the library is opened (a
// library's global initialisation).
//
// The libraries are dependencies of the program's package, as they were when the loader opened
// them at start: one that cannot be opened, or lacks a function, is a broken installation and
// raises a panic naming the library and the error, at the first use instead of at start.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

// A table slot: a pointer of the exact type of the library's function, from its header.
#define LAZY_LIBRARY_SLOT(name) decltype(&::name) name;
#define LAZY_LIBRARY_NAME(name) #name,

namespace lazy_library {
namespace detail {

// Opens `soname` (once per process; later calls find it open) and stores the address of each of
// `names` in `slots`, in order. Panics when the library cannot be opened or lacks a name.
void resolve(const char* soname, std::span<const char* const> names, void** slots);

}  // namespace detail

// The table of `soname`'s functions named in `names`, in the order `Functions` declares its
// slots (both come from one X-macro).
template <class Functions, std::size_t N>
Functions open(const char* soname, const char* const (&names)[N]) {
  static_assert(sizeof(Functions) == N * sizeof(void*), "one slot for each name");
  std::array<void*, N> slots{};
  detail::resolve(soname, names, slots.data());
  Functions table;
  std::memcpy(&table, slots.data(), sizeof(table));
  return table;
}

// The table `open` made, kept for the process: opened on the first call (then `on_open` runs
// with it), and again on the next call after a panic.
template <class Functions, std::size_t N>
const Functions& opened(const char* soname, const char* const (&names)[N],
                        void (*on_open)(const Functions&) = nullptr) {
  static const Functions table = [&] {
    Functions made = open<Functions>(soname, names);
    if (on_open != nullptr) on_open(made);
    return made;
  }();
  return table;
}

}  // namespace lazy_library

// `struct Functions`, a slot for each function that FUNCTIONS lists, and `api()`, the table of
// `soname`'s functions; an optional third argument runs once when the library is opened.
#define LAZY_LIBRARY(soname, FUNCTIONS, ...)                                                           \
  struct Functions {                                                                                   \
    FUNCTIONS(LAZY_LIBRARY_SLOT)                                                                       \
  };                                                                                                   \
  inline const Functions& api() {                                                                      \
    return lazy_library::opened<Functions>(soname,                                                     \
                                           {FUNCTIONS(LAZY_LIBRARY_NAME)} __VA_OPT__(, ) __VA_ARGS__); \
  }
