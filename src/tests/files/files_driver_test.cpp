// The custom file and folder commands through the real window shell and dispatcher, called
// from a page by the command driver under Xvfb.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/commands/driver_support.hpp"

namespace {

using namespace driver_support;

// 16 × 1,048,576 = 16,777,216 bytes. This is the test's own copy of the limit that the read
// commands enforce, and it has to agree with the `16 MiB` in their error text.
std::uintmax_t files_limit() {
  return std::uintmax_t(16) << 20;
}

// Runs the test body in `dir` as the current folder (the driver inherits it), then returns.
struct InFolder {
  // The initializer runs before the constructor's body, so this holds the old folder. The current
  // folder belongs to the whole process, so the object should live only as long as the driver call
  // that needs it.
  fs::path before = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(before); }
};

// Builds the `[name, arguments]` pair that the driver takes. At the call sites a braced list of
// pairs such as `{{"path", "missing"}}` becomes the JSON object `{"path": "missing"}`, by the
// library's rule for lists whose elements are all pairs starting with a string.
json call(const std::string& name, json args) {
  return json::array({name, std::move(args)});
}
// The exact answer line of a command that succeeded. Commands with nothing to return are expected
// to give null, written as `nullptr` in the tables.
json resolved(const std::string& name, json value) {
  return json{{"name", name}, {"resolved", std::move(value)}};
}
// The text is compared in full, so a change to the wording of an error, including the system's
// part of it, fails a test.
json rejected(const std::string& name, const std::string& text) {
  return json{{"name", name}, {"rejected", text}};
}

// One table holds each call beside its expected answer, and the whole table runs in a single
// driver. The rows depend on their order: a file is written before it is read back, and
// `plain.txt` is measured before it is removed. The checks after the table look at the disk
// itself, to show that the answers match what was done.
TEST(FileCommands, RoundTripsAndExactTexts) {
  UserFolders home;
  const fs::path work = home.home() / "work";
  fs::create_directories(work / "folder");
  {
    // The inner scope closes this stream, which flushes the 256 bytes to disk before the driver
    // reads them.
    std::ofstream bytes(work / "bytes.bin", std::ios::binary);
    for (int b = 0; b < 256; ++b) bytes.put(static_cast<char>(b));
    // The byte E9 is an accented letter in Latin-1, but in UTF-8 it opens a sequence that needs
    // more bytes, so the text command has to refuse this file.
    std::ofstream(work / "latin1.txt", std::ios::binary) << "caf\xe9";
    std::ofstream(work / "plain.txt") << "12345";
  }
  // The target does not exist. Reading through the link therefore reports a missing file, and the
  // existence check is expected to answer false although the link itself is there.
  fs::create_symlink("nowhere", work / "dangling");
  // The page names its paths itself: a link it names is followed; U+0000 is text like any other.
  std::ofstream(work / "nul.txt", std::ios::binary) << std::string("a\0b", 3);
  fs::create_symlink("nul.txt", work / "link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The expected rejection also shows that the command does not hang on one.
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  json all_bytes = json::array();
  for (int b = 0; b < 256; ++b) all_bytes.push_back(b);
  const std::string text = "héllo ✓\nline two";
  json text_bytes = json::array();
  // The loop variable is unsigned because `char` may be signed: the letter é is the bytes 195 and
  // 169, which would otherwise be stored as -61 and -87 and not match the numbers in the answer.
  for (unsigned char c : text) text_bytes.push_back(c);

  struct Case {
    json call;
    json answer;
  };
  // The names are chosen to catch mishandling: `-n` looks like an option, another holds a newline,
  // and `bytes.bin/x` has a file where a folder is needed, so it fails while creating the parent.
  // Making a folder that already exists counts as success. The argument key differs between
  // commands: `path`, `filePath` or `dirPath`.
  const std::vector<Case> cases = {
      {call("write_text_file_custom", {{"filePath", "-n"}, {"content", text}}),
       resolved("write_text_file_custom", nullptr)},
      {call("read_text_file_custom", {{"filePath", "-n"}}), resolved("read_text_file_custom", text)},
      {call("read_file_custom", {{"path", "-n"}}), resolved("read_file_custom", text_bytes)},
      {call("write_text_file_custom", {{"filePath", "new\nline.txt"}, {"content", "x"}}),
       resolved("write_text_file_custom", nullptr)},
      {call("read_text_file_custom", {{"filePath", "new\nline.txt"}}),
       resolved("read_text_file_custom", "x")},
      {call("read_file_custom", {{"path", "bytes.bin"}}), resolved("read_file_custom", all_bytes)},
      {call("write_text_file_custom", {{"filePath", "d1/d2/f.txt"}, {"content", "deep"}}),
       resolved("write_text_file_custom", nullptr)},
      {call("read_file_custom", {{"path", "missing"}}),
       rejected("read_file_custom", "Failed to read file: No such file or directory")},
      {call("read_file_custom", {{"path", "folder"}}),
       rejected("read_file_custom", "Failed to read file: Is a directory")},
      {call("read_text_file_custom", {{"filePath", "missing"}}),
       rejected("read_text_file_custom", "Failed to read file: No such file or directory")},
      {call("read_text_file_custom", {{"filePath", "folder"}}),
       rejected("read_text_file_custom", "Failed to read file: Is a directory")},
      {call("read_text_file_custom", {{"filePath", "latin1.txt"}}),
       rejected("read_text_file_custom", "Failed to read file: stream did not contain valid UTF-8")},
      {call("read_text_file_custom", {{"filePath", "nul.txt"}}),
       resolved("read_text_file_custom", std::string("a\0b", 3))},
      {call("read_text_file_custom", {{"filePath", "link.txt"}}),
       resolved("read_text_file_custom", std::string("a\0b", 3))},
      {call("read_file_custom", {{"path", "link.txt"}}),
       resolved("read_file_custom", json::array({97, 0, 98}))},
      {call("read_text_file_custom", {{"filePath", "dangling"}}),
       rejected("read_text_file_custom", "Failed to read file: No such file or directory")},
      {call("read_text_file_custom", {{"filePath", "fifo"}}),
       rejected("read_text_file_custom", "Failed to read file: not a regular file")},
      {call("file_stat_custom", {{"path", "plain.txt"}}),
       resolved("file_stat_custom", {{"is_dir", false}, {"is_file", true}, {"size", 5}})},
      {call("file_stat_custom", {{"path", "missing"}}),
       rejected("file_stat_custom", "Failed to stat file: No such file or directory")},
      {call("file_stat_custom", {{"path", "plain.txt/x"}}),
       rejected("file_stat_custom", "Failed to stat file: Not a directory")},
      {call("file_exists_custom", {{"path", "folder"}}), resolved("file_exists_custom", true)},
      {call("file_exists_custom", {{"path", "missing"}}), resolved("file_exists_custom", false)},
      {call("file_exists_custom", {{"path", "dangling"}}), resolved("file_exists_custom", false)},
      {call("remove_file_custom", {{"filePath", "missing"}}),
       rejected("remove_file_custom", "Failed to remove file: No such file or directory")},
      {call("remove_file_custom", {{"filePath", "folder"}}),
       rejected("remove_file_custom", "Failed to remove file: Is a directory")},
      {call("remove_file_custom", {{"filePath", "plain.txt"}}), resolved("remove_file_custom", nullptr)},
      {call("mkdir_custom", {{"dirPath", "folder"}}), resolved("mkdir_custom", nullptr)},
      {call("mkdir_custom", {{"dirPath", "m1/m2"}}), resolved("mkdir_custom", nullptr)},
      {call("mkdir_custom", {{"dirPath", "bytes.bin"}}),
       rejected("mkdir_custom", "Failed to create directory: Not a directory")},
      {call("write_text_file_custom", {{"filePath", "bytes.bin/x"}, {"content", ""}}),
       rejected("write_text_file_custom", "Failed to create directory: Not a directory")},
      {call("write_text_file_custom", {{"filePath", "folder"}, {"content", ""}}),
       rejected("write_text_file_custom", "Failed to write file: Is a directory")},
      {call("write_text_file_custom", {{"filePath", std::string("nul\0tail", 8)}, {"content", "x"}}),
       rejected("write_text_file_custom", "Failed to write file: path contains a NUL byte")},
      {call("home_dir_custom", json::object()), resolved("home_dir_custom", home.home().string())},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  std::vector<json> answers;
  {
    // Only the driver call runs in the work folder, since the relative names in the table are
    // resolved there. The checks below use absolute paths and do not depend on it.
    InFolder in(work);
    answers = call_all(home, calls);
  }
  // Fatal, because the loop below indexes `answers` by the position of each case.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].call;

  EXPECT_EQ(read_file(work / "-n"), text);
  EXPECT_EQ(read_file(work / "d1/d2/f.txt"), "deep");
  EXPECT_TRUE(fs::is_directory(work / "m1/m2"));
  EXPECT_FALSE(fs::exists(work / "plain.txt"));
  // The rejected name was `nul`, a NUL byte and `tail`. A path cut at the NUL would have left a
  // file called `nul` here.
  EXPECT_FALSE(fs::exists(work / "nul"));
  // Still 256 bytes: neither the attempt to make a folder of this name nor the one to write
  // beneath it damaged the file.
  EXPECT_EQ(read_file(work / "bytes.bin").size(), 256u);
}

// A page receives a whole file in one answer: larger than the limit is refused, whether the
// size is reported (a sparse file of 10 GiB) or only found while reading (/proc reports 0). A
// file at the limit is read whole, and the reads come in call order after the writes before them.
TEST(FileCommands, ReadsStopAtTheLimit) {
  UserFolders home;
  const fs::path work = home.home() / "work";
  fs::create_directories(work);
  // The two sizes test different mistakes: 10 GiB would be costly to read before refusing, and
  // 16,777,217 bytes is one more than the limit, which catches an off-by-one comparison.
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"huge.bin", std::uintmax_t(10) << 30}, {"over.bin", files_limit() + 1}}) {
    std::ofstream(work / name).close();
    // Growing an empty file this way leaves a hole instead of written data, so the large one takes
    // almost no disk space on file systems that support sparse files.
    fs::resize_file(work / name, size);
  }
  const std::string at_limit(files_limit(), 'a');
  std::ofstream(work / "limit.txt", std::ios::binary) << at_limit;
  const std::string too_large = "Failed to read file: file larger than 16 MiB";
  // `/proc/self` refers to whichever process opens it, so the page map read here is that of the
  // process doing the reading. The write and the read of `then.txt` stand next to each other
  // because the second succeeds only if the first has finished.
  const json calls = json::array({
      call("read_file_custom", {{"path", "huge.bin"}}),
      call("read_text_file_custom", {{"filePath", "huge.bin"}}),
      call("read_file_custom", {{"path", "over.bin"}}),
      call("read_file_custom", {{"path", "/proc/self/pagemap"}}),
      call("read_text_file_custom", {{"filePath", "/proc/self/pagemap"}}),
      call("write_text_file_custom", {{"filePath", "then.txt"}, {"content", "written first"}}),
      call("read_text_file_custom", {{"filePath", "then.txt"}}),
      call("read_text_file_custom", {{"filePath", "limit.txt"}}),
  });
  std::vector<json> answers;
  {
    InFolder in(work);
    answers = call_all(home, calls, {});
  }
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(answers[0], rejected("read_file_custom", too_large));
  EXPECT_EQ(answers[1], rejected("read_text_file_custom", too_large));
  EXPECT_EQ(answers[2], rejected("read_file_custom", too_large));
  EXPECT_EQ(answers[3], rejected("read_file_custom", too_large));
  EXPECT_EQ(answers[4], rejected("read_text_file_custom", too_large));
  EXPECT_EQ(answers[5], resolved("write_text_file_custom", nullptr));
  EXPECT_EQ(answers[6], resolved("read_text_file_custom", "written first"));
  // A plain comparison inside `EXPECT_TRUE` keeps a failure short; `EXPECT_EQ` would print both
  // values, each with 16 MiB of text.
  EXPECT_TRUE(answers[7] == resolved("read_text_file_custom", at_limit))
      << "the file at the limit was not read whole";
}

TEST(FileCommands, FoldersPerRegion) {
  UserFolders home;
  // The usual place for user data when only the home folder is known: `.local/share` beneath it,
  // then the application's id.
  const fs::path shell_data = home.home() / ".local/share/com.tovrane.app";

  // Other regions: in the shell's data folder (that nothing is created there for data and
  // storage is shown by the unit test: the web views keep their own data in that folder too).
  auto answers = call_all(home, json::array({call("get_data_directory", json::object()),
                                             call("get_storage_directory", json::object())}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], resolved("get_data_directory", shell_data.string()));
  EXPECT_EQ(answers[1], resolved("get_storage_directory", (shell_data / "storage").string()));
  // Memory is created when missing.
  answers = call_all(home, json::array({call("get_memory_directory", json::object())}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], resolved("get_memory_directory", (shell_data / "memory").string()));
  EXPECT_TRUE(fs::is_directory(shell_data / "memory"));

  // Region "cn": in the app root, each created.
  const fs::path root = home.home() / ".tovrane-cn";
  answers = call_all(
      home,
      json::array({call("get_data_directory", json::object()), call("get_storage_directory", json::object()),
                   call("get_memory_directory", json::object())}),
      {}, {"TOVRANE_REGION=cn"});
  ASSERT_EQ(answers.size(), 3u);
  // The layout is uneven in this region: the data folder is the root itself, storage lies two
  // levels down in `data/storage`, and memory sits directly under the root.
  EXPECT_EQ(answers[0], resolved("get_data_directory", root.string()));
  EXPECT_EQ(answers[1], resolved("get_storage_directory", (root / "data/storage").string()));
  EXPECT_EQ(answers[2], resolved("get_memory_directory", (root / "memory").string()));
  EXPECT_TRUE(fs::is_directory(root / "data/storage"));
  EXPECT_TRUE(fs::is_directory(root / "memory"));

  // Without a skills folder beside the executable: the resource folder itself.
  answers = call_all(home, json::array({call("get_bundled_skills_dir", json::object())}));
  ASSERT_EQ(answers.size(), 1u);
  // Fatal, because taking a string from an answer that lacks one would throw. The path depends on
  // where the driver was built, so the test asks only that it names an existing folder.
  ASSERT_TRUE(answers[0]["resolved"].is_string()) << answers[0];
  EXPECT_TRUE(fs::is_directory(answers[0]["resolved"].get<std::string>()));
}

TEST(FileCommands, ArtifactsAndTelegramThroughTheTable) {
  UserFolders home;
  // Artifacts are looked up by chat id under `sessions`, and the answer gives each path relative
  // to the chat's folder, hence `run1/a.md` and not the full path.
  fs::create_directories(home.app_root() / "sessions/chat/run1");
  std::ofstream(home.app_root() / "sessions/chat/run1/a.md") << "a";
  auto answers = call_all(home, json::array({call("list_workspace_artifacts", {{"chatId", "chat"}}),
                                             call("list_workspace_artifacts", {{"chatId", ".."}}),
                                             call("detect_telegram_desktop", json::object()),
                                             call("check_custom_telegram_path", {{"path", "/nowhere"}})}));
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_EQ(answers[0]["resolved"].size(), 1u) << answers[0];
  EXPECT_EQ(answers[0]["resolved"][0]["path"], "run1/a.md");
  // Joined to `sessions`, the id `..` would name the app root, so it is refused as an id instead
  // of being listed.
  EXPECT_EQ(answers[1], rejected("list_workspace_artifacts", "invalid_chat_id"));
  EXPECT_EQ(answers[2]["resolved"]["installed"], false);
  // A folder that does not exist is not a rejection for this command: the call resolves, and the
  // message follows the given path after a newline in `data_path`.
  EXPECT_EQ(answers[3]["resolved"]["data_path"],
            "/nowhere\nPath does not exist, please check if the path is correct");
}

}  // namespace
