// The workspace artifact listing on a real fixture tree under a private HOME.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workspace_artifacts/workspace_artifacts.hpp"
#include "common/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using workspace_artifacts::list_workspace_artifacts;

class Artifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path());
    env_.unset("TOVRANE_REGION");
    session_ = home_.path() / ".tovrane" / "sessions" / "chat";
    fs::create_directories(session_);
  }

  // A file of `size` bytes whose modification time is `sec` seconds and 123.456789 ms past.
  void file(const fs::path& relative, std::size_t size, time_t sec, const fs::path& base = {}) {
    const fs::path path = (base.empty() ? session_ : base) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(size, 'x');
    const timespec times[2] = {{sec, 123'456'789}, {sec, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void link(const fs::path& relative, const fs::path& target) {
    fs::create_directories((session_ / relative).parent_path());
    fs::create_symlink(target, session_ / relative);
  }

  static ordered_json record(const std::string& path, const std::string& name, const std::string& type,
                             std::uint64_t ms, std::uint64_t size, const std::string& kind, bool temporary) {
    return ordered_json{{"id", "fs-" + path}, {"name", name},    {"type", type},
                        {"path", path},       {"createdAt", ms}, {"modifiedAt", ms},
                        {"size", size},       {"kind", kind},    {"isTemporary", temporary}};
  }

  static ordered_json listed(std::string_view chat, std::optional<std::vector<std::string>> ids,
                             bool temporary) {
    auto result = list_workspace_artifacts(chat, ids, temporary);
    if (!result) return ordered_json{{"error", result.error()}};
    ordered_json out = ordered_json::array();
    for (const auto& a : *result) out.push_back(workspace_artifacts::to_json(a));
    return out;
  }

  void build_fixture() {
    file("run1/report.pdf", 3, 1000);
    file("run1/data.json", 4, 1000);
    file("run1/package.json", 5, 1000);
    file("run1/bundle.js.map", 5, 1000);
    file("run1/types.d.ts", 5, 1000);
    file("run1/notes.rtf", 5, 1000);
    file("run1/temp/draft.md", 6, 3000);
    file("run1/node_modules/lib.md", 7, 4000);
    file("run10/report.pdf", 8, 2000);
    file("target/out.pdf", 9, 4000);
    file("node_modules/x.md", 9, 4000);
    file(".git/notes.md", 9, 4000);
    file(".hidden.pdf", 9, 4000);
    file("Report.PDF", 10, 500);
    // Outside the session: beside it, and a sibling whose name begins with the session's.
    file("secret.pdf", 11, 4000, home_.path() / ".tovrane" / "sessions");
    file("leak.pdf", 11, 4000, home_.path() / ".tovrane" / "sessions" / "chatX");
    link("run1/leak.pdf", "../../secret.pdf");
    link("run1/sibling.pdf", "../../chatX/leak.pdf");
    link("run1/alias.pdf", "../run10/report.pdf");
    link("run1/linkdir", "../run10");
    link("run1/dangling.pdf", "../nowhere.pdf");
  }

  // Removed through descriptors: the deep trees' paths are longer than the system takes whole.
  test_support::TempDir home_{"tovrane-artifacts"};
  test_support::ScopedEnv env_;
  fs::path session_;
};

TEST_F(Artifacts, ListsTheFixtureTreeNewestFirst) {
  build_fixture();
  const ordered_json expected = ordered_json::array({
      record("run1/alias.pdf", "alias.pdf", "pdf", 2'000'123, 8, "document", false),
      record("run10/report.pdf", "report.pdf", "pdf", 2'000'123, 8, "document", false),
      record("run1/data.json", "data.json", "json", 1'000'123, 4, "other", false),
      record("run1/report.pdf", "report.pdf", "pdf", 1'000'123, 3, "document", false),
      record("Report.PDF", "Report.PDF", "pdf", 500'123, 10, "document", false),
  });
  EXPECT_EQ(listed("chat", std::nullopt, false), expected);
  EXPECT_EQ(listed("chat", std::vector<std::string>{}, false), expected);
}

TEST_F(Artifacts, ExecutionIdsRestrictToTheirFoldersAndTemporaryFilesOnRequest) {
  build_fixture();
  const ordered_json expected = ordered_json::array({
      record("run1/temp/draft.md", "draft.md", "md", 3'000'123, 6, "document", true),
      record("run1/alias.pdf", "alias.pdf", "pdf", 2'000'123, 8, "document", false),
      record("run1/data.json", "data.json", "json", 1'000'123, 4, "other", false),
      record("run1/report.pdf", "report.pdf", "pdf", 1'000'123, 3, "document", false),
  });
  EXPECT_EQ(listed("chat", std::vector<std::string>{"run1", "run1"}, true), expected);
}

TEST_F(Artifacts, RefusesUnsafeIdsBeforeReadingAnything) {
  build_fixture();
  const std::vector<std::string> ids = {
      "..", ".", "a%2Fb", "A%5c", " x", "x ", "", "a/b", "a\\b", std::string("a\0b", 3), "a\nb", "a\x7f"};
  for (const std::string& id : ids) {
    EXPECT_EQ(listed(id, std::nullopt, false), ordered_json({{"error", "invalid_chat_id"}})) << id;
  }
  EXPECT_EQ(listed("chat", std::vector<std::string>{"run1", "../x"}, false),
            ordered_json({{"error", "invalid_execution_id"}}));
}

// Folder names of 100 bytes: 60 levels of them make paths far longer than the system takes
// whole. The files whose relative paths fit are listed, from more levels than the walk keeps
// descriptors open for: each level holds a file made before its sub-folder, so the walk also
// comes back up to folders it has let go of. The deeper files are left out.
TEST_F(Artifacts, DeepTreesAreWalkedDownToThePathLimit) {
  constexpr int LEVELS = 60;
  const std::string level(100, 'd');
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  sys::UniqueFd folder(::open(session_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::string prefix;
  std::vector<std::string> expected;
  for (int i = 0; i <= LEVELS; ++i) {
    const std::string name = i == LEVELS ? "deep.pdf" : "note" + std::to_string(i) + ".md";
    sys::UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "x", 1), 1);
    ASSERT_EQ(::futimens(file.get(), times), 0);
    if (prefix.size() + name.size() < PATH_MAX) expected.push_back(prefix + name);
    if (i == LEVELS) break;
    ASSERT_EQ(::mkdirat(folder.get(), level.c_str(), 0700), 0);
    folder = sys::UniqueFd(::openat(folder.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    prefix += level + "/";
  }
  ASSERT_GT(expected.size(), 32u);
  ASSERT_LT(expected.size(), std::size_t{LEVELS});
  // Equal times: by path, ascending.
  std::sort(expected.begin(), expected.end());
  const ordered_json listing = listed("chat", std::nullopt, false);
  ASSERT_TRUE(listing.is_array()) << listing.dump();
  std::vector<std::string> paths;
  for (const auto& artifact : listing) paths.push_back(artifact["path"].get<std::string>());
  EXPECT_EQ(paths, expected);
}

TEST_F(Artifacts, TheWalkKeepsFilesOnly) {
  build_fixture();
  std::deque<workspace_artifacts::WorkspaceEntry> entries;
  workspace_artifacts::collect_workspace_entries(fs::canonical(session_), session_, "", entries);
  std::vector<std::string> paths;
  for (const auto& entry : entries) {
    paths.push_back(entry.relative_path);
    // Judged a folder at a time on the way down, as the whole path would judge it.
    EXPECT_EQ(entry.temporary, workspace_artifacts::is_temporary_workspace_path(entry.relative_path))
        << entry.relative_path;
  }
  std::sort(paths.begin(), paths.end());
  // No folder (run1, run1/temp, run10), nor the link to one (run1/linkdir).
  EXPECT_EQ(paths,
            (std::vector<std::string>{"Report.PDF", "run1/alias.pdf", "run1/bundle.js.map", "run1/data.json",
                                      "run1/notes.rtf", "run1/package.json", "run1/report.pdf",
                                      "run1/temp/draft.md", "run1/types.d.ts", "run10/report.pdf"}));
}

// Names that are not UTF-8 are shown with U+FFFD in place of their bad bytes, so two of them,
// or one and a name that holds U+FFFD itself, can read alike: such a path is listed once.
// Equal sizes and times: whichever the walk meets first gives the same record.
TEST_F(Artifacts, PathsThatReadAlikeAreListedOnce) {
  const std::string replaced = "\xEF\xBF\xBD";  // U+FFFD
  for (const std::string& path : {std::string("a\xFF.pdf"), std::string("a\xFE.pdf"),
                                  std::string("b\xFF/x.md"), "b" + replaced + "/x.md"})
    file(path, 2, 5);
  EXPECT_EQ(listed("chat", std::nullopt, false),
            ordered_json::array({
                record("a" + replaced + ".pdf", "a" + replaced + ".pdf", "pdf", 5'123, 2, "document", false),
                record("b" + replaced + "/x.md", "x.md", "md", 5'123, 2, "document", false),
            }));
}

TEST_F(Artifacts, AMissingSessionIsAnEmptyList) {
  EXPECT_EQ(listed("no-such-chat", std::nullopt, false), ordered_json::array());
}

TEST_F(Artifacts, WithoutHomeTheAppRootsTextIsTheRejection) {
  env_.unset("HOME");
  EXPECT_EQ(listed("chat", std::nullopt, false),
            ordered_json({{"error", "HOME environment variable not set"}}));
}

TEST(ArtifactRules, TemporaryPathsAndScopes) {
  using namespace workspace_artifacts;
  EXPECT_TRUE(is_temporary_workspace_path("TEMP/notes.md"));
  EXPECT_TRUE(is_temporary_workspace_path("out/Temp/x.pdf"));
  EXPECT_FALSE(is_temporary_workspace_path("temporary/x.pdf"));
  EXPECT_FALSE(is_temporary_workspace_path("tmp/x.pdf"));
  EXPECT_TRUE(should_include_for_execution_scope("run1", {"run1"}));
  EXPECT_TRUE(should_include_for_execution_scope("run1/a.pdf", {"run1"}));
  EXPECT_FALSE(should_include_for_execution_scope("run10/a.pdf", {"run1"}));
  EXPECT_EQ(millis_since_epoch(-1, 999'999'999), 0u);
  EXPECT_EQ(millis_since_epoch(1, 999'999'999), 1999u);
}

}  // namespace
