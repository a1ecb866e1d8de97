// Files of the source tree built into the program by the assembler (no generated sources):
//   TOVRANE_EMBED_FILE(my_text, "resources/my_text.js")
//   std::string_view text = EMBEDDED(my_text);
// The text is followed by a NUL byte that is not part of it.
#pragma once

#include "common/embed.hpp"

#define TOVRANE_EMBED_FILE(symbol, relative_path) EMBED_FILE(symbol, TOVRANE_SOURCE_DIR "/" relative_path)
