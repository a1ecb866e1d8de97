#include "shell_bridge/script.hpp"

// The file is embedded by the assembler, so the program carries it without a generated source.
asm(R"(
  .section .rodata
  .balign 16
  .global tovrane_shell_bridge_js_begin
tovrane_shell_bridge_js_begin:
  .incbin ")" TOVRANE_SOURCE_DIR R"(/resources/shell_bridge.js"
  .global tovrane_shell_bridge_js_end
tovrane_shell_bridge_js_end:
  .byte 0
  .previous
)");

extern "C" const char tovrane_shell_bridge_js_begin[];
extern "C" const char tovrane_shell_bridge_js_end[];

namespace shell_bridge {

std::string_view script() {
  return {tovrane_shell_bridge_js_begin,
          static_cast<std::size_t>(tovrane_shell_bridge_js_end - tovrane_shell_bridge_js_begin)};
}

}  // namespace shell_bridge
