// Helpers for the start-up module tests: output capture and scratch folders.
#pragma once

#include <filesystem>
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

// A fresh folder under the system temporary folder, removed on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
