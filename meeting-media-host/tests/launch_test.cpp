// The prepared helper command: manifest rules, the support folder, and what the helper sees
// (environment, descriptors, working folder), with the stand-in and with the real runtime.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "support/scoped_env.hpp"
#include "meeting_media_host/utility.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_host_test::TempDir;

// The text is written as given, so a case may be malformed. Opening the stream truncates the file,
// so each call replaces the last manifest, and the temporary stream closes at the end of the
// statement, before the launch reads it.
void manifest(const fs::path& runtime, const std::string& text) {
  fs::create_directories(runtime);
  std::ofstream(runtime / "manifest.json") << text;
}

TEST(MediaHostLaunch, ManifestRules) {
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime", support = dir.path() / "cache" / "com.tovrane.app";
  // This has to run before the first `manifest` call, which creates the runtime folder.
  EXPECT_EQ(meeting_audio_commands::media_launch(runtime, support).error(),
            "Packaged media runtime is unavailable: No such file or directory");
  struct Case {
    std::string text;
    bool ok;
  };
  // The hash must be a string of exactly 64 hex digits: 63 and 65 miss the length on either side,
  // and `g` is the first letter past the hex digits. The last case is 32 + 32 = 64 characters and
  // shows that upper case is accepted.
  const Case cases[] = {
      {R"({"sourceHash":")" + std::string(63, 'a') + R"("})", false},
      {R"({"sourceHash":")" + std::string(65, 'a') + R"("})", false},
      {R"({"sourceHash":")" + std::string(63, 'a') + R"(g"})", false},
      {R"({"sourceHash":64})", false},
      {R"({"other":1})", false},
      {R"({"sourceHash":")" + std::string(32, 'A') + std::string(32, '0') + R"("})", true},
  };
  for (const auto& c : cases) {
    manifest(runtime, c.text);
    auto prepared = meeting_audio_commands::media_launch(runtime, support);
    if (c.ok) {
      ASSERT_TRUE(prepared) << prepared.error();
      // The hash goes into the file name unchanged, with its case kept.
      EXPECT_EQ(prepared->registry,
                support / ("meeting-gst-" + std::string(32, 'A') + std::string(32, '0') + ".bin"));
    } else {
      // The five refused manifests are all well-formed JSON and share this message; text that does
      // not parse is reported differently, as checked below.
      EXPECT_EQ(prepared.error(), "Invalid media runtime manifest") << c.text;
    }
  }
  struct stat st {};
  // The test never creates this folder, so the launch must have made it, parents included, and
  // open to its owner alone.
  ASSERT_EQ(::stat(support.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  manifest(runtime, "{not json");
  auto bad = meeting_audio_commands::media_launch(runtime, support);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

TEST(MediaHostLaunch, HelperSeesOnlyThePackagedRuntime) {
  TempDir dir;
  // The command takes its environment from this process's when it is prepared.
  auto prepared = [&] {
    // This object ends with the lambda, before the helper is run below.
    test_support::ScopedEnv env;
    for (const char* name :
         {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
          "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER", "GST_REGISTRY"})
      env.set(name, "/somewhere/else");
    // An unrelated variable must come through, which shows that the environment is filtered and
    // not simply emptied.
    env.set("MEDIA_HOST_TEST_KEPT", "kept");
    return media_host_test::fake_command(dir.path(), "dump");
  }();
  prepared.command.args = {"--check-runtime"};
  auto out = utility::run(std::move(prepared.command), 10s);
  ASSERT_TRUE(out) << out.error();
  auto seen = nlohmann::json::parse(*out);
  const auto& env = seen["env"];
  // Keep this list in step with the one above: a name that was never set would pass here without
  // proving anything.
  for (const char* name :
       {"LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
        "GST_PLUGIN_PATH", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SCANNER", "GST_REGISTRY"})
    EXPECT_FALSE(env.contains(name)) << name;
  const fs::path runtime = dir.path() / "runtime";
  // GStreamer 1.x looks at the names ending in `_1_0` before the plain ones, so the packaged
  // runtime's settings are expected under these.
  EXPECT_EQ(env["GST_PLUGIN_SYSTEM_PATH_1_0"], "");
  EXPECT_EQ(env["GST_PLUGIN_PATH_1_0"], (runtime / "lib" / "gstreamer-1.0").string());
  EXPECT_EQ(env["GST_PLUGIN_SCANNER_1_0"], (runtime / "bin" / "gst-plugin-scanner").string());
  EXPECT_EQ(env["GST_REGISTRY_1_0"],
            (dir.path() / "cache" / ("meeting-gst-" + std::string(64, 'a') + ".bin")).string());
  EXPECT_EQ(env["MEDIA_HOST_TEST_KEPT"], "kept");
  // A descriptor leaked from the test process would show up as a further number.
  EXPECT_EQ(seen["fds"], nlohmann::json::array({0, 1, 2}));
  EXPECT_EQ(seen["cwd"], runtime.string());
}

// Whether `path` lies in `folder`, component by component, without resolving links (the
// runtime's plug-in folder may be a link to the system's).
bool lexically_within(const fs::path& path, const fs::path& folder) {
  // With the folder `/a/runtime`, `/a/runtime/lib/x.so` gives `lib/x.so` and passes, while
  // `/a/runtime2/x.so` gives `../runtime2/x.so` and fails, though a plain prefix comparison would
  // accept it. The result is empty when one path is absolute and the other relative, and that
  // counts as outside.
  auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

TEST(MediaHostLaunch, PackagedRuntimeChecksThroughThePreparedCommand) {
  TempDir dir;
  const fs::path runtime = media_host_test::real_runtime();
  ASSERT_TRUE(fs::exists(runtime / "manifest.json")) << runtime;
  auto prepared = meeting_audio_commands::media_launch(runtime, dir.path() / "cache");
  ASSERT_TRUE(prepared) << prepared.error();
  prepared->command.args = {"--check-runtime"};
  prepared->command.env->set("TMPDIR", dir.path().string());
  // The cache folder is new, so there is no registry to reuse and the plug-ins have to be scanned,
  // which may be slow.
  auto out = utility::run(std::move(prepared->command), 120s);
  ASSERT_TRUE(out) << out.error();
  auto report = nlohmann::json::parse(*out);
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(report["factories"].empty());
  for (const auto& factory : report["factories"])
    EXPECT_TRUE(lexically_within(factory["filename"].get<std::string>(), runtime)) << factory.dump();
  // Only the `command` member was moved from, so `registry` is still valid here.
  EXPECT_TRUE(fs::exists(prepared->registry));
}

}  // namespace
