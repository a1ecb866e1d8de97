/*
 * Builds the failure strings that a server start reports, and recognises one of them again by its
 * ending. The marker for a stopped start is shared by the function that writes it and the one that
 * tests for it, so the test has to see the text before anything is appended to it, as the
 * composing function does with captured output and an exit code.
 */
#include "node/supervisor/texts.hpp"

#include <fmt/format.h>

#include "node/runtime.hpp"
#include "base/text.hpp"

namespace node {

std::string all_candidates_failed_text(const std::vector<std::string>& attempts) {
  std::string summary = "No runtime sources were configured.";
  if (!attempts.empty()) {
    summary = "Tried: ";
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (i) summary += "; ";
      summary += attempts[i];
    }
    summary += ".";
  }
  // The major is the text before the first dot: 22.5.1 would give 22.
  auto major = PINNED_NODE_VERSION.substr(0, PINNED_NODE_VERSION.find('.'));
  return fmt::format(
      "No Node.js runtime could start the backend. {} Only Node.js v{} or a later v{}.x is usable: the bundled native modules are built against Node {}'s ABI (NODE_MODULE_VERSION 127), so v23+ cannot load them. Install Node.js v{} from https://nodejs.org, then retry.",
      summary, PINNED_NODE_VERSION, major, major, PINNED_NODE_VERSION);
}

namespace {
constexpr std::string_view STOPPED_DURING_START = " Node.js server was stopped before it answered";
}  // namespace

std::string stopped_during_start_text(std::string_view source) {
  return fmt::format("{}{}", source, STOPPED_DURING_START);
}

bool is_stopped_during_start(std::string_view failure) {
  return failure.ends_with(STOPPED_DURING_START);
}

// With failure "Start failed.", captured "a\nb" and exit code 1 the result is "Start failed |
// Node.js error: a | b (exit code: 1)". Trailing dots and spaces are dropped only when captured
// text follows.
std::string compose_start_failure(std::string failure, const std::optional<std::string>& captured,
                                  std::optional<int> exit_code) {
  std::string message = std::move(failure);
  if (captured && !captured->empty()) {
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    auto lines = text::lines(*captured);
    if (lines.size() > 5) lines.resize(5);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += " | ";
      joined += lines[i];
    }
    message = fmt::format("{} | Node.js error: {}", message, joined);
  }
  if (exit_code) message = fmt::format("{} (exit code: {})", message, *exit_code);
  return message;
}

std::string startup_crash_text(std::string_view source, std::optional<int> exit_code,
                               std::string_view captured) {
  auto lines = text::lines(captured);
  // Only the first captured line is quoted. If it is blank the text says "unknown error", and from
  // two lines on "[see logs]" points to the rest.
  std::string first = lines.empty() ? std::string() : std::string(text::trim(lines.front()));
  return fmt::format("{} Node.js crashed during startup{}: {}{}", source,
                     exit_code ? fmt::format(" (exit code: {})", *exit_code) : std::string(),
                     first.empty() ? std::string("unknown error") : first,
                     lines.size() >= 2 ? " [see logs]" : "");
}

}  // namespace node
