// One-shot runs of the meeting helper (`--inspect`, `--export`, `--validate-wav`, `--discard`,
// `--check-runtime`): the prepared command runs with standard input on the null device and its
// two output streams collected under fixed caps (65,536 and 8,192 bytes) within a wall-clock
// budget. A helper that overruns is killed and reaped in the background. The outcome is the
// bytes of standard output or one error text, with no prefix: for an unsuccessful exit, the
// helper's standard error, or "Media utility exited <status>" when it wrote none.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "base/process.hpp"
#include "common/unique_fd.hpp"

namespace utility {

inline constexpr std::size_t STDOUT_CAP = 65536;
inline constexpr std::size_t STDERR_CAP = 8192;

// Runs `command` to its end under `budget`. Blocks for about the budget at most, plus up to two
// waits of 500 ms after the exit for the streams to close.
std::expected<std::string, std::string> run(process::SpawnOptions command, std::chrono::milliseconds budget);
// The same run, for the registry pre-warm thread.
std::expected<std::string, std::string> run_background(process::SpawnOptions command,
                                                       std::chrono::milliseconds budget);

// Reads `stream` to its end, at most cap + 1 bytes, and closes it: the bytes, the system's read
// error text, or "Media utility output overflow" beyond the cap.
std::expected<std::string, std::string> read(sys::UniqueFd stream, std::size_t cap);

}  // namespace utility
