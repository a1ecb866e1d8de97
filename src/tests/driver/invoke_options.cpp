/*
 * Walks the arguments once, left to right, filling an Options from the known flags and setting
 * other words aside, to be judged after the loop, so flags may stand before or after NAME and
 * JSON.
 */
#include "invoke_options.hpp"

#include <stdexcept>

namespace invoke_driver {

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so a value is never read as a flag: "--window --page" gives
    // the label "--page".
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--window")
      o.window = next();
    else if (a == "--page")
      o.page = next();
    else if (a == "--first-page")
      o.first_page = next();
    else if (a == "--calls")
      o.calls = json::parse(next());
    else if (a == "--overlay-url")
      o.overlay_url = next();
    else if (a == "--collect")
      o.collect = next();
    else if (a == "--until-call")
      o.until_call = next();
    else if (a == "--until-event")
      o.until_event = next();
    else if (a == "--emit-server-status")
      o.emit_server_status = next();
    else if (a == "--then-open-loading-copy")
      o.then_open_loading_copy = true;
    else if (a == "--prewarm")
      o.prewarm_delay_ms = std::stol(next());
    else if (a == "--prewarm-when")
      o.prewarm_when = next();
    else if (a == "--timeout")
      o.timeout = std::stod(next());
    else if (a == "--file-scope") {
      // Stays unset without the flag, which keeps the program's own scope; repeated patterns add
      // up.
      if (!o.file_scope) o.file_scope.emplace();
      o.file_scope->push_back(next());
    } else if (a == "--foreign")
      o.foreign = true;
    else if (a == "--sandboxed")
      o.sandboxed = true;
    else if (a == "--events-file")
      o.events_file = next();
    else
      positional.push_back(a);
  }
  // Unknown flags count as words here too: NAME {} --other makes three, so none is returned.
  if (!o.page && !o.calls) {
    if (positional.empty() || positional.size() > 2) return std::nullopt;
    o.command = positional[0];
    // Without a JSON word, args stays the empty object.
    if (positional.size() == 2) o.args = json::parse(positional[1]);
  }
  return o;
}

}  // namespace invoke_driver
