// `--check-runtime` against the packaged runtime folder, started the way the desktop program
// starts the helper (plug-in path, scanner and registry from the runtime folder, no system
// plug-in path).
#include <gtest/gtest.h>

#include <fstream>

#include "helper_process.hpp"

namespace capture_test {
namespace {

// Runs the packaged helper's runtime check through run() and judges it by exit status, output and
// what stays on disk. Each test builds a tmp folder in its own TempDir and passes it, with a
// plug-in folder and a registry path, through runtime_environment(). The cases are the full
// plug-in folder, one that lacks a plug-in, and a standard output that refuses writes. The
// report's names are compared with this list as whole vectors, so a reordered, repeated or extra
// factory fails too.
const std::vector<std::string> FACTORIES = {
    "appsrc",    "appsink",       "tee",    "queue",        "identity",  "capsfilter", "audioconvert",
    "audiorate", "audioresample", "wavenc", "splitmuxsink", "webrtcdsp", "level",      "pulsesrc"};

fs::path runtime_folder() {
  return fs::path(std::getenv("TOVRANE_BINARY_DIR")) / "resources" / "meeting-media";
}

// Callers give a registry path in their own TempDir, so no plug-in list cached by another run can
// hide a missing plug-in.
std::map<std::string, std::string> runtime_environment(const fs::path& plugins, const fs::path& registry,
                                                       const fs::path& tmp) {
  return {{"GST_PLUGIN_PATH_1_0", plugins.string()},
          {"GST_PLUGIN_SYSTEM_PATH_1_0", ""},
          {"GST_PLUGIN_SCANNER_1_0", (runtime_folder() / "bin" / "gst-plugin-scanner").string()},
          {"GST_REGISTRY_1_0", registry.string()},
          {"TMPDIR", tmp.string()}};
}

TEST(CaptureRuntimeCheck, ListsEveryFactoryInOrderAndLeavesNothingBehind) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  // The registry goes beside this folder, not into it, so that the final emptiness check sees only
  // leftovers.
  fs::create_directory(tmp);
  // What a check killed during its smoke recording left: the check removes it too.
  const fs::path killed = tmp / "tovrane-runtime-check.Ab12Cd";
  fs::create_directories(killed / "archive");
  // The unnamed stream closes at the end of this statement, so the content is in the file before
  // the helper starts.
  std::ofstream(killed / "archive" / "tracks.json") << R"({"offsets":[null]})";
  fs::permissions(killed, fs::perms::owner_all);
  const fs::path program = runtime_folder() / "bin" / "tovrane-meeting-media";
  ASSERT_TRUE(fs::exists(program)) << "the build lays out " << runtime_folder();
  auto result =
      run({program.string(), "--check-runtime"},
          runtime_environment(runtime_folder() / "lib" / "gstreamer-1.0", dir.path() / "registry.bin", tmp));
  // Stops here on failure, since parsing output that is not JSON would throw and hide the helper's
  // error text.
  ASSERT_EQ(result.status, 0) << result.err;
  auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report.at("protocol"), 1);
  EXPECT_EQ(report.at("capture_started"), false);
  EXPECT_EQ(report.at("synthetic_archive_frames"), 4800);
  std::vector<std::string> names;
  for (const auto& factory : report.at("factories")) {
    names.push_back(factory.at("factory"));
    EXPECT_TRUE(fs::exists(factory.at("filename").get<std::string>())) << factory.dump();
  }
  EXPECT_EQ(names, FACTORIES);
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(dir.path() / "registry.bin"));
}

TEST(CaptureRuntimeCheck, RuntimeWithoutWebrtcdspFailsAndPrintsNoReport) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  const fs::path plugins = dir.path() / "plugins";
  fs::create_directory(tmp);
  fs::create_directory(plugins);
  // Links every packaged entry but one, so the missing plug-in is the only difference and the
  // packaged folder stays untouched.
  for (const auto& entry : fs::directory_iterator(runtime_folder() / "lib" / "gstreamer-1.0")) {
    if (entry.path().filename() == "libgstwebrtcdsp.so") continue;
    fs::create_symlink(entry.path(), plugins / entry.path().filename());
  }
  auto result = run({(runtime_folder() / "bin" / "tovrane-meeting-media").string(), "--check-runtime"},
                    runtime_environment(plugins, dir.path() / "registry.bin", tmp));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Meeting media worker: Missing media factory: webrtcdsp\n"), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(CaptureRuntimeCheck, ReportThatCannotBeWrittenFailsTheCheck) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  // The shell receives this path as $0, which spares quoting it inside the script; exec then makes
  // the status that run() sees the helper's own.
  const fs::path program = runtime_folder() / "bin" / "tovrane-meeting-media";
  // Standard output on a full disk: every write fails.
  auto result =
      run({"/bin/sh", "-c", "exec \"$0\" --check-runtime >/dev/full", program.string()},
          runtime_environment(runtime_folder() / "lib" / "gstreamer-1.0", dir.path() / "registry.bin", tmp));
  EXPECT_EQ(result.status, 1);
  // Writes to /dev/full fail with ENOSPC, which is error 28 on Linux.
  EXPECT_NE(result.err.find(
                "Meeting media worker: Cannot write the result: No space left on device (os error 28)\n"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace capture_test
