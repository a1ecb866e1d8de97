// A file whose file system answers stat but never an opening (a dead network share), read by a
// child window's page in the real program: the call that waits on it holds only itself. The
// main window's file read and event, the child's own other calls, and the refusal of an
// oversized argument are answered meanwhile, and the threads given to such calls stay bounded.
// The file system is a small FUSE server of the test's own, mounted in a private mount
// namespace, and ended by the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/scope_exit.hpp"
#include "page_calls_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace page_calls_test;

// The mounts this test makes are its own (and its children's): made before any thread starts.
const bool PRIVATE_MOUNTS = [] {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The threads of process `pid` that the system shows under `name`.
std::size_t threads_named(pid_t pid, const std::string& name) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(StalledFile, ACallWaitingOnAFileSystemHoldsOnlyItself) {
  if (!PRIVATE_MOUNTS) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
  Fixture fixture;
  ASSERT_TRUE(fixture.bound()) << "port 3415 is taken";
  const TempDir dir("tovrane-gui-stalled");
  const fs::path mount = dir.path() / "mnt";
  fs::create_directories(mount);
  std::ofstream(dir.path() / "small.bin", std::ios::binary) << std::string(1024, 's');

  process::SpawnOptions spawn;
  spawn.program = "/usr/bin/python3";  // the system's, with python3-fusepy
  spawn.args = {std::string(std::getenv("TOVRANE_SOURCE_DIR")) + "/src/tests/gui/stalled_fs.py",
                mount.string()};
  auto server = process::spawn(spawn);
  ASSERT_TRUE(server) << server.error();
  const fs::path stalled = mount / "stalled.png";
  const auto mounted = [&] {
    struct stat st {};
    return ::stat(stalled.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  wait_until([&] { return mounted() || server->try_wait().value_or(std::nullopt).has_value(); });
  ASSERT_TRUE(mounted()) << "the FUSE server did not mount";

  ProgramRun app({.args = {"--test-main-url=" + std::string(APP) + "/stalled?image=" + stalled.string() +
                           "&file=" + (dir.path() / "small.bin").string()},
                  .own_group = true});
  // Ended before the program: its stuck opening then fails, and the mount goes.
  const sys::ScopeExit end_server([&] {
    (void)server->end({});
    ::umount2(mount.c_str(), MNT_DETACH);
  });

  const auto child = fixture.report("stalled-child");
  ASSERT_TRUE(child) << app.out() << app.err();
  const json value = (*child)["value"];
  EXPECT_EQ(value["small"], "number") << value.dump();
  EXPECT_EQ(value["oversized"], "invalid args: `bytes` holds more than 16777216 bytes") << value.dump();
  ASSERT_EQ(value["refused"].size(), 5u) << value.dump();
  for (const json& answer : value["refused"])
    EXPECT_NE(answer.get<std::string>().find("its file system does not answer"), std::string::npos)
        << value.dump();

  const auto main = fixture.report("stalled-main");
  ASSERT_TRUE(main) << app.out() << app.err();
  EXPECT_EQ((*main)["value"], json({{"read", 1024}, {"emitted", "sent"}, {"heard", 7}})) << main->dump();

  // The first reading still waits; the heavy operations' threads stay within their bound (three
  // in the pool, four out of it).
  EXPECT_LE(threads_named(app.pid(), "shell-heavy"), 7u);
}

}  // namespace
