// File systems that stop answering (a dead network share) at one step or another, reached by the
// pages of the real program: the call that waits on one holds only itself, later calls on it
// are refused at once, and the other calls are answered meanwhile; the threads given to such
// calls stay bounded. And a slow one: calls of one window naming the same path run in call
// order. Each file system is a small FUSE server of the test's own (stalled_fs.py), mounted in
// a private mount namespace, and ended by the test.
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

// A FUSE server of stalled_fs.py mounted at `mount`; `end` ends it and takes the mount away (a
// call stuck on it then fails).
class StalledMount {
 public:
  explicit StalledMount(fs::path mount) : mount_(std::move(mount)) {
    fs::create_directories(mount_);
    process::SpawnOptions spawn;
    spawn.program = "/usr/bin/python3";  // the system's, with python3-fusepy
    spawn.args = {std::string(std::getenv("TOVRANE_SOURCE_DIR")) + "/src/tests/gui/stalled_fs.py",
                  mount_.string()};
    auto server = process::spawn(spawn);
    if (!server) {
      error_ = server.error();
      return;
    }
    server_ = std::move(*server);
    const fs::path stalled = mount_ / "stalled.png";
    const auto mounted = [&] {
      struct stat st {};
      return ::stat(stalled.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    wait_until([&] { return mounted() || server_->try_wait().value_or(std::nullopt).has_value(); });
    if (!mounted()) error_ = "the FUSE server did not mount";
  }
  ~StalledMount() { end(); }
  void end() {
    if (!server_) return;
    (void)server_->end({});
    ::umount2(mount_.c_str(), MNT_DETACH);
    server_.reset();
  }
  const std::string& error() const { return error_; }

 private:
  fs::path mount_;
  std::optional<process::Child> server_;
  std::string error_;
};

#define SKIP_WITHOUT_FUSE()                                                         \
  if (!PRIVATE_MOUNTS) GTEST_SKIP() << "needs a mount namespace of its own (root)"; \
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse"

// A run against a FUSE mount of the test's own: the page server, a folder holding a healthy small
// file and the mount, and the program pointed at a route of the page server.
class StalledFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_FUSE();
    ASSERT_TRUE(fixture_.bound()) << "port 3415 is taken";
    std::ofstream(small(), std::ios::binary) << std::string(1024, 's');
    server_.emplace(mount());
    ASSERT_EQ(server_->error(), "");
  }
  // The mount is ended before the program: a call stuck on it then fails, and the mount goes.
  void TearDown() override {
    if (server_) server_->end();
  }
  // `route` is the page server's path and query.
  void start(const std::string& route) {
    app_.emplace(RunOptions{.args = {"--test-main-url=" + std::string(APP) + route}, .own_group = true});
  }
  fs::path mount() const { return dir_.path() / "mnt"; }
  fs::path small() const { return dir_.path() / "small.bin"; }
  const ProgramRun& app() const { return *app_; }

  Fixture fixture_;
  const TempDir dir_{"tovrane-gui-stalled"};
  std::optional<StalledMount> server_;
  std::optional<ProgramRun> app_;
};

TEST_F(StalledFile, ACallWaitingOnAFileSystemHoldsOnlyItself) {
  start("/stalled?image=" + (mount() / "stalled.png").string() + "&file=" + small().string());

  const auto child = fixture_.report("stalled-child");
  ASSERT_TRUE(child) << app().out() << app().err();
  const json value = (*child)["value"];
  EXPECT_EQ(value["small"], "number") << value.dump();
  EXPECT_EQ(value["oversized"], "invalid args: `bytes` holds more than 16777216 bytes") << value.dump();
  ASSERT_EQ(value["refused"].size(), 5u) << value.dump();
  for (const json& answer : value["refused"])
    EXPECT_NE(answer.get<std::string>().find("its file system does not answer"), std::string::npos)
        << value.dump();

  const auto main = fixture_.report("stalled-main");
  ASSERT_TRUE(main) << app().out() << app().err();
  EXPECT_EQ((*main)["value"], json({{"read", 1024}, {"emitted", "sent"}, {"heard", 7}})) << main->dump();

  // The first reading still waits; the heavy operations' threads stay within their bound (three
  // in the pool, four out of it).
  EXPECT_LE(threads_named(app().pid(), "shell-heavy"), 7u);
}

// A file system that answers openings but never a read: a child window's seven reads of it hold
// one thread, and are refused from the second on; the main window's read of a healthy file and
// its image decoding are answered, its read of that file system is refused at once.
TEST_F(StalledFile, AReadThatNeverReturnsHoldsOneThread) {
  start("/read-stall?dir=" + mount().string() + "&file=" + small().string());

  const auto child = fixture_.report("read-stall-child");
  ASSERT_TRUE(child) << app().out() << app().err();
  ASSERT_EQ((*child)["value"]["refused"].size(), 6u) << child->dump();
  for (const json& answer : (*child)["value"]["refused"])
    EXPECT_NE(answer.get<std::string>().find("its file system does not answer"), std::string::npos)
        << child->dump();
  const auto main = fixture_.report("read-stall-main");
  ASSERT_TRUE(main) << app().out() << app().err();
  EXPECT_EQ((*main)["value"]["read"], 1024) << main->dump();
  EXPECT_EQ((*main)["value"]["decoded"], "number") << main->dump();
  EXPECT_EQ((*main)["value"]["stalled"],
            "failed to read " + (mount() / "read-9.png").string() + ": its file system does not answer")
      << main->dump();
  // One thread waits in its read: the heavy operations' three, and that one out of their pool.
  EXPECT_LE(threads_named(app().pid(), "shell-heavy"), 4u);
}

// Lookups that never answer: the main window's nine stats hold one thread, and from then on
// every operation on that file system is refused at once while a healthy file is read.
TEST_F(StalledFile, ALookupThatNeverAnswersHoldsOneThreadAndEveryLaterCallThereIsRefused) {
  start("/lookup-stall?dir=" + mount().string() + "&file=" + small().string());

  const auto report = fixture_.report("lookup-stall");
  ASSERT_TRUE(report) << app().out() << app().err();
  const json value = (*report)["value"];
  EXPECT_EQ(value["read"], 1024) << value.dump();
  ASSERT_EQ(value["stats"].size(), 8u) << value.dump();
  for (const json& answer : value["stats"])
    EXPECT_NE(answer.get<std::string>().find("its file system does not answer"), std::string::npos)
        << value.dump();
  const std::string other = (mount() / "other").string() + ": its file system does not answer";
  const json expected = {
      {"fs|exists", "failed to check " + other},
      {"fs|read_dir", "failed to read folder " + mount().string() + ": its file system does not answer"},
      {"fs|open", "failed to open " + other},
      {"fs|write_file", "failed to write " + other},
      {"fs|read_text_file_lines", "failed to open " + other},
      {"fs|read_file", "failed to read " + other},
      {"fs|stat", "failed to stat " + other},
      {"fs|mkdir",
       "failed to create folder " + (mount() / "folder").string() + ": its file system does not answer"},
      {"fs|remove", "failed to remove " + other},
      {"image|from_path", "Failed to read image: failed to read " + other},
  };
  EXPECT_EQ(value["refused"], expected) << value.dump(1);
  EXPECT_LE(threads_named(app().pid(), "shell-heavy"), 4u);
}

// A write that takes seconds on a slow file system (it steps aside), then a stat and a read of
// the same file sent without waiting: they run after it, and see all it wrote.
TEST_F(StalledFile, CallsOfOneWindowNamingTheSamePathRunInCallOrder) {
  start("/write-order?dir=" + mount().string());

  const auto report = fixture_.report("write-order");
  ASSERT_TRUE(report) << app().out() << app().err();
  EXPECT_EQ((*report)["value"], json({{"write", "written"}, {"stat", 2 << 20}, {"read", 2 << 20}}))
      << report->dump();
}

}  // namespace
