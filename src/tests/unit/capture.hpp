// Helpers for the start-up module tests: output capture and environment changes.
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

// Sets (or, with nullptr, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace unit
