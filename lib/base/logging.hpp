// The process-wide logger: records on standard error, each with a target "tovrane::<module>"
// ("tovrane" for start-up). The level filter comes from TOVRANE_LOG ("trace", "debug", "info",
// "warn", "error", "off"); unset or unknown: errors only.
#pragma once

#define SPDLOG_FMT_EXTERNAL 1
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace logging {

// Reads TOVRANE_LOG and applies the level to every logger. Safe to call again (tests).
void install();

// The logger of one module: `get("panic_guard")` has the target "tovrane::panic_guard";
// `get("")` is "tovrane". Loggers are created once and shared; thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// The level filter for a TOVRANE_LOG value (none: errors only).
spdlog::level::level_enum level_from_env_value(const char* value);

// A path or text in quoted form for console messages: enclosed in double quotes, inner quotes,
// backslashes and control characters escaped (\", \\, \n, \r, \t, \0, \u{1b}); bytes that are
// not UTF-8 appear as \xNN.
std::string quoted(std::string_view text);
// The same escapes without the enclosing quotes: outside text (a child's standard error) made
// safe to print inside a line.
std::string escaped(std::string_view text);
inline std::string quoted(const std::string& text) {
  return quoted(std::string_view(text));
}
inline std::string quoted(const char* text) {
  return quoted(std::string_view(text));
}
std::string quoted(const std::filesystem::path& path);

}  // namespace logging
