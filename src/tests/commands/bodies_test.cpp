// Token, pending usage and start-up metrics files, with a private HOME and no Secret Service
// (the session bus address points nowhere), so the token takes its file form.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/app_info.hpp"
#include "app/pending_usage.hpp"
#include "app/startup_metrics_commands.hpp"
#include "app/token.hpp"
#include "core/startup_metrics.hpp"
#include "common/scope_exit.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The value of a result that must have succeeded.
template <class T>
T value_of(std::expected<T, std::string> result) {
  // ADD_FAILURE records the failure without returning, so it can be used in a function that
  // returns a value, where the ASSERT macros do not compile. The test then goes on with a default
  // T.
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error();
    return T();
  }
  return std::move(*result);
}

// Gives each test an empty home folder and points the environment at it, so the commands under
// test work on files the test can plant and inspect.
class Bodies : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path());
    env_.unset("TOVRANE_REGION");
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovrane-no-bus");
    // Only the path is set here. The folder does not exist until a save or `write` creates it,
    // which lets tests begin from a fresh profile.
    root_ = home_.path() / ".tovrane";
  }

  // Plants a file directly, without the commands under test. The temporary stream is closed at the
  // end of its statement, so the bytes can be read as soon as this returns.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Returns the permission bits only. When `stat` fails, the test is marked failed and the zeroed
  // struct gives 0.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  // How many entries of the app root have a name that contains `part`.
  std::size_t entries_named(std::string_view part) const {
    std::size_t count = 0;
    // Looks at direct entries only, and throws if the app root does not exist, so call it after
    // something has been written there.
    for (const auto& entry : fs::directory_iterator(root_)) {
      count += entry.path().filename().string().find(part) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  test_support::TempDir home_{"tovrane-commands"};
  // Declared after `home_` and so destroyed before it, while the folder still exists.
  test_support::ScopedEnv env_;
  fs::path root_;
};

// Files may not grow beyond `bytes` while the object lives. The limit holds for every user,
// root included, so a write failure provoked this way is checked wherever the test runs.
class ScopedFileSizeLimit {
 public:
  // The limit applies to the whole process, including any file the test program itself writes, so
  // keep the object's scope down to the one call that should fail.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit lowered = old_;
    // Only the soft limit is lowered. With the hard limit untouched, an unprivileged process may
    // raise the soft one again in the destructor.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Put back after the limit, so no write can meet the low limit with the signal's default
    // action, which ends the process.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(Bodies, TokenRoundTripsThroughThePrivateFile) {
  // A missing file is a success without a value, not an error.
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>());
  ASSERT_TRUE(token::save_token("sécret token"));
  EXPECT_EQ(mode(root_ / "token"), 0600u);
  std::ifstream in(root_ / "token");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Base64 of the UTF-8 bytes: the é takes two, so the 13 bytes make four full groups and a padded
  // one, 20 characters.
  EXPECT_EQ(stored, "c8OpY3JldCB0b2tlbg==");
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>("sécret token"));
  ASSERT_TRUE(token::delete_token());
  EXPECT_FALSE(fs::exists(root_ / "token"));
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>());
  EXPECT_TRUE(token::delete_token());  // nothing to delete is fine
}

// Opening an existing file does not change its mode, so a save that merely wrote into the old file
// would leave it at 0644.
TEST_F(Bodies, TokenFileGetsModeSixHundredAlsoOverAnOlderWiderFile) {
  write(root_ / "token", "QQ==");
  fs::permissions(root_ / "token", fs::perms(0644));
  ASSERT_TRUE(token::save_token("x"));
  EXPECT_EQ(mode(root_ / "token"), 0600u);
}

// An empty token is different from no token: the file exists with zero bytes and loads as "",
// while a missing file loads as nullopt.
TEST_F(Bodies, EmptyTokenLoadsAsEmptyText) {
  ASSERT_TRUE(token::save_token(""));
  EXPECT_EQ(fs::file_size(root_ / "token"), 0u);
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>(""));
}

TEST_F(Bodies, TokenFileIsDecodedStrictly) {
  // Whitespace around the encoded text is dropped before decoding.
  write(root_ / "token", "  \n aGVsbG8= \r\n");
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>("hello"));

  // The same text with its "==" would decode to one byte; without the padding it is refused.
  write(root_ / "token", "QQ");
  auto bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to decode token: Invalid padding");

  write(root_ / "token", "/w==");  // one byte 0xff: not UTF-8
  bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid token: ")) << bad.error();

  // The file has to go first, since `create_directories` cannot make a folder where a file stands.
  fs::remove(root_ / "token");
  fs::create_directories(root_ / "token");
  bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read token: ")) << bad.error();
}

TEST_F(Bodies, WithoutHomeTheTokenAndUsageCommandsGiveTheDataFolderError) {
  // Undoes what SetUp set. The app root is derived from HOME, so each of these calls fails with
  // the same message, without a prefix of its own.
  env_.unset("HOME");
  EXPECT_EQ(token::load_token().error(), "HOME environment variable not set");
  EXPECT_EQ(pending_usage::read_pending_usage().error(), "HOME environment variable not set");
  EXPECT_EQ(pending_usage::save_pending_usage("{}").error(), "HOME environment variable not set");
}

TEST_F(Bodies, PendingUsageIsPassedThroughByteForByte) {
  // With no file yet, the read answers an empty document instead of an error.
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string(R"({"events":[],"schemaVersion":1})"));
  // Deliberately invalid JSON, with a two-byte character and a line break, to show that the text
  // is neither parsed nor normalised.
  const std::string doc = "not json at all \xC3\xA9\n{";
  ASSERT_TRUE(pending_usage::save_pending_usage(doc));
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), doc);
  EXPECT_EQ(mode(root_ / "pending_usage_events.json"), 0600u);
  ASSERT_TRUE(pending_usage::save_pending_usage("second"));
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string("second"));
  // Nothing but the document is left beside it.
  std::size_t entries = 0;
  // Counts by prefix, so a leftover temporary file named after the document would raise the count
  // above one.
  for (const auto& entry : fs::directory_iterator(root_))
    entries += entry.path().filename().string().starts_with("pending_usage") ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Bodies, PendingUsageSaveFailureLeavesTheOldDocument) {
  ASSERT_TRUE(pending_usage::save_pending_usage("old"));
  // Declared outside the block so the result outlives the limit. The checks then run with the old
  // limit back in force.
  std::expected<void, std::string> saved;
  {
    // The new document has 38 bytes, so writing it hits the limit after four. The old one survives
    // because the new text goes to a temporary file and takes the document's place only once
    // complete.
    ScopedFileSizeLimit limit(4);
    saved = pending_usage::save_pending_usage("a new document, longer than four bytes");
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to write pending usage: File too large");
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string("old"));
  EXPECT_EQ(entries_named("pending_usage"), 1u) << "no temporary file is left";
}

TEST_F(Bodies, PendingUsageCommitFailureLeavesWhatStandsAtThePath) {
  // A folder in place of the document: no rename may replace it, whoever runs the test.
  write(root_ / "pending_usage_events.json" / "kept", "kept");
  // Here the writing succeeds and the final rename fails, which is why the message says "commit"
  // and not "write".
  auto saved = pending_usage::save_pending_usage("new");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to commit pending usage: Is a directory");
  std::ifstream in(root_ / "pending_usage_events.json" / "kept");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "kept");
  // The one entry counted is the folder itself.
  EXPECT_EQ(entries_named("pending_usage"), 1u) << "no temporary file is left";
}

// A document larger than the limit is refused when saved (the old one stays) and when read,
// so what is saved always reads back.
TEST_F(Bodies, PendingUsageLargerThanTheLimitIsRefused) {
  ASSERT_TRUE(pending_usage::save_pending_usage("old"));
  // One byte over the limit; below, a document of exactly the limit is accepted, so the bound is
  // inclusive.
  const std::string over(pending_usage::MAX_DOCUMENT_BYTES + 1, 'x');
  auto saved = pending_usage::save_pending_usage(over);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to write pending usage: document larger than 64 MiB");
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string("old"));
  const std::string at_limit(pending_usage::MAX_DOCUMENT_BYTES, 'y');
  ASSERT_TRUE(pending_usage::save_pending_usage(at_limit));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 MiB texts on a mismatch.
  EXPECT_TRUE(value_of(pending_usage::read_pending_usage()) == at_limit);

  // Grown by something else (sparse: no 10 GiB is written).
  fs::resize_file(root_ / "pending_usage_events.json", std::uintmax_t(10) << 30);
  // The read has to refuse the file by its size instead of loading 10 GiB into memory.
  auto read = pending_usage::read_pending_usage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Failed to read pending usage: file larger than 64 MiB");
}

// Any text a page can send comes back byte for byte, U+0000 included.
TEST_F(Bodies, TextsWithNulRoundTripByteForByte) {
  // The explicit length is needed: without it the string would end at the first NUL, as "to". The
  // 10 bytes count the é as two and include the final NUL.
  const std::string text("to\0ken \xC3\xA9\0", 10);
  ASSERT_TRUE(token::save_token(text));
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>(text));
  ASSERT_TRUE(pending_usage::save_pending_usage(text));
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), text);
  // Written directly, as this test uses no command that saves the metrics.
  write(root_ / "data" / "startup_metrics.json", text);
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>(text));
}

// Whatever stands at a page-facing file's path is read without following a link and without
// waiting for a FIFO's writer; only a regular file is read.
TEST_F(Bodies, ReadsRefuseLinksFifosAndFolders) {
  // Holds a valid encoded token outside the app root, so a read that followed the link would
  // succeed and fail the test.
  const fs::path elsewhere = home_.path() / "elsewhere";
  write(elsewhere, "aGVsbG8=");
  // Something other than a regular file to put at a path, and the ending of the error it must
  // cause.
  struct Plant {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Plant plants[] = {
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); },
       "is a symbolic link"},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(home_.path() / "missing", at); },
       "is a symbolic link"},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "inside"); }, "Is a directory"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
  };
  // One of the files read, with its command wrapped to a common result type and the beginning of
  // its error message.
  struct File {
    const char* name;
    std::function<std::expected<std::string, std::string>()> read;
    std::string text;
  };
  const File files[] = {
      {"token",
       [] {
         // Both returns spell out the type because a lambda without a declared return type must
         // deduce the same one from each.
         auto loaded = token::load_token();
         if (!loaded) return std::expected<std::string, std::string>(std::unexpected(loaded.error()));
         // "No file" is a success for this command, so it becomes a visible text that makes the
         // test fail with a clear message.
         return std::expected<std::string, std::string>(loaded->value_or("(none)"));
       },
       "Failed to read token: "},
      {"pending_usage_events.json", [] { return pending_usage::read_pending_usage(); },
       "Failed to read pending usage: "},
      {"data/startup_metrics.json",
       [] {
         auto read = startup_metrics_commands::read_startup_metrics();
         if (!read) return std::expected<std::string, std::string>(std::unexpected(read.error()));
         return std::expected<std::string, std::string>(read->value_or("(none)"));
       },
       "Failed to read startup metrics: "},
  };
  // Links and FIFOs are created without their parent folders, so `data` must exist beforehand.
  fs::create_directories(root_ / "data");
  // Tries each plant at each path, 4 x 3 = 12 combinations. The expected error is the two parts
  // joined, such as "Failed to read token: is a symbolic link".
  for (const auto& plant : plants) {
    for (const auto& file : files) {
      const fs::path at = root_ / file.name;
      plant.make(at);
      auto read = file.read();
      ASSERT_FALSE(read) << plant.what << " at " << file.name << " was read: " << *read;
      EXPECT_EQ(read.error(), file.text + plant.reason) << plant.what;
      // Clears the path for the next plant. `remove_all` removes a link itself and not its target,
      // so `elsewhere` lasts for all rounds.
      fs::remove_all(at);
    }
  }
}

// The app root holds the token file: the saves create it 0700 and narrow a wider one of ours.
TEST_F(Bodies, SavesMakeTheAppRootPrivate) {
  // Under this mask an ordinary mkdir gives 0755, so a result of 0700 must come from the save
  // itself.
  const mode_t old_mask = ::umask(022);  // the usual mask, put back at the end
  // A guard instead of a last statement, because a failing ASSERT returns early and the mask
  // belongs to the whole process.
  const sys::ScopeExit put_back_mask([old_mask] { ::umask(old_mask); });
  struct Save {
    const char* name;
    std::function<bool()> run;
  };
  const Save saves[] = {
      {"save_token", [] { return token::save_token("x").has_value(); }},
      {"save_pending_usage", [] { return pending_usage::save_pending_usage("{}").has_value(); }},
  };
  for (const auto& save : saves) {
    // Each save must create the folder by itself; otherwise the second would profit from the first
    // one's work.
    fs::remove_all(root_);
    ASSERT_TRUE(save.run()) << save.name;
    EXPECT_EQ(mode(root_), 0700u) << save.name << " on a fresh profile";

    // Widens the existing folder, so the second save has to correct the mode and not only choose
    // it at creation.
    fs::permissions(root_, fs::perms(0755));
    ASSERT_TRUE(save.run()) << save.name;
    EXPECT_EQ(mode(root_), 0700u) << save.name << " over a 0755 app root";
  }
}

TEST_F(Bodies, StartupMetricsAreReadAndClearedAsText) {
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>());
  // The keys are out of order on purpose: parsing and dumping the text again could sort them, and
  // the comparison would fail.
  write(root_ / "data" / "startup_metrics.json", R"({"b":1,"a":2})");
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()),
            std::optional<std::string>(R"({"b":1,"a":2})"));
  EXPECT_TRUE(startup_metrics_commands::clear_startup_metrics());
  // Clearing again with no file left is a success too.
  EXPECT_TRUE(startup_metrics_commands::clear_startup_metrics());
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>());
}

TEST_F(Bodies, TimelineAnswersTheSameIdentityWithStagesInOrder) {
  // Stages are kept for the whole process, so they may follow stages recorded earlier by other
  // code.
  startup_metrics::record_stage("commands_test_a", "started");
  startup_metrics::record_stage("commands_test_b", "completed");
  auto first = startup_metrics_commands::read_startup_timeline();
  auto second = startup_metrics_commands::read_startup_timeline();
  ASSERT_TRUE(first && second);
  // The id and launch time belong to the process and not to the read, so two reads must agree.
  EXPECT_EQ((*first)["startupId"], (*second)["startupId"]);
  EXPECT_EQ((*first)["launchAtMs"], (*second)["launchAtMs"]);
  EXPECT_EQ(first->begin().key(), "launchAtMs");
  const auto& stages = (*first)["stages"];
  // At least the launch stage and the two recorded above. Others may lie between them, so the new
  // ones are looked up from the end.
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages[0]["phase"], "process_launch");
  EXPECT_EQ(stages[stages.size() - 2]["phase"], "commands_test_a");
  EXPECT_EQ(stages[stages.size() - 1]["phase"], "commands_test_b");
  EXPECT_TRUE((*first)["startupId"].get<std::string>().starts_with("st_"));
}

TEST(AppInfo, AnswersTheHostAndIdentity) {
  EXPECT_EQ(app_info::get_host_os(), "linux");
  // Compares the complete text, so a change of the version, the description or the set of keys
  // must be made here as well.
  EXPECT_EQ(
      app_info::get_app_info().dump(),
      R"({"description":"Tovrane AI Assistant - Your Personal Productivity Tool","name":"Tovrane","version":"0.6.17"})");
}

}  // namespace
