#include "support.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace media_host_test {

fs::path fake_runtime(const fs::path& root) {
  fs::path runtime = root / "runtime";
  // The manifest marks a finished folder, so a second call with the same root reuses it; creating
  // the symlink again would throw.
  if (fs::exists(runtime / "manifest.json")) return runtime;
  fs::create_directories(runtime / "bin");
  fs::create_directories(runtime / "lib" / "gstreamer-1.0");
  std::ofstream(runtime / "manifest.json") << R"({"sourceHash":")" << std::string(64, 'a') << R"("})";
  fs::create_symlink(FAKE_MEETING_MEDIA, runtime / "bin" / "tovrane-meeting-media");
  return runtime;
}

fs::path real_runtime() {
  return fs::path(std::getenv("TOVRANE_BINARY_DIR")) / "resources" / "meeting-media";
}

meeting_audio_commands::PreparedCommand fake_command(const fs::path& root, const std::string& scenario) {
  auto prepared = meeting_audio_commands::media_launch(fake_runtime(root), root / "cache");
  if (!prepared) throw std::runtime_error(prepared.error());
  prepared->command.env->set("FAKE_MEDIA_SCENARIO", scenario);
  return std::move(*prepared);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The process name sits in parentheses and may itself hold spaces or ')', so only the last ')'
  // ends it. In "7 (a) b) S 1" the state is the 'S' two characters on.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace media_host_test
