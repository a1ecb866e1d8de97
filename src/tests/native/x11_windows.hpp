// The program's top-level windows as the X server sees them, through xdotool.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace native_test {

// xdotool's output (its exit status ignored: a search that finds nothing exits 1).
inline std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, nullptr, nullptr))
    return {};
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// Ids of the mapped windows of process `pid` whose name matches `name` (a regular expression).
inline std::vector<std::string> visible_windows(int pid, const std::string& name) {
  std::vector<std::string> ids;
  const std::string out =
      xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name});
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) ids.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return ids;
}

}  // namespace native_test
