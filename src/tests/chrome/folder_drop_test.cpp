// Drops of files and folders: what the pages get, the token files (exclusive, private, naming
// the folder), the 16-token limit, links and other kinds, names that are not UTF-8, a missing
// app root, and the purge of old tokens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "folder_drop/folder_drop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace folder_drop;
using nlohmann::ordered_json;
using test_support::TempDir;

class FolderDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    items_ = dir_.path() / "items";
    fs::create_directories(items_);
  }

  fs::path folder(const std::string& name) {
    fs::create_directories(items_ / name);
    return items_ / name;
  }
  fs::path file(const std::string& name) {
    std::ofstream(items_ / name) << "x";
    return items_ / name;
  }
  std::vector<fs::path> tokens() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / DROP_FOLDER, ec)) out.push_back(e.path());
    return out;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_{"tovrane-folder-drop"};
  fs::path root_, items_;
};

TEST_F(FolderDrop, TwoFilesAndAFolder) {
  const auto a = file("a.txt"), b = file("b.txt"), f = folder("project");
  const auto payload = handle_drop({12.5, 30}, {a, f, b}, root_);
  ordered_json keys = ordered_json::array();
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.dump(), R"(["position","files","directories","folders","rejected"])");
  EXPECT_EQ(payload["position"].dump(), R"({"x":12.5,"y":30.0,"space":"logical"})");
  EXPECT_EQ(payload["files"], ordered_json({a.string(), b.string()}));
  EXPECT_EQ(payload["directories"], ordered_json({f.string()}));
  ASSERT_EQ(payload["folders"].size(), 1u);
  const std::string token = payload["folders"][0];
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(payload["rejected"], false);
  const fs::path token_file = root_ / DROP_FOLDER / token;
  EXPECT_EQ(read(token_file), f.string());
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / DROP_FOLDER).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FolderDrop, AtMostSixteenFolderTokensPerDrop) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back(folder("f" + std::to_string(i)));
  const auto payload = handle_drop({}, paths, root_);
  EXPECT_EQ(payload["directories"].size(), 16u);
  EXPECT_EQ(payload["folders"].size(), 16u);
  EXPECT_EQ(payload["directories"][15], paths[15]);
  EXPECT_EQ(payload["rejected"], true);
  EXPECT_EQ(tokens().size(), 16u);
}

TEST_F(FolderDrop, LinksOtherKindsAndMissingItemsAreRejectedAlone) {
  const auto f = folder("real");
  fs::create_directory_symlink(f, items_ / "link");
  ASSERT_EQ(::mkfifo((items_ / "pipe").c_str(), 0600), 0);
  const auto a = file("a.txt");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"link to a folder", (items_ / "link").string()},
               // A drop names a folder with a trailing "/", through which the system would
               // follow the link.
               {"link to a folder, trailing /", (items_ / "link").string() + "/"},
               {"link to a folder, trailing /.", (items_ / "link").string() + "/."},
               {"link to a folder, trailing //./", (items_ / "link").string() + "//./"},
               {"fifo", (items_ / "pipe").string()},
               {"missing", (items_ / "gone").string()},
               {"not UTF-8", folder(std::string("bad\xff\xfe"))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = handle_drop({}, {a, c.path, f}, root_);
    EXPECT_EQ(payload["files"], ordered_json({a.string()}));
    EXPECT_EQ(payload["directories"], ordered_json({f.string()}));
    EXPECT_EQ(payload["folders"].size(), 1u);
    EXPECT_EQ(payload["rejected"], true);
    EXPECT_NO_THROW((void)shell::page_json(payload));
  }
}

TEST_F(FolderDrop, AFolderNamedWithATrailingSlashOrDotIsTheFolderItself) {
  const auto f = folder("project");
  for (const std::string suffix : {"/", "/.", "//./"}) {
    SCOPED_TRACE(suffix);
    const auto payload = handle_drop({}, {f.string() + suffix}, root_);
    EXPECT_EQ(payload["directories"], ordered_json({f.string()}));
    ASSERT_EQ(payload["folders"].size(), 1u);
    EXPECT_EQ(read(root_ / DROP_FOLDER / payload["folders"][0].get<std::string>()), f.string());
    EXPECT_EQ(payload["rejected"], false);
  }
}

TEST_F(FolderDrop, WithoutAnAppRootFoldersHaveNoToken) {
  const auto f = folder("project");
  const auto payload = handle_drop({}, {f}, std::unexpected(std::string("no home")));
  EXPECT_EQ(payload["directories"], ordered_json({f.string()}));
  EXPECT_TRUE(payload["folders"].empty());
  EXPECT_EQ(payload["rejected"], true);
}

// Sets the modification time of `path` itself (a link, not its target) to `seconds` before `now`.
void age(const fs::path& path, std::chrono::system_clock::time_point now, int seconds) {
  const auto when = now - std::chrono::seconds(seconds);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A file `name` in `folder`, last changed `seconds` before `now`.
fs::path aged_file(const fs::path& folder, const std::string& name, std::chrono::system_clock::time_point now,
                   int seconds) {
  const fs::path path = folder / name;
  std::ofstream(path) << "x";
  age(path, now, seconds);
  return path;
}

TEST_F(FolderDrop, ADropFolderThatIsALinkIsNeitherWrittenNorPurgedThrough) {
  fs::create_directories(root_);
  const auto elsewhere = folder("elsewhere");
  const auto old_file = aged_file(elsewhere, "thesis.pdf", std::chrono::system_clock::now(), 3600);
  fs::create_directory_symlink(elsewhere, root_ / DROP_FOLDER);
  const auto payload = handle_drop({}, {folder("project")}, root_);
  EXPECT_TRUE(payload["folders"].empty());
  EXPECT_EQ(payload["rejected"], true);
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(elsewhere), {}), std::vector<fs::path>{old_file});
}

TEST_F(FolderDrop, TokensOlderThan120SecondsArePurged) {
  const fs::path drops = root_ / DROP_FOLDER;
  fs::create_directories(drops);
  const auto now = std::chrono::system_clock::now();
  const auto old_token = aged_file(drops, "old", now, 121), young_token = aged_file(drops, "young", now, 119);
  // An old link in the folder goes as a link: what it points at stays.
  const auto target = aged_file(items_, "target.txt", now, 3600);
  fs::create_symlink(target, drops / "old-link");
  age(drops / "old-link", now, 300);
  purge_tokens(drops, now);
  EXPECT_FALSE(fs::exists(old_token));
  EXPECT_TRUE(fs::exists(young_token));
  EXPECT_FALSE(fs::is_symlink(drops / "old-link"));
  EXPECT_TRUE(fs::exists(target));
  purge_tokens(root_ / "missing", now);  // nothing to purge, no failure
}

}  // namespace
