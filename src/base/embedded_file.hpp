// Files of the source tree built into the program by the assembler (no generated sources):
//   TOVRANE_EMBED_FILE(my_text, "resources/my_text.js")
//   std::string_view text = TOVRANE_EMBEDDED(my_text);
// The text is followed by a NUL byte that is not part of it.
#pragma once

#include <cstddef>
#include <string_view>

#define TOVRANE_EMBED_FILE(symbol, relative_path)       \
  asm(".section .rodata\n"                              \
      ".balign 16\n"                                    \
      ".global " #symbol                                \
      "_begin\n"                                        \
      ".hidden " #symbol "_begin\n" #symbol             \
      "_begin:\n"                                       \
      ".incbin \"" TOVRANE_SOURCE_DIR "/" relative_path \
      "\"\n"                                            \
      ".global " #symbol                                \
      "_end\n"                                          \
      ".hidden " #symbol "_end\n" #symbol               \
      "_end:\n"                                         \
      ".byte 0\n"                                       \
      ".previous\n");                                   \
  extern "C" const char symbol##_begin[];               \
  extern "C" const char symbol##_end[]

#define TOVRANE_EMBEDDED(symbol) \
  std::string_view(symbol##_begin, static_cast<std::size_t>(symbol##_end - symbol##_begin))
