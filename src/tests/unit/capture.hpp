// Helpers for the start-up module tests: output capture.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace unit {

// Output written to standard output / standard error (at the descriptor level) while `body` runs.
struct Captured {
  std::string out;
  std::string err;
};
Captured capture(const std::function<void()>& body);

// Lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace unit
