// Node.js runtime lookup and validation: the validation table on a binary stand-in, script
// refusal, bounded probes, the system lookup through the login shell and the fixed list, the
// once-only prefetch, the shipped runtime and the embedded manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "core/storage.hpp"
#include "node/manifest.hpp"
#include "node/runtime.hpp"
#include "node/system_runtime.hpp"
#include "support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nodetest::make_fake_node;
using nodetest::write_file;

struct ValidationCase {
  std::string version;  // what --version prints ("" = the run fails)
  bool smoke_fails;
  bool valid;
  std::string message_part;  // expected in standard output ("" = no output at all)
};

TEST(NodeValidation, AcceptsOnlyNode22FromThePinOn) {
  const ValidationCase cases[] = {
      {"v20.18.0", false, false,
       "is v20.18.0, requires v22.x (bundled native modules are built against Node 22's ABI) — invalid"},
      {"v23.1.0", false, false, "is v23.1.0, requires v22.x"},
      {"v22.23.3", false, false,
       "is v22.23.3, requires v22.23.4 within v22.x (bundled native modules stay on Node 22's ABI; October 2026 security fixes start at this release) — invalid"},
      {"v22.23.4", false, true, ""},
      {"v22.24.0", false, true, ""},
      {"22.23.4", false, false, ""},
      {"", false, false, ""},
      {"vbanana", false, false, ""},
      {"v22.24.0", true, false,
       "reports v22 but require('path') failed — binary may be corrupted or missing native modules"},
  };
  // Each row gets a fresh folder, so a .smoke-fail marker from one row cannot affect the next.
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto node = make_fake_node(dir.path(), c.version);
    if (c.smoke_fails) write_file(node.string() + ".smoke-fail", "");
    bool valid = false;
    auto out = unit::capture([&] { valid = node::is_node_version_valid(node.string()); });
    EXPECT_EQ(valid, c.valid) << c.version;
    // An empty part needs its own branch: searching for an empty string succeeds in any output, so
    // silence has to be checked by equality.
    if (c.message_part.empty()) {
      EXPECT_EQ(out.out, "") << c.version;
    } else {
      // The part must follow the warning and the exact path directly, but it may stop early, as
      // the v23.1.0 row does by leaving out the reason.
      EXPECT_NE(out.out.find("⚠️  Node.js at " + node.string() + " " + c.message_part), std::string::npos)
          << c.version << ": " << out.out;
    }
  }
}

// The script would answer v22.24.0, a release the table above accepts, so the refusal can only
// come from the file being a script. The marker file shows whether it was run.
TEST(NodeValidation, RefusesAScriptWithoutRunningIt) {
  test_support::TempDir dir;
  fs::path script = dir.path() / "node";
  fs::path marker = dir.path() / "ran";
  write_file(script, "#!/bin/sh\ntouch '" + marker.string() + "'\necho v22.24.0\n");
  // Without the execute permission the script could not run at all, and the missing marker would
  // prove nothing.
  fs::permissions(script, fs::perms::owner_all);
  // Starts as true so that the later check fails if the call never assigns a verdict.
  bool valid = true;
  auto out = unit::capture([&] { valid = node::is_node_version_valid(script.string()); });
  EXPECT_FALSE(valid);
  EXPECT_EQ(out.out, "⚠️  Node.js at " + script.string() +
                         " is a shell wrapper script, not a binary executable\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(NodeValidation, AHungCandidateIsEndedAtTheProbeLimit) {
  test_support::TempDir dir;
  auto node = make_fake_node(dir.path(), "v22.24.0");
  write_file(node.string() + ".hang", "");
  node::testing::set_probe_timeout(300ms);
  // The candidate never answers: only the probe limit ends the check.
  auto checked = std::async(std::launch::async, [&] { return node::is_node_version_valid(node.string()); });
  // The check runs on another thread so that a hang can be reported here. 60 s is far above the
  // 300 ms limit, which keeps a slow machine from failing the test.
  ASSERT_EQ(checked.wait_for(60s), std::future_status::ready) << "the hung candidate held the check";
  EXPECT_FALSE(checked.get());
  // No scoped object undoes the setting, so it is set by hand for the tests that run later in this
  // process.
  node::testing::set_probe_timeout(15s);
}

TEST(NodeRelease, ParsesTheWayThePinComparesThem) {
  struct Case {
    const char* text;
    std::optional<node::NodeRelease> release;
  } cases[] = {
      {"22.23.4", node::NodeRelease{22, 23, 4}},
      {" v22.23.4 ", node::NodeRelease{22, 23, 4}},
      {"22.23.4-rc.1", node::NodeRelease{22, 23, 4}},
      {"22.23.4.9", node::NodeRelease{22, 23, 4}},
      {"+22.+23.4", node::NodeRelease{22, 23, 4}},
      {"22.23", std::nullopt},
      {"22..4", std::nullopt},
      {"22.23.x", std::nullopt},
      {"-22.23.4", std::nullopt},
      {"22.4294967296.0", std::nullopt},
      {"vv22.23.4", std::nullopt},
  };
  // Both sides are optionals, so a row with nullopt passes only when the parser returns no value.
  for (const auto& c : cases) EXPECT_EQ(node::parse_node_release(c.text), c.release) << c.text;
  EXPECT_TRUE(node::node_release_meets_pin("22.23.4"));
  EXPECT_TRUE(node::node_release_meets_pin("22.24.0"));
  EXPECT_FALSE(node::node_release_meets_pin("22.23.3"));
  EXPECT_FALSE(node::node_release_meets_pin("23.0.0"));
}

// A login shell stand-in: prints the given first line whatever it is asked.
fs::path make_shell(const fs::path& dir, const std::string& first_line) {
  fs::path shell = dir / "fake-shell";
  // The line is passed as an argument to printf, so percent signs in it are printed as they are.
  // It stands in single quotes, so it must not contain one itself.
  write_file(shell, "#!/bin/sh\nprintf '%s\\n' '" + first_line + "'\n");
  fs::permissions(shell, fs::perms::owner_all);
  return shell;
}

TEST(SystemLookup, ResolvesTheShellsAnswerAndReportsTheLink) {
  test_support::TempDir dir;
  auto node = make_fake_node(dir.path() / "real", "v22.24.0");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink(node, dir.path() / "links" / "node");
  test_support::ScopedEnv shell("SHELL",
                                make_shell(dir.path(), (dir.path() / "links" / "node").string()).c_str());
  std::optional<std::string> found;
  auto out = unit::capture([&] { found = node::find_system_node((dir.path() / "home").string()); });
  ASSERT_TRUE(found);
  // The canonical path is compared because the temporary folder may itself lie below a symlink.
  EXPECT_EQ(*found, fs::canonical(node).string());
  EXPECT_NE(out.out.find("✅ Found system Node.js at: " + fs::canonical(node).string()), std::string::npos);
  EXPECT_NE(out.out.find("   └─ Symlink resolved from " + (dir.path() / "links" / "node").string()),
            std::string::npos);
}

TEST(SystemLookup, FallsBackToTheManagedRuntimeOnTheFixedList) {
  test_support::TempDir dir;
  std::string home = (dir.path() / "home").string();
  fs::path managed_dir = storage::sidecar_app_root(home) / "node";
  auto managed = make_fake_node(managed_dir, "v22.23.4");
  // The shell's answer is an error text instead of a path. The lookup treats it as a path whose
  // target does not exist, which is why the text reappears inside the broken symlink message, and
  // then goes on to the fixed list.
  test_support::ScopedEnv shell("SHELL", make_shell(dir.path(), "sh: node: not found").c_str());
  std::optional<std::string> found;
  auto out = unit::capture([&] { found = node::find_system_node(home); });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, managed.string());
  EXPECT_NE(
      out.out.find(
          "⚠️  System Node.js at sh: node: not found is a broken symlink (target not found), will download new version..."),
      std::string::npos);
  EXPECT_NE(out.out.find("✅ Found valid Node.js at fixed path: " + managed.string()), std::string::npos);
  EXPECT_TRUE(node::is_downloaded_runtime(*found, home));
  // With an empty home there is no managed folder to compare with, so even the managed path does
  // not count as downloaded.
  EXPECT_FALSE(node::is_downloaded_runtime(*found, ""));
  EXPECT_FALSE(node::is_downloaded_runtime("/usr/bin/node", home));

  // The system source names it as the copy downloaded earlier and still yields it.
  auto source = node::system_node_source(home);
  std::optional<std::string> yielded;
  out = unit::capture([&] { yielded = source.lookup().path; });
  // found was asserted to hold a value above, so equality also proves that the source yielded one.
  EXPECT_EQ(yielded, found);
  EXPECT_NE(out.out.find("ℹ️  Runtime at " + managed.string() +
                         " is the copy previously downloaded by Tovrane, not a system installation"),
            std::string::npos);
}

TEST(SystemLookup, AHungLoginShellDoesNotHoldTheLookup) {
  test_support::TempDir dir;
  fs::path shell = dir.path() / "hung-shell";
  write_file(shell, "#!/bin/sh\nsleep 600\n");
  fs::permissions(shell, fs::perms::owner_all);
  // Set before the worker thread starts, because changing the environment while another thread
  // reads it is not thread-safe. The future is declared later and its destructor waits for the
  // worker, so SHELL is restored only after the lookup has ended.
  test_support::ScopedEnv env("SHELL", shell.c_str());
  node::testing::set_probe_timeout(300ms);
  // The login shell never ends: only the probe limit ends the lookup.
  auto looked_up = std::async(std::launch::async, [&] {
    (void)unit::capture([&] { (void)node::find_system_node((dir.path() / "home").string()); });
  });
  ASSERT_EQ(looked_up.wait_for(60s), std::future_status::ready) << "the hung login shell held the lookup";
  node::testing::set_probe_timeout(15s);
}

TEST(SystemLookup, PrefetchStartsOnceAndItsResultIsTakenOnce) {
  test_support::TempDir dir;
  auto node = make_fake_node(dir.path() / "real", "v22.24.0");
  test_support::ScopedEnv shell("SHELL", make_shell(dir.path(), node.string()).c_str());
  // The prefetch takes no home argument, so the test's home is given through the environment.
  test_support::ScopedEnv home("HOME", (dir.path() / "home").c_str());
  // Prefetch state outlives a single test, so it is cleared first; otherwise the check that
  // nothing is there yet would depend on which tests ran before.
  node::testing::reset_prefetch();
  EXPECT_TRUE(std::holds_alternative<node::NoPrefetchResult>(node::take_prefetched_system_node()));
  (void)unit::capture([&] {
    node::prefetch_system_node();
    node::prefetch_system_node();  // does nothing
    auto first = node::take_prefetched_system_node();
    // A failed assertion here leaves only the lambda, so the checks and the reset after the
    // capture still run.
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first), fs::canonical(node).string());
    EXPECT_TRUE(std::holds_alternative<node::NoPrefetchResult>(node::take_prefetched_system_node()));
  });
  // The single lookup ran the candidate twice (version run, smoke test), no more.
  EXPECT_EQ(nodetest::read_file(node.string() + ".calls"), "--version\n-e require('path')\n");
  node::testing::reset_prefetch();
}

TEST(ShippedRuntime, FoundUnderRuntimeInTheResources) {
  test_support::TempDir dir;
  EXPECT_FALSE(node::bundled_node_executable(dir.path()));
  // Starts with a value so that the empty result below must have come from the source.
  std::optional<std::string> yielded = "unset";
  auto out = unit::capture([&] { yielded = node::bundled_node_source(dir.path().string()).lookup().path; });
  EXPECT_FALSE(yielded);
  EXPECT_EQ(out.out,
            "⚠️  The app bundle does not carry a Node.js runtime — falling back to downloading one\n");

  auto node = make_fake_node(dir.path() / "runtime", "v22.24.0");
  EXPECT_EQ(node::bundled_node_executable(dir.path()), node);
  out = unit::capture([&] { yielded = node::bundled_node_source(dir.path().string()).lookup().path; });
  EXPECT_EQ(yielded, node.string());
  EXPECT_EQ(out.out, "📦 Using the Node.js runtime bundled with the app\n");
}

TEST(RuntimeManifest, EmbeddedDocumentDecodesStrictly) {
  const auto& manifest = node::node_runtime_manifest::get();
  EXPECT_EQ(manifest.version, "22.23.4");
  ASSERT_TRUE(manifest.platforms.contains("linux-x64"));
  EXPECT_EQ(manifest.platforms.at("linux-x64").archive, "node-v22.23.4-linux-x64.tar.gz");
  EXPECT_EQ(manifest.platforms.at("darwin-x64").executable, "bin/node");
  EXPECT_EQ(manifest.platforms.at("win-x64").executable, "node.exe");
  // The exact count makes a platform added to or dropped from the embedded manifest show up here.
  EXPECT_EQ(manifest.platforms.size(), 5u);

  const char* entry = R"({"archive":"a.tar.gz","sha256":"00","executable":"bin/node"})";
  // The doubled braces are fmt's escape for literal ones, and the single pair takes the entry. The
  // unknown field x is accepted, and so is a platform name as arbitrary as p.
  EXPECT_TRUE(node::parse_node_runtime_manifest(
      fmt::format(R"({{"version":"1","x":1,"platforms":{{"p":{}}}}})", entry)));
  EXPECT_FALSE(node::parse_node_runtime_manifest(R"({"version":"1","version":"2","platforms":{}})"));
  // The entry lacks sha256, and the two documents after it lack the version or give it as a
  // number; each is refused outright and no default is filled in.
  EXPECT_FALSE(node::parse_node_runtime_manifest(
      R"({"version":"1","platforms":{"p":{"archive":"a","executable":"b"}}})"));
  EXPECT_FALSE(node::parse_node_runtime_manifest(R"({"platforms":{}})"));
  EXPECT_FALSE(node::parse_node_runtime_manifest(R"({"version":1,"platforms":{}})"));
  // Duplicates are also caught inside a platform entry, and the error names the repeated field.
  auto dup = node::parse_node_runtime_manifest(
      R"({"version":"1","platforms":{"p":{"archive":"a","archive":"b","sha256":"0","executable":"c"}}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("duplicate field `archive`"), std::string::npos);
}

}  // namespace
