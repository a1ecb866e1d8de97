// Token, pending usage and start-up metrics files, with a private HOME and no Secret Service
// (the session bus address points nowhere), so the token takes its file form.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_info.hpp"
#include "pending_usage.hpp"
#include "startup_metrics.hpp"
#include "startup_metrics_commands.hpp"
#include "token.hpp"

namespace {

namespace fs = std::filesystem;

// The value of a result that must have succeeded.
template <class T>
T value_of(std::expected<T, std::string> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error();
    return T();
  }
  return std::move(*result);
}

class Bodies : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrane-commands-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("TOVRANE_REGION");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tovrane-no-bus", 1);
    root_ = home_ / ".tovrane";
  }
  void TearDown() override { fs::remove_all(home_); }

  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  fs::path home_;
  fs::path root_;
};

TEST_F(Bodies, TokenRoundTripsThroughThePrivateFile) {
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>());
  ASSERT_TRUE(token::save_token("sécret token"));
  EXPECT_EQ(mode(root_ / "token"), 0600u);
  std::ifstream in(root_ / "token");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "c8OpY3JldCB0b2tlbg==");
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>("sécret token"));
  ASSERT_TRUE(token::delete_token());
  EXPECT_FALSE(fs::exists(root_ / "token"));
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>());
  EXPECT_TRUE(token::delete_token());  // nothing to delete is fine
}

TEST_F(Bodies, TokenFileGetsModeSixHundredAlsoOverAnOlderWiderFile) {
  write(root_ / "token", "QQ==");
  fs::permissions(root_ / "token", fs::perms(0644));
  ASSERT_TRUE(token::save_token("x"));
  EXPECT_EQ(mode(root_ / "token"), 0600u);
}

TEST_F(Bodies, EmptyTokenLoadsAsEmptyText) {
  ASSERT_TRUE(token::save_token(""));
  EXPECT_EQ(fs::file_size(root_ / "token"), 0u);
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>(""));
}

TEST_F(Bodies, TokenFileIsDecodedStrictly) {
  write(root_ / "token", "  \n aGVsbG8= \r\n");
  EXPECT_EQ(value_of(token::load_token()), std::optional<std::string>("hello"));

  write(root_ / "token", "QQ");
  auto bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to decode token: Invalid padding");

  write(root_ / "token", "/w==");  // one byte 0xff: not UTF-8
  bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid token: ")) << bad.error();

  fs::remove(root_ / "token");
  fs::create_directories(root_ / "token");
  bad = token::load_token();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read token: ")) << bad.error();
}

TEST_F(Bodies, WithoutHomeTheTokenAndUsageCommandsGiveTheDataFolderError) {
  unsetenv("HOME");
  EXPECT_EQ(token::load_token().error(), "HOME environment variable not set");
  EXPECT_EQ(pending_usage::read_pending_usage().error(), "HOME environment variable not set");
  EXPECT_EQ(pending_usage::save_pending_usage("{}").error(), "HOME environment variable not set");
}

TEST_F(Bodies, PendingUsageIsPassedThroughByteForByte) {
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string(R"({"events":[],"schemaVersion":1})"));
  const std::string doc = "not json at all \xC3\xA9\n{";
  ASSERT_TRUE(pending_usage::save_pending_usage(doc));
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), doc);
  EXPECT_EQ(mode(root_ / "pending_usage_events.json"), 0600u);
  ASSERT_TRUE(pending_usage::save_pending_usage("second"));
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string("second"));
  // Nothing but the document is left beside it.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) entries += entry.path().filename().string().starts_with("pending_usage") ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

TEST_F(Bodies, PendingUsageSaveFailureLeavesTheOldDocument) {
  ASSERT_TRUE(pending_usage::save_pending_usage("old"));
  // A folder the process cannot write to (unless it runs as root, where nothing fails).
  fs::permissions(root_, fs::perms(0500));
  auto saved = pending_usage::save_pending_usage("new");
  fs::permissions(root_, fs::perms(0700));
  if (geteuid() != 0) {
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Failed to write pending usage: ")) << saved.error();
  }
  EXPECT_EQ(value_of(pending_usage::read_pending_usage()), std::string(saved ? "new" : "old"));
}

TEST_F(Bodies, StartupMetricsAreReadAndClearedAsText) {
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>());
  write(root_ / "data" / "startup_metrics.json", R"({"b":1,"a":2})");
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>(R"({"b":1,"a":2})"));
  EXPECT_TRUE(startup_metrics_commands::clear_startup_metrics());
  EXPECT_TRUE(startup_metrics_commands::clear_startup_metrics());
  EXPECT_EQ(value_of(startup_metrics_commands::read_startup_metrics()), std::optional<std::string>());
}

TEST_F(Bodies, TimelineAnswersTheSameIdentityWithStagesInOrder) {
  startup_metrics::record_stage("commands_test_a", "started");
  startup_metrics::record_stage("commands_test_b", "completed");
  auto first = startup_metrics_commands::read_startup_timeline();
  auto second = startup_metrics_commands::read_startup_timeline();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["startupId"], (*second)["startupId"]);
  EXPECT_EQ((*first)["launchAtMs"], (*second)["launchAtMs"]);
  EXPECT_EQ(first->begin().key(), "launchAtMs");
  const auto& stages = (*first)["stages"];
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages[0]["phase"], "process_launch");
  EXPECT_EQ(stages[stages.size() - 2]["phase"], "commands_test_a");
  EXPECT_EQ(stages[stages.size() - 1]["phase"], "commands_test_b");
  EXPECT_TRUE((*first)["startupId"].get<std::string>().starts_with("st_"));
}

TEST(AppInfo, AnswersTheHostAndIdentity) {
  EXPECT_EQ(app_info::get_host_os(), "linux");
  EXPECT_EQ(app_info::get_app_info().dump(),
            R"({"description":"Tovrane AI Assistant - Your Personal Productivity Tool","name":"Tovrane","version":"0.6.17"})");
}

}  // namespace
