// tovrane-invoke's command line (see invoke_main.cpp for its forms).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace invoke_driver {

using json = nlohmann::json;

struct Options {
  std::string command;
  json args = json::object();
  std::optional<json> calls;
  std::string window = "main";
  std::optional<std::string> page;
  std::optional<std::string> first_page;  // loaded before `page`, which follows once its load began
  std::optional<std::string> overlay_url;
  std::optional<std::string> collect;
  std::optional<std::string> until_call;
  std::optional<std::string> until_event;
  std::optional<std::string> emit_server_status;
  std::optional<long> prewarm_delay_ms;
  std::optional<std::string> prewarm_when;  // the pre-warm starts once this file exists
  bool then_open_loading_copy = false;
  // Only a hang reaches it: the tests' hang guard (5 minutes); a run that answers ends sooner.
  double timeout = 300;
  std::optional<std::vector<std::string>> file_scope;  // replaces the program's file scope
  bool foreign = false;                                // the driver page's origin is granted nothing
  bool sandboxed = false;                  // the driver page is served sandboxed (an opaque origin)
  std::optional<std::string> events_file;  // every event line is appended there too, as it arrives
};

// The options of a command line; none when it has no command and no --page or --calls. Throws on
// a missing value or malformed JSON.
std::optional<Options> parse(int argc, char** argv);

}  // namespace invoke_driver
