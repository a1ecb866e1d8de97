/*
 * Checks how the region and HOME pick the application and data folders, how start-up creates those
 * folders and restricts access to them, and how paths are quoted and log levels chosen. Settings
 * reach the tested code through environment variables, which the tests set with ScopedEnv before
 * the call that reads them. The tests that create folders point HOME at a temporary folder, so the
 * real home is not touched, and read printed lines through unit::capture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "capture.hpp"
#include "core/region.hpp"
#include "core/storage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

TEST(Region, NormalisesSpellings) {
  struct Case {
    std::string word;
    std::string_view region;
  };
  // The word is trimmed and matched without regard to ASCII case; whatever matches no known
  // spelling falls back to "intl". So " CN " becomes "cn", while "cn_cn", the empty word and the
  // invalid byte \xff all give "intl".
  const Case cases[] = {
      {"cn", "cn"},           {" CN ", "cn"},           {"China", "cn"},
      {"CN-CN", "cn"},        {"\u3000cn\u00a0", "cn"},  // Unicode white space is trimmed
      {"dev", "dev"},         {"Local", "dev"},         {"DEVELOPMENT", "dev"},
      {"\tdev\n", "dev"},     {"intl", "intl"},         {"", "intl"},
      {"   ", "intl"},        {"cn_cn", "intl"},        {"jp", "intl"},
      {"c n", "intl"},        {"\xD0\xA1N", "intl"},  // Cyrillic capital Es, not lower-cased
      {"D\xC3\x89V", "intl"},                         // Latin capital E with acute
      {"\xff", "intl"},
  };
  for (const auto& c : cases) EXPECT_EQ(region::normalize_region(c.word), c.region) << '"' << c.word << '"';
}

TEST(Region, EffectiveRegionAndTrimmedEnvironment) {
  struct Case {
    const char* value;
    std::string_view region;
  };
  const Case cases[] = {{nullptr, "intl"}, {"", "intl"},     {"  ", "intl"},
                        {" cn ", "cn"},    {"Local", "dev"}, {"us", "intl"}};
  for (const auto& c : cases) {
    ScopedEnv env("TOVRANE_REGION", c.value);
    EXPECT_EQ(region::effective_region(), c.region) << (c.value ? c.value : "(unset)");
  }
  // Trimming takes the em space and the line break off the ends but leaves the inner space, giving
  // "value x".
  ScopedEnv a("TOVRANE_UNIT_VAR", " \u2003value x \n");
  EXPECT_EQ(environment::optional_nonempty_env("TOVRANE_UNIT_VAR"), "value x");
  // The byte \xff cannot occur in UTF-8, so the variable reads as if it were absent.
  ScopedEnv b("TOVRANE_UNIT_BAD", "ab\xff");
  EXPECT_EQ(environment::optional_nonempty_env("TOVRANE_UNIT_BAD"), std::nullopt) << "not valid text";
  ScopedEnv c("TOVRANE_UNIT_BLANK", "\u00a0 ");
  EXPECT_EQ(environment::optional_nonempty_env("TOVRANE_UNIT_BLANK"), std::nullopt);
}

TEST(DataFolders, PathsByRegionAndHome) {
  struct Case {
    const char* region;
    const char* home;      // nullptr: unset
    std::string app_root;  // "!" + text: the error
    std::string data_dir;
    std::string given_home_root;  // storage::sidecar_app_root for the home "/given"
  };
  // An unset HOME is an error for app_root, yet get_data_dir still answers with a relative folder.
  // An empty HOME counts as set and gives relative paths, a trailing space is kept, and invalid
  // UTF-8 is treated like unset. sidecar_app_root prefers the HOME folder over the given one for
  // "cn" alone, and only when HOME is set.
  const Case cases[] = {
      {"intl", "/home/u", "/home/u/.tovrane", "/home/u/.tovrane/data", "/given/.tovrane"},
      {"cn", "/home/u", "/home/u/.tovrane-cn", "/home/u/.tovrane-cn/data", "/home/u/.tovrane-cn"},
      {"dev", "/home/u", "/home/u/.tovrane", "/home/u/.tovrane/data", "/given/.tovrane"},
      {"intl", nullptr, "!HOME environment variable not set", ".tovrane_data", "/given/.tovrane"},
      {"cn", nullptr, "!HOME environment variable not set", ".tovrane-cn/data", "/given/.tovrane-cn"},
      {"intl", "", ".tovrane", ".tovrane/data", "/given/.tovrane"},
      {"cn", "", ".tovrane-cn", ".tovrane-cn/data", ".tovrane-cn"},
      {"intl", "/home/u ", "/home/u /.tovrane", "/home/u /.tovrane/data", "/given/.tovrane"},
      {"intl", "/home/\xff", "!HOME environment variable not set", ".tovrane_data", "/given/.tovrane"},
  };
  for (const auto& c : cases) {
    // Quotes make a trailing space in HOME visible; a null pointer must not reach std::string.
    SCOPED_TRACE(std::string(c.region) + " HOME=" + (c.home ? "\"" + std::string(c.home) + "\"" : "unset"));
    ScopedEnv region("TOVRANE_REGION", c.region);
    ScopedEnv home("HOME", c.home);
    auto root = storage::app_root();
    if (c.app_root.starts_with("!")) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error(), c.app_root.substr(1));
    } else {
      ASSERT_TRUE(root);
      EXPECT_EQ(root->string(), c.app_root);
    }
    EXPECT_EQ(storage::get_data_dir().string(), c.data_dir);
    EXPECT_EQ(storage::sidecar_app_root("/given").string(), c.given_home_root);
  }
}

TEST(DataFolders, InitCreatesSubfoldersOnceAndPrintsQuotedPaths) {
  test_support::TempDir scratch;
  // Unset means "intl", hence ".tovrane" below and not ".tovrane-cn".
  ScopedEnv region("TOVRANE_REGION", nullptr);
  ScopedEnv home("HOME", scratch.path().c_str());
  fs::path data = scratch.path() / ".tovrane" / "data";

  std::expected<void, std::string> result;
  auto first = unit::capture([&] { result = storage::init_data_dirs(); });
  ASSERT_TRUE(result) << result.error();
  // Comparing the whole output fixes the order of the three folders and shows that the parents
  // made on the way get no line.
  EXPECT_EQ(first.out, "Created directory: \"" + (data / "storage").string() + "\"\n" +
                           "Created directory: \"" + (data / "logs").string() + "\"\n" +
                           "Created directory: \"" + (data / "memory").string() + "\"\n");
  auto second = unit::capture([&] { result = storage::init_data_dirs(); });
  EXPECT_TRUE(result);
  EXPECT_EQ(second.out, "");
}

// The app root holds the login token file: start-up makes it private, new or old.
TEST(DataFolders, InitMakesTheAppRootPrivate) {
  // With mask 022 a plain mkdir would leave 0755, so finding 0700 shows that start-up set the mode
  // itself. The mask belongs to the whole process and is put back at the end.
  const mode_t old_mask = ::umask(022);
  for (const char* region : {"intl", "cn"}) {
    test_support::TempDir scratch;
    ScopedEnv region_env("TOVRANE_REGION", region);
    ScopedEnv home("HOME", scratch.path().c_str());
    const fs::path root = storage::app_root().value();
    auto quiet = unit::capture([] { ASSERT_TRUE(storage::init_data_dirs()); });
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all) << region << ": a fresh app root";

    fs::permissions(root, fs::perms(0755));
    quiet = unit::capture([] { ASSERT_TRUE(storage::init_data_dirs()); });
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all) << region << ": an app root made 0755";
  }
  ::umask(old_mask);
}

TEST(DataFolders, RegularFileInPlaceOfDataFolderStopsAtStorage) {
  test_support::TempDir scratch;
  ScopedEnv region("TOVRANE_REGION", "intl");
  ScopedEnv home("HOME", scratch.path().c_str());
  fs::create_directories(scratch.path() / ".tovrane");
  fs::path data = scratch.path() / ".tovrane" / "data";
  // The temporary stream closes at the end of this statement, so the file is in place before
  // start-up runs.
  std::ofstream(data) << "not a folder";

  std::expected<void, std::string> result;
  auto out = unit::capture([&] { result = storage::init_data_dirs(); });
  ASSERT_FALSE(result);
  // The first subfolder already fails with ENOTDIR, because its parent is a file.
  EXPECT_EQ(result.error(),
            "Failed to create directory \"" + (data / "storage").string() + "\": Not a directory");
  EXPECT_EQ(out.out, "");
}

TEST(DataFolders, QuotedFormEscapesQuotesAndControls) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"/home/u/.tovrane", "\"/home/u/.tovrane\""},
      {"a \"b\"", "\"a \\\"b\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b[0m", "\"esc\\u{1b}[0m\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::quoted(c.text), c.quoted);
  EXPECT_EQ(logging::quoted(fs::path("/tmp/a\"b")), "\"/tmp/a\\\"b\"");
}

TEST(Logging, LevelFilterFromEnvironment) {
  struct Case {
    const char* value;
    spdlog::level::level_enum level;
  };
  // Unset and unknown words both give err; case and surrounding white space do not matter.
  const Case cases[] = {{nullptr, spdlog::level::err},   {"info", spdlog::level::info},
                        {"DEBUG", spdlog::level::debug}, {" warn ", spdlog::level::warn},
                        {"bogus", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& c : cases)
    EXPECT_EQ(logging::level_from_env_value(c.value), c.level) << (c.value ? c.value : "");

  EXPECT_EQ(logging::get("panic_guard")->name(), "tovrane::panic_guard");
  EXPECT_EQ(logging::get("")->name(), "tovrane");
  EXPECT_EQ(logging::get("panic_guard"), logging::get("panic_guard"));

  // Unset before install, so the err level applies and the warning and the info line are dropped.
  ScopedEnv unset("TOVRANE_LOG", nullptr);
  logging::install();
  auto quiet = unit::capture([] {
    logging::get("storage")->warn("hidden warning");
    logging::get("storage")->info("hidden info");
    logging::get("storage")->error("shown error");
  });
  EXPECT_EQ(quiet.err.find("hidden"), std::string::npos);
  EXPECT_NE(quiet.err.find("tovrane::storage] shown error"), std::string::npos) << quiet.err;
}

}  // namespace
