// DriverRun: what a run of the command driver (tovrane-invoke) printed: its JSON lines in order
// (answers {"name":..,"resolved"|"rejected":..}, events, {"done":true}), its other console
// lines, its standard output and error as text, and its exit status. Filled from a finished
// run's output, or line by line while the run goes on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct DriverRun {
  int status = -1;
  std::vector<nlohmann::json> lines;  // the JSON lines of standard output, in order
  std::vector<std::string> console;   // the other lines of standard output, in order
  std::string stdout_text;
  std::string stderr_text;

  // Takes one line of standard output (without its newline); the JSON value it holds, kept in
  // `lines`, or nullptr for a console line.
  const nlohmann::json* add_line(const std::string& line) {
    stdout_text += line + '\n';
    if (line.starts_with('{')) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) return &lines.emplace_back(std::move(parsed));
    }
    console.push_back(line);
    return nullptr;
  }
  // Takes a whole standard output.
  void add_output(const std::string& text) {
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      add_line(text.substr(start, end - start));
      start = end + 1;
    }
  }

  // The lines that carry `key`.
  std::vector<nlohmann::json> with(const std::string& key) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines) {
      if (line.is_object() && line.contains(key)) out.push_back(line);
    }
    return out;
  }
  nlohmann::json last() const { return lines.empty() ? nlohmann::json() : lines.back(); }
  // Both outputs, for a failure message: what the page printed tells how far a run got.
  std::string output() const { return "stderr:\n" + stderr_text + "\nstdout:\n" + stdout_text; }
};

}  // namespace test_support
