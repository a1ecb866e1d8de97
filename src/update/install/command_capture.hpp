// External commands of the installation and how their failures reach the page: one run that
// captures both output streams, the 500-byte diagnostic cut, and the failure detail of a step.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace update {

// The outcome of one external command that failed.
struct CommandFailure {
  std::optional<int> exit_code;  // present when the process exited normally
  std::string text;              // its diagnostic text
};

// Runs `program` with `args` and waits for it (bounded by `limit`; an administrator prompt may
// hold it for minutes). Its standard input is `input` when given (a descriptor the caller keeps),
// else empty; it starts in the folder `cwd` when given; with `ends_with_us` it is killed when this
// process ends, however it ends. Nothing when it exited with status 0. Otherwise: "spawn failed:
// {}" when it could not start; else standard error (lossy UTF-8, trimmed), or standard output when
// that is empty, with the exit code of a normal exit. After a success, `output` (when given)
// receives standard output (lossy UTF-8, trimmed).
std::optional<CommandFailure> run_command_capture(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit = std::chrono::minutes(10),
                                                  int input = -1,
                                                  const std::optional<std::string>& cwd = std::nullopt,
                                                  std::string* output = nullptr, bool ends_with_us = false);

// Trimmed, and when longer than 500 bytes cut at the last UTF-8 character boundary at or before
// byte 500 and trimmed again at its end.
std::string truncate_diagnostic_text(std::string_view text);

// Which step of the installation failed and why, as the page receives it.
struct UpdateInstallFailureDetail {
  std::string step;
  std::optional<int> exit_code;
  std::optional<std::string> command_error;  // null when the cut text is empty
  bool user_cancelled = false;
};

UpdateInstallFailureDetail format_command_failure_detail(std::string step, std::optional<int> exit_code,
                                                         std::string_view text);

nlohmann::ordered_json to_json(const UpdateInstallFailureDetail& detail);

}  // namespace update
