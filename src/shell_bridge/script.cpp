/*
 * Embeds the script at build time; script() returns a view of it.
 */
#include "shell_bridge/script.hpp"

#include "base/embedded_file.hpp"

TOVRANE_EMBED_FILE(tovrane_shell_bridge_js, "resources/shell_bridge.js");

namespace shell_bridge {

std::string_view script() {
  return EMBEDDED(tovrane_shell_bridge_js);
}

}  // namespace shell_bridge
