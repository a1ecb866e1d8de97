// Files built into the binary by the assembler (no generated sources):
//   EMBED_FILE(my_text, "/abs/path/my_text.js");
//   std::string_view text = EMBEDDED(my_text);
// The text is followed by a NUL byte that is not part of it. The object file that embeds a
// file must list it in its OBJECT_DEPENDS, since the compiler's dependency list does not.
#pragma once

#include <cstddef>
#include <string_view>

#define EMBED_FILE(symbol, path)            \
  asm(".section .rodata\n"                  \
      ".balign 16\n"                        \
      ".global " #symbol                    \
      "_begin\n"                            \
      ".hidden " #symbol "_begin\n" #symbol \
      "_begin:\n"                           \
      ".incbin \"" path                     \
      "\"\n"                                \
      ".global " #symbol                    \
      "_end\n"                              \
      ".hidden " #symbol "_end\n" #symbol   \
      "_end:\n"                             \
      ".byte 0\n"                           \
      ".previous\n");                       \
  extern "C" const char symbol##_begin[];   \
  extern "C" const char symbol##_end[]

#define EMBEDDED(symbol) \
  std::string_view(symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin))
