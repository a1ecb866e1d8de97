/*
 * Runs the private_files helpers on real files in a scratch folder: making and narrowing folders,
 * writing and replacing files, reading without following links, and checking UTF-8. Outcomes are
 * judged both by the returned value or error and by what is on disk afterwards, with mode_of
 * supplying the permission bits. Some tests open the process-wide umask so that the modes they see
 * cannot be owed to it, and a scope guard restores it on every way out. The test on another user's
 * folder needs root and is skipped otherwise.
 */
#include "base/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "capture.hpp"
#include "common/scope_exit.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would be measured itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, which the 02775 to 02700 case below depends on. If lstat fails,
// the expectation is recorded and the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateFiles, FoldersAre0700AndFiles0600EvenWithAnOpenUmask) {
  test_support::TempDir scratch;
  const mode_t old_mask = ::umask(0);  // an open mask, put back at the end
  // The umask belongs to the whole process, so without this guard a fatal assertion, which returns
  // early, would leave mask 0 to the tests that follow.
  const sys::ScopeExit put_back_mask([old_mask] { ::umask(old_mask); });
  fs::path dir = scratch.path() / "root" / "agent-tmp";
  ASSERT_TRUE(private_files::create_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent did not exist either, so folders created on the way must be as private as the last
  // one.
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  ASSERT_TRUE(private_files::create_private_dir(dir)) << "an existing folder is fine";

  fs::path token = dir / "token";
  ASSERT_TRUE(private_files::write_private_file(token, "first"));
  EXPECT_EQ(mode_of(token), 0600u);
  // The second write meets an existing file, so this covers replacement: new content, same 0600
  // mode.
  ASSERT_TRUE(private_files::write_private_file(token, "second"));
  EXPECT_EQ(private_files::read_file_nofollow(token).value(), "second");
  EXPECT_EQ(mode_of(token), 0600u);

  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(PrivateFiles, FailuresKeepTheOldFileAndNameTheirStage) {
  test_support::TempDir scratch;
  // The folder "nope" does not exist and the write does not create it, so the failure belongs to
  // the Write stage, before any rename.
  auto missing_dir = private_files::write_private_file(scratch.path() / "nope" / "f", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().stage, private_files::WriteError::Stage::Write);
  EXPECT_EQ(missing_dir.error().message, "No such file or directory");
  EXPECT_EQ(missing_dir.error().error, ENOENT);

  // The final name is a folder: the rename fails, nothing is lost, no temporary file stays.
  fs::path target = scratch.path() / "pending_usage_events.json";
  // A file cannot be renamed over a folder, so the content gets written and only the last step
  // fails. The child folder is there to show afterwards that the target was not touched.
  fs::create_directories(target / "child");
  auto commit = private_files::write_private_file(target, "{}");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().stage, private_files::WriteError::Stage::Commit);
  EXPECT_TRUE(fs::exists(target / "child"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(scratch.path())) ++entries;
  // The one entry is the target folder itself. A leftover temporary file, or a "nope" folder made
  // by the earlier write, would raise the count.
  EXPECT_EQ(entries, 1);

  std::ofstream(scratch.path() / "file") << "x";
  auto not_dir = private_files::create_private_dir(scratch.path() / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "Not a directory");
}

TEST(PrivateFiles, ReadsRefuseLinksAndReportMissingFiles) {
  test_support::TempDir scratch;
  fs::path real = scratch.path() / "real";
  std::ofstream(real) << "secret";
  fs::create_symlink(real, scratch.path() / "link");

  EXPECT_EQ(private_files::read_file_nofollow(real).value(), "secret");
  // The target exists and was just read by its own name, so the refusal is due to the link alone.
  // The code compared here corresponds to ELOOP.
  auto link = private_files::read_file_nofollow(scratch.path() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, std::errc::too_many_symbolic_link_levels);

  auto missing = private_files::read_file_nofollow(scratch.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(private_files::is_not_found(missing.error()));

  // The file holds the 6 bytes of "secret", above the limit of 3. The result is an error, not the
  // first 3 bytes.
  auto too_big = private_files::read_file_nofollow(real, 3);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, std::errc::file_too_large);

  EXPECT_FALSE(private_files::read_file_nofollow(scratch.path())) << "a folder is not a file";

  // Where each refusal stopped, for callers that word their own messages.
  using Stage = private_files::ReadError::Stage;
  EXPECT_EQ(link.error().stage, Stage::Open);
  EXPECT_EQ(missing.error().stage, Stage::Open);
  EXPECT_EQ(too_big.error().stage, Stage::TooLarge);
  EXPECT_EQ(private_files::read_file_nofollow(scratch.path()).error().stage, Stage::NotRegular);

  // The two halves: the status is judged on the descriptor that is then read.
  struct stat st {};
  // The open fills st, and the same st goes to the read along with the descriptor. Looking the
  // path up again between the two could describe a different file.
  auto fd = private_files::open_regular_file(real, st);
  ASSERT_TRUE(fd);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_EQ(private_files::read_regular_file(fd->get(), st).value(), "secret");
}

TEST(PrivateFiles, ReadsNameWhatIsNotARegularFileWithoutBlocking) {
  test_support::TempDir scratch;
  fs::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = private_files::read_file_nofollow(fifo);  // no writer: must not wait for one
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().message, "not a regular file");

  fs::create_symlink(scratch.path() / "missing", scratch.path() / "dangling");
  // Although its target is missing, a dangling link is reported as a link, so callers can tell it
  // from a name where nothing exists.
  auto dangling = private_files::read_file_nofollow(scratch.path() / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, "is a symbolic link");

  // The page-facing text reader: nothing there is none; anything else is read or refused.
  EXPECT_EQ(private_files::read_text_if_present(scratch.path() / "missing").value(), std::nullopt);
  // Here the parent is missing too, which still counts as nothing there and not as an error.
  EXPECT_EQ(private_files::read_text_if_present(scratch.path() / "missing" / "below").value(), std::nullopt);
  EXPECT_EQ(private_files::read_text_if_present(fifo).error(), "not a regular file");
  EXPECT_EQ(private_files::read_text_if_present(scratch.path() / "dangling").error(), "is a symbolic link");
  // The explicit length 3 is needed because a string built from the bare literal would stop at the
  // NUL. The byte 0xff cannot occur in UTF-8, so it is what causes the refusal.
  std::ofstream(scratch.path() / "binary", std::ios::binary) << std::string("a\0\xff", 3);
  EXPECT_EQ(private_files::read_text_if_present(scratch.path() / "binary").error(),
            "stream did not contain valid UTF-8");
  std::ofstream(scratch.path() / "text", std::ios::binary) << std::string("a\0\xc3\xa9", 4);
  EXPECT_EQ(private_files::read_text_if_present(scratch.path() / "text").value(),
            std::string("a\0\xc3\xa9", 4));
}

TEST(PrivateFiles, Utf8CheckCountsNulAsACharacter) {
  // The expected offset is where the faulty sequence starts, not where it breaks, and valid or
  // empty input gives nullopt. In the five-byte case, the NUL at 0 is a valid character, 0xe2 at 1
  // opens a three-byte sequence, and the NUL at 3 cuts it short, so the answer is 1.
  struct Case {
    std::string bytes;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {std::string("a\0b\0", 4), std::nullopt},
      {"\xc3\xa9\xe2\x82\xac", std::nullopt},
      {"ab\xff", 2u},
      {std::string("a\0\xc3", 3), 2u},        // a sequence cut by the end
      {std::string("\0\xe2\x82\0x", 5), 1u},  // a sequence cut by a NUL
      {"\xed\xa0\x80", 0u},                   // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(private_files::invalid_utf8_offset(c.bytes), c.bad) << c.bytes.size();
}

TEST(PrivateFiles, SecuringAFolderNarrowsOnlyOurOwn) {
  test_support::TempDir scratch;
  const mode_t old_mask = ::umask(0);  // an open mask, put back at the end
  const sys::ScopeExit put_back_mask([old_mask] { ::umask(old_mask); });
  fs::path fresh = scratch.path() / "home" / ".tovrane";
  ASSERT_TRUE(private_files::secure_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  struct Case {
    mode_t before;
    mode_t after;
  };
  // Narrowing only takes away group and other bits: 02775 becomes 02700 with setgid kept, and 0500
  // stays 0500 without gaining owner write.
  for (const Case c :
       {Case{0755, 0700}, Case{0711, 0700}, Case{02775, 02700}, Case{0700, 0700}, Case{0500, 0500}}) {
    ASSERT_EQ(::chmod(fresh.c_str(), c.before), 0);
    ASSERT_TRUE(private_files::secure_private_dir(fresh));
    EXPECT_EQ(mode_of(fresh), c.after) << std::oct << c.before;
  }

  // A link to a folder of ours: the folder is narrowed, the link stays.
  fs::path target = scratch.path() / "target";
  fs::create_directory(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_symlink(target, scratch.path() / "linked");
  ASSERT_TRUE(private_files::secure_private_dir(scratch.path() / "linked"));
  EXPECT_EQ(mode_of(target), 0700u);

  std::ofstream(scratch.path() / "file") << "x";
  EXPECT_EQ(private_files::secure_private_dir(scratch.path() / "file").error(), "Not a directory");
}

TEST(PrivateFiles, SecuringLeavesAnotherUsersFolderAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  test_support::TempDir scratch;
  fs::path theirs = scratch.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Root could change this mode, so an unchanged 0755 shows that the owner is taken into account
  // and that permission was not merely denied. The call still reports success, so its result does
  // not tell a caller that the folder was narrowed.
  ASSERT_TRUE(private_files::secure_private_dir(theirs));
  EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
