// Test support: the command driver laid out like an installed program (its packaged media
// runtime and web extension beside it), run with a private home and cache folder (UserFolders),
// its answers read line by line while it runs, so a test can act between two calls (kill the
// helper, kill the program).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper_process.hpp"
#include "support/driver_run.hpp"
#include "support/user_folders.hpp"
#include "support/wait_until.hpp"

namespace meeting_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using capture_test::Child;
using capture_test::TempDir;
using capture_test::TonePlayer;
using test_support::DriverRun;
using test_support::UserFolders;

inline fs::path binary_dir() {
  return std::getenv("TOVRANE_BINARY_DIR");
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// <root>/bin/tovrane-invoke (a copy: the program finds its resources from its own path),
// <root>/resources and <root>/shell-web-extensions pointing into the build. With a `helper`,
// the packaged media runtime is the build's with that program in place of the meeting helper.
struct Layout {
  TempDir root;
  fs::path driver;
  fs::path runtime_dir;
  explicit Layout(std::optional<fs::path> helper = std::nullopt) {
    fs::create_directories(root.path() / "bin");
    driver = root.path() / "bin" / "tovrane-invoke";
    std::error_code ec;
    fs::create_hard_link(binary_dir() / "src" / "tests" / "tovrane-invoke", driver, ec);
    if (ec) fs::copy_file(binary_dir() / "src" / "tests" / "tovrane-invoke", driver);
    fs::create_directory_symlink(binary_dir() / "shell-web-extensions", root.path() / "shell-web-extensions");
    runtime_dir = binary_dir() / "resources" / "meeting-media";
    if (!helper) {
      fs::create_directory_symlink(binary_dir() / "resources", root.path() / "resources");
      return;
    }
    fs::create_directories(root.path() / "resources");
    for (const auto& entry : fs::directory_iterator(binary_dir() / "resources")) {
      if (entry.path().filename() == "meeting-media") continue;
      fs::create_symlink(entry.path(), root.path() / "resources" / entry.path().filename());
    }
    const fs::path fake = root.path() / "resources" / "meeting-media";
    fs::create_directories(fake / "bin");
    fs::create_directories(fake / "lib");
    fs::copy_file(runtime_dir / "manifest.json", fake / "manifest.json");
    fs::create_symlink(*helper, fake / "bin" / "tovrane-meeting-media");
    fs::create_symlink(fs::read_symlink(runtime_dir / "bin" / "gst-plugin-scanner"),
                       fake / "bin" / "gst-plugin-scanner");
    fs::create_directory_symlink(fs::read_symlink(runtime_dir / "lib" / "gstreamer-1.0"),
                                 fake / "lib" / "gstreamer-1.0");
    runtime_dir = fake;
  }
  fs::path runtime() const { return runtime_dir; }
  std::string source_hash() const {
    return json::parse(slurp(runtime() / "manifest.json")).at("sourceHash").get<std::string>();
  }
};

// What the program keeps in a private home (UserFolders): recordings, and the helper's plug-in
// registry in the cache folder.
inline fs::path sessions_folder(const UserFolders& home) {
  return home.app_root() / "sessions";
}
inline fs::path support_folder(const UserFolders& home) {
  return home.cache() / "com.tovrane.app";
}
inline fs::path registry_file(const UserFolders& home, const Layout& layout) {
  return support_folder(home) / ("meeting-gst-" + layout.source_hash() + ".bin");
}
// The environment of a run with that home.
inline std::map<std::string, std::string> driver_env(const UserFolders& home) {
  return {{"HOME", home.home().string()},
          {"XDG_CACHE_HOME", home.cache().string()},
          {"XDG_CONFIG_HOME", (home.home() / ".config").string()},
          {"XDG_DATA_HOME", (home.home() / ".local/share").string()},
          {"TOVRANE_REGION", ""},
          {"NO_AT_BRIDGE", "1"}};
}
// Builds the helper's plug-in registry ahead, as the pre-warm would, so a recording's start
// is not slowed by a cold registry on a loaded machine.
inline void warm_registry(const UserFolders& home, const Layout& layout) {
  fs::create_directories(support_folder(home));
  auto ran = capture_test::run(
      {(layout.runtime() / "bin" / "tovrane-meeting-media").string(), "--check-runtime"},
      {{"GST_PLUGIN_PATH_1_0", (layout.runtime() / "lib" / "gstreamer-1.0").string()},
       {"GST_PLUGIN_SYSTEM_PATH_1_0", ""},
       {"GST_PLUGIN_SCANNER_1_0", (layout.runtime() / "bin" / "gst-plugin-scanner").string()},
       {"GST_REGISTRY_1_0", registry_file(home, layout).string()}},
      120s);
  ASSERT_EQ(ran.status, 0) << ran.err;
}

// One run of the driver with a list of calls, its lines read as they come (into a DriverRun). The
// run ends when its calls are done, or when the test ends it; the driver's own time limit and
// every read only guard against a hang (HANG_GUARD), so a loaded machine never ends a run early.
class DriverSession {
 public:
  DriverSession(const Layout& layout, const UserFolders& home, const json& calls,
                std::vector<std::string> extra = {},
                const std::map<std::string, std::string>& extra_env = {}) {
    const auto guard_s = std::chrono::duration_cast<std::chrono::seconds>(test_support::HANG_GUARD).count();
    std::vector<std::string> argv = {layout.driver.string(), "--calls", calls.dump(), "--timeout",
                                     std::to_string(guard_s)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto environment = driver_env(home);
    for (const auto& [key, value] : extra_env) environment[key] = value;
    child_ = std::make_unique<Child>(argv, environment);
  }

  pid_t pid() const { return child_->pid(); }

  // The next answer line ({"name":..,"resolved"|"rejected":..}) or event; nothing at the end.
  std::optional<json> next(std::chrono::milliseconds timeout = test_support::HANG_GUARD) {
    while (auto line = child_->read_line(timeout)) {
      if (const json* parsed = run_.add_line(*line)) return *parsed;
    }
    return std::nullopt;
  }
  // The next answer of `name`, skipping events and other lines.
  json answer(const std::string& name, std::chrono::milliseconds timeout = test_support::HANG_GUARD) {
    while (auto line = next(timeout)) {
      if (line->is_object() && line->value("name", "") == name) return *line;
    }
    ADD_FAILURE() << "no answer of " << name << "; the driver printed:\n"
                  << run_.stdout_text << "stderr: " << child_->stderr_text();
    return json();
  }
  // Reads to the end of the run; the exit status.
  std::optional<int> finish(std::chrono::milliseconds timeout = test_support::HANG_GUARD) {
    while (next(timeout)) {
    }
    return child_->wait(timeout);
  }
  // Reads until a console line (not JSON) starting with `prefix` arrives; that line.
  std::optional<std::string> console_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t seen = 0;
    while (true) {
      for (; seen < run_.console.size(); ++seen) {
        if (run_.console[seen].starts_with(prefix)) return run_.console[seen];
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (!line) return std::nullopt;
      run_.add_line(*line);
    }
  }
  void kill(int signal) { child_->kill(signal); }
  std::optional<int> wait(std::chrono::milliseconds timeout) { return child_->wait(timeout); }
  std::string stderr_text() { return child_->stderr_text(); }
  const std::vector<std::string>& console() const { return run_.console; }

 private:
  std::unique_ptr<Child> child_;
  DriverRun run_;
};

// The meeting helper processes among the children of `parent` (read from /proc).
inline std::vector<pid_t> helper_children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(parent) / "task", ec)) {
    std::istringstream children(slurp(task.path() / "children"));
    pid_t pid = 0;
    while (children >> pid) {
      const std::string comm = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
      if (comm.starts_with("tovrane-meeting")) out.push_back(pid);
    }
  }
  return out;
}

// Whether a process is gone (or a zombie nobody has reaped yet).
inline bool gone(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  return test_support::wait_until([&] { return gone(pid); }, timeout);
}

// Whether the archive folder `parts` holds a sealed fragment (the helper seals one every two
// seconds of audio) within `timeout`.
inline bool wait_for_sealed_fragment(const fs::path& parts, std::chrono::milliseconds timeout) {
  return test_support::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(parts, ec))
          if (entry.path().extension() == ".wav") return true;
        return false;
      },
      timeout);
}

inline constexpr const char* PREWARM_PREFIX = "[MeetingMedia] Registry pre-warm ";

// "[MeetingMedia] Registry pre-warm built in N ms" with N a whole number.
inline bool built_line(const std::string& line) {
  const std::string head = std::string(PREWARM_PREFIX) + "built in ";
  if (!line.starts_with(head) || !line.ends_with(" ms")) return false;
  const std::string digits = line.substr(head.size(), line.size() - head.size() - 3);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline json poll_call(const char* id) {
  return json::array({"poll_native_meeting_recording", {{"recordingId", id}}});
}
// Holds the page until the file at `path` exists (a minute at most).
inline json wait_for_file_call(const fs::path& path) {
  return json::array({"__wait_for_file", {{"path", path.string()}, {"ms", 60000}}});
}
inline json sleep_call(int ms) {
  return json::array({"__sleep", {{"ms", ms}}});
}
inline json ids(const char* chat, const char* recording) {
  return {{"chatId", chat}, {"recordingId", recording}};
}
inline json recovery(const char* chat, const char* recording) {
  return {{"chatId", chat}, {"recordingId", recording}, {"storageKind", "native"}, {"userId", "u1"},
          {"version", 1},   {"title", "standup"}};
}
inline json start_call(const char* chat, const char* recording, bool system) {
  return json::array({"start_native_meeting_recording",
                      {{"chatId", chat},
                       {"recordingId", recording},
                       {"system", system},
                       {"recovery", recovery(chat, recording)}}});
}

}  // namespace meeting_e2e
