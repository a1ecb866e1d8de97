// The driver's page: the script that makes the calls from a page and reports each answer, and the
// listener that reports every event the program sends; one JSON line per report.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "invoke_options.hpp"

namespace httplib {
class Server;
}

namespace invoke_driver {

// Lines keep the keys in the order the page sent them, so tests see the order pages see.
using line_json = nlohmann::ordered_json;

// Prints `line` as one line of standard output, unless the run's output has ended.
void print_line(const line_json& line);

// Ends the run's output, printing `last` (when given) as its last line: nothing is printed after
// it, from any thread. The windows a call opened may still report page loads, and pages still
// post events, while the program ends.
void end_output(const std::optional<line_json>& last);

// The listener of every event the program sends to its pages; it posts each to `report_url`.
std::string listener_script(const std::string& report_url);

// The page that makes the calls of `options`.
std::string driver_page(const Options& options);

// How the server the page reports to takes its connections: one request each, which may come a
// while after the connection opened.
void take_one_request_per_connection(httplib::Server& server);

}  // namespace invoke_driver
