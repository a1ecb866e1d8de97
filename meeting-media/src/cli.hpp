// The helper's command line: picks one mode, runs it, prints a one-shot mode's result as one
// JSON line on standard output, and turns every failure into the failure line and status 1.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cli {

enum class Mode { record, check_runtime, inspect, discard, export_wav, validate_wav };

struct Invocation {
  Mode mode = Mode::record;
  std::filesystem::path first;   // archive folder or WAV file
  std::filesystem::path second;  // export destination
  bool system = false;           // --record with system audio
};

// Reads the arguments after the program name (raw bytes, paths unchanged).
mm::Result<Invocation> parse(const std::vector<std::string>& args);

// The one-shot modes' result lines (compact JSON, no newline).
mm::Result<std::string> run_inspect(const std::filesystem::path& root);
mm::Result<std::string> run_export(const std::filesystem::path& root,
                                   const std::filesystem::path& destination);
mm::Result<std::string> run_discard(const std::filesystem::path& root);
mm::Result<std::string> run_validate(const std::filesystem::path& file);

// Writes a result object and one newline to standard output in one print. A result that
// cannot be written (standard output closed, a full disk) is a failure of the mode.
mm::Result<void> print_result(const std::string& line);

// The program: returns its exit status.
int main(int argc, char** argv);

}  // namespace cli
