#include "private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "capture.hpp"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Restores the process's file-creation mask.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(PrivateFiles, FoldersAre0700AndFiles0600EvenWithAnOpenUmask) {
    unit::ScratchDir scratch;
    ScopedUmask open_mask(0);
    fs::path dir = scratch.path() / "root" / "agent-tmp";
    ASSERT_TRUE(private_files::create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    ASSERT_TRUE(private_files::create_private_dir(dir)) << "an existing folder is fine";

    fs::path token = dir / "token";
    ASSERT_TRUE(private_files::write_private_file(token, "first"));
    EXPECT_EQ(mode_of(token), 0600u);
    ASSERT_TRUE(private_files::write_private_file(token, "second"));
    EXPECT_EQ(private_files::read_file_nofollow(token).value(), "second");
    EXPECT_EQ(mode_of(token), 0600u);

    // Nothing but the file itself is left in the folder.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(PrivateFiles, FailuresKeepTheOldFileAndNameTheirStage) {
    unit::ScratchDir scratch;
    auto missing_dir = private_files::write_private_file(scratch.path() / "nope" / "f", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().stage, private_files::WriteError::Stage::Write);
    EXPECT_EQ(missing_dir.error().message, "No such file or directory");

    // The final name is a folder: the rename fails, nothing is lost, no temporary file stays.
    fs::path target = scratch.path() / "pending_usage_events.json";
    fs::create_directories(target / "child");
    auto commit = private_files::write_private_file(target, "{}");
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().stage, private_files::WriteError::Stage::Commit);
    EXPECT_TRUE(fs::exists(target / "child"));
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1);

    std::ofstream(scratch.path() / "file") << "x";
    auto not_dir = private_files::create_private_dir(scratch.path() / "file");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), "Not a directory");
}

TEST(PrivateFiles, ReadsRefuseLinksAndReportMissingFiles) {
    unit::ScratchDir scratch;
    fs::path real = scratch.path() / "real";
    std::ofstream(real) << "secret";
    fs::create_symlink(real, scratch.path() / "link");

    EXPECT_EQ(private_files::read_file_nofollow(real).value(), "secret");
    auto link = private_files::read_file_nofollow(scratch.path() / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().code, std::errc::too_many_symbolic_link_levels);

    auto missing = private_files::read_file_nofollow(scratch.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(private_files::is_not_found(missing.error()));

    auto too_big = private_files::read_file_nofollow(real, 3);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().code, std::errc::file_too_large);

    EXPECT_FALSE(private_files::read_file_nofollow(scratch.path())) << "a folder is not a file";
}

}  // namespace
