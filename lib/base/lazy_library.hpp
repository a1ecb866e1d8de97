// Libraries that only some features need (HTTP, PulseAudio, signatures and digests, PDF
// printing) are opened on first use instead of at start. Every shared object loaded at start
// costs start-up time in the dynamic loader, which looks up each of its symbols among all the
// objects already there; these libraries and what they bring in (TLS, LDAP, codecs, NSS) are
// some forty objects. The program calls their functions through a table of pointers, resolved
// by name the first time the table is asked for: the SDL way of loading audio back ends.
//
// A library's table is declared with an X-macro listing its functions:
//
//   #define LIBFOO_FUNCTIONS(F) F(foo_open) F(foo_close)
//   struct Functions { LIBFOO_FUNCTIONS(LAZY_LIBRARY_SLOT) };
//   const Functions& foo() {
//     static const Functions table =
//         lazy_library::open<Functions>("libfoo.so.1", {LIBFOO_FUNCTIONS(LAZY_LIBRARY_NAME)});
//     return table;
//   }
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

}  // namespace lazy_library
