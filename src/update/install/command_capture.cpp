/*
 * Runs an external command to its end or time limit and turns a failure into a record the page can
 * show. Captured text is decoded as lossy UTF-8 and trimmed; a caller then passes the exit code
 * and text on to be cut, checked for signs of a user's cancellation and written as JSON. Nothing
 * here keeps state between calls.
 */
#include "update/install/command_capture.hpp"

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"

namespace update {

namespace {

constexpr std::size_t DIAGNOSTIC_LIMIT = 500;

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Changes A to Z only, so the bytes of multi-byte UTF-8 characters pass through unchanged,
// whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<CommandFailure> run_command_capture(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit, int input,
                                                  const std::optional<std::string>& cwd, std::string* output,
                                                  bool ends_with_us) {
  process::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.in = input >= 0 ? process::Stdio::fd : process::Stdio::null;
  options.in_fd = input;
  options.cwd = cwd;
  options.out = process::Stdio::pipe;
  options.err = process::Stdio::pipe;
  options.die_with_parent = ends_with_us;
  auto ran = process::run(options, limit);
  if (!ran) return CommandFailure{std::nullopt, fmt::format("spawn failed: {}", ran.error())};
  // A run that hit the limit counts as failed even if its status reads as success. On failure
  // `output` is left untouched.
  if (ran->status.success() && !ran->timed_out) {
    if (output) *output = std::string(text::trim(text::lossy_utf8(ran->out)));
    return std::nullopt;
  }
  std::string text(text::trim(text::lossy_utf8(ran->err)));
  if (text.empty()) text = std::string(text::trim(text::lossy_utf8(ran->out)));
  if (ran->timed_out) {
    // Killed at the limit: no exit code, and the reason said after whatever it printed.
    auto note = fmt::format("timed out after {} s", limit.count() / 1000);
    // With "disk full" printed and a limit of 600000 ms this gives "disk full (timed out after 600
    // s)"; a limit of 1500 ms reads as 1 s, since the division drops the rest.
    return CommandFailure{std::nullopt, text.empty() ? note : fmt::format("{} ({})", text, note)};
  }
  return CommandFailure{ran->status.code(), std::move(text)};
}

std::string truncate_diagnostic_text(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  if (trimmed.size() <= DIAGNOSTIC_LIMIT) return std::string(trimmed);
  // For a three-byte character at bytes 499 to 501, byte 500 is a continuation byte, so the cut
  // moves to 499 and the whole character is dropped.
  std::size_t cut = DIAGNOSTIC_LIMIT;
  // A cut at `cut` keeps bytes [0, cut): it must not split a character, so byte `cut` may not
  // be a continuation byte.
  while (cut > 0 && is_continuation(static_cast<unsigned char>(trimmed[cut]))) --cut;
  return std::string(text::trim(trimmed.substr(0, cut)));
}

UpdateInstallFailureDetail format_command_failure_detail(std::string step, std::optional<int> exit_code,
                                                         std::string_view text) {
  UpdateInstallFailureDetail detail;
  std::string cut = truncate_diagnostic_text(text);
  // Markers are looked for in the cut text, so one lying beyond the cut does not count as a
  // cancellation.
  const std::string lower = lower_ascii(cut);
  detail.user_cancelled = false;
  for (std::string_view marker : {"user canceled", "user cancelled", "canceled by the user", "(-128)"})
    if (lower.find(marker) != std::string::npos) detail.user_cancelled = true;
  // 126: pkexec's answer when the user dismissed the authentication dialog; 1223 the Windows one.
  if (exit_code && (*exit_code == 1223 || *exit_code == 126)) detail.user_cancelled = true;
  if (!cut.empty()) detail.command_error = std::move(cut);
  detail.step = std::move(step);
  detail.exit_code = exit_code;
  return detail;
}

nlohmann::ordered_json to_json(const UpdateInstallFailureDetail& detail) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["step"] = detail.step;
  // Absent values are written as null, so the page finds the same four keys each time.
  out["exit_code"] = detail.exit_code ? nlohmann::ordered_json(*detail.exit_code) : nullptr;
  out["command_error"] = detail.command_error ? nlohmann::ordered_json(*detail.command_error) : nullptr;
  out["user_cancelled"] = detail.user_cancelled;
  return out;
}

}  // namespace update
