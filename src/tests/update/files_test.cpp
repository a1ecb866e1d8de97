// The download's files: the private updates folder, the resume record, partial validation,
// opening the installer file and the clean-up of stale files.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../unit/capture.hpp"
#include "support/temp_dir.hpp"
#include "update/download/download_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace update;

// lstat reports on the path itself, so a link is not mistaken for its target. The mask leaves only
// the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream is a temporary that closes with the statement, so the text is on disk before the
// caller goes on.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Three outcomes: a missing folder is created with its parents, one that is too open is narrowed
// from 0755 to 0700, and a path that is not itself a folder is refused.
TEST(UpdateFiles, PrivateFolderCreatedNarrowedOrRefused) {
  test_support::TempDir dir;
  const fs::path updates = dir.path() / "data" / "updates";
  ASSERT_TRUE(ensure_private_dir(updates));
  EXPECT_EQ(mode_of(updates), 0700u);
  ::chmod(updates.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(updates));
  EXPECT_EQ(mode_of(updates), 0700u);

  const fs::path link = dir.path() / "link";
  // The link points at a folder that has just been accepted, so the refusal can only be due to the
  // link itself.
  fs::create_directory_symlink(updates, link);
  auto refused = ensure_private_dir(link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing non-directory update path: " + link.string());
  write(dir.path() / "file", "x");
  EXPECT_FALSE(ensure_private_dir(dir.path() / "file"));
}

// Writing gives a fixed key order and spells out missing values as null. Reading needs only a url,
// ignores unknown keys, and leaves absent fields empty.
TEST(UpdateFiles, ResumeRecordRoundTripAndStrictReading) {
  EXPECT_EQ(meta_json({"https://h/x", "\"t\"", 1000}),
            R"({"url":"https://h/x","etag":"\"t\"","total_size":1000})");
  EXPECT_EQ(meta_json({"https://h/x", std::nullopt, std::nullopt}),
            R"({"url":"https://h/x","etag":null,"total_size":null})");
  auto m = parse_meta(R"({"url":"u","other":[1,{"a":1}]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->etag, std::nullopt);
  EXPECT_EQ(m->total_size, std::nullopt);
  // Rejected as a whole, with no attempt to keep the good parts: a repeated url or etag, a missing
  // url, an array, a url that is a number, a negative size, and text that breaks off. A plain
  // nlohmann parse would accept the repeated keys and keep the last one.
  for (const char* bad : {R"({"url":"u","url":"v"})", R"({"etag":"\"t\""})", R"([1])", R"({"url":1})",
                          R"({"url":"u","total_size":-1})", R"({"url":"u","etag":"a","etag":"b"})", "{"})
    EXPECT_FALSE(parse_meta(bad)) << bad;
}

// Decides whether bytes on disk may be resumed: the record must name the same url and hold a
// strong tag, and that tag must equal the expected one if the caller gives any.
TEST(UpdateFiles, PartialValidation) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "T.squashfs";
  const fs::path record = resume_record_path(target);
  EXPECT_EQ(record.filename(), "T.squashfs.resume.json");
  // The file keeps these 400 bytes throughout; only the record changes from case to case.
  write(target, std::string(400, 'x'));

  // The fourth case is valid although its total of 100 is below the 400 bytes held: sizes are not
  // compared at this stage. The weak tag, marked by W/, and the null tag are refused because
  // neither can vouch for identical bytes.
  struct Case {
    const char* record;
    const char* url;
    std::optional<std::string> expected;
    bool valid;
  } cases[] = {
      {R"({"url":"https://h/T","etag":"\"t\"","total_size":1000})", "https://h/T", std::nullopt, true},
      {R"({"url":"https://h/T","etag":"\"t\"","total_size":1000})", "https://h/T", "\"t\"", true},
      {R"({"url":"https://h/T","etag":"\"t\"","total_size":1000})", "https://h/T", "\"u\"", false},
      {R"({"url":"https://h/T","etag":"\"t\"","total_size":100})", "https://h/T", std::nullopt, true},
      {R"({"url":"https://h/other","etag":"\"t\"","total_size":1000})", "https://h/T", std::nullopt, false},
      {R"({"url":"https://h/T","etag":"W/\"t\"","total_size":1000})", "https://h/T", std::nullopt, false},
      {R"({"url":"https://h/T","etag":null,"total_size":1000})", "https://h/T", std::nullopt, false},
  };
  for (const auto& c : cases) {
    write(record, c.record);
    auto got = validate_local_partial(target, c.url, c.expected);
    EXPECT_EQ(got.has_value(), c.valid) << c.record;
    if (got) {
      EXPECT_EQ(got->local_len, 400u);
      EXPECT_EQ(got->etag, "\"t\"");
    }
  }
  // A link in place of the record is not read.
  write(dir.path() / "real.json", R"({"url":"https://h/T","etag":"\"t\"","total_size":1000})");
  fs::remove(record);
  // The linked text is the same as in the first valid case, so the link is the only reason for the
  // refusal.
  fs::create_symlink(dir.path() / "real.json", record);
  EXPECT_FALSE(validate_local_partial(target, "https://h/T", std::nullopt));
}

TEST(UpdateFiles, InstallerFileModesAndLinks) {
  test_support::TempDir dir;
  const fs::path updates = dir.path() / "updates";
  const fs::path target = updates / "T.squashfs";
  // The parent folder does not exist yet; opening the file creates it with private permissions
  // too.
  auto fd = open_download_file(target, false);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(mode_of(updates), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_partial_meta(target, {"https://h/T", "\"t\"", 5}));
  EXPECT_EQ(mode_of(resume_record_path(target)), 0600u);
  // The temporary name used while writing must not be left behind.
  EXPECT_FALSE(fs::exists(resume_record_path(target).string() + ".tmp"));

  fs::remove(target);
  // The link leads to an existing regular file, so a check that followed it would accept the
  // target. Both values of the flag must refuse it.
  fs::create_symlink("/etc/passwd", target);
  auto refused = open_download_file(target, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing non-regular download target: " + target.string());
  EXPECT_FALSE(open_download_file(target, false));
}

// Everything but the named installer and its own record goes, including a half-written record
// under the kept name. Folders are left alone even if their name is unrelated.
TEST(UpdateFiles, StaleDownloadsRemovedButFoldersKept) {
  test_support::TempDir dir;
  write(dir.path() / "Old.squashfs", "o");
  write(dir.path() / "Old.squashfs.resume.json", "{}");
  write(dir.path() / "New.squashfs.resume.json.tmp", "{}");
  write(dir.path() / "New.squashfs", "n");
  write(dir.path() / "New.squashfs.resume.json", "{}");
  fs::create_directory(dir.path() / "sub");
  cleanup_stale_downloads(dir.path(), "New.squashfs");
  EXPECT_FALSE(fs::exists(dir.path() / "Old.squashfs"));
  EXPECT_FALSE(fs::exists(dir.path() / "Old.squashfs.resume.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "New.squashfs.resume.json.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "New.squashfs"));
  EXPECT_TRUE(fs::exists(dir.path() / "New.squashfs.resume.json"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
}

}  // namespace
