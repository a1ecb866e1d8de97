// The single-instance folder: a candidate that cannot be trusted is skipped for the next one,
// never a failure, and the choice is the same on every call for the same user and home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "instance_folder.hpp"
#include "shell/internal/plugin_util.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using shell::plugins::InstanceFolderPlaces;
using test_support::TempDir;

constexpr uid_t NOBODY = 65534;
// A short name: the socket path inside must fit a unix socket address.
constexpr const char* SCRATCH = "tvif";

bool private_folder_of(const fs::path& folder, uid_t uid) {
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
         (info.st_mode & 077) == 0;
}

struct Case {
  const char* what;
  bool needs_root;
  std::function<void(const fs::path& shared_candidate, const fs::path& scratch)> prepare;
};

// The first candidate that is usable (made when missing), as a launch takes it when every lock
// and listener works. `skipped` receives one line per candidate that could not be trusted or
// used; the error lists every candidate's reason.
std::expected<std::string, std::string> choose_instance_folder(const InstanceFolderPlaces& places,
                                                               std::vector<std::string>* skipped = nullptr) {
  std::string reasons;
  for (const shell::plugins::InstanceFolder& candidate : shell::plugins::instance_folder_candidates(places)) {
    const auto usable = shell::plugins::usable_instance_folder(candidate, places, true);
    if (usable) return candidate.path;
    const std::string reason = shell::plugins::quoted(candidate.path) + " " + usable.error();
    reasons += (reasons.empty() ? "" : "; ") + reason;
    if (skipped) skipped->push_back(reason);
  }
  return std::unexpected(reasons);
}

TEST(InstanceFolder, AnUntrustedSharedFolderIsSkippedForAPrivateOneUnderHome) {
  const Case cases[] = {
      {"made by another user", true,
       [](const fs::path& shared, const fs::path&) {
         fs::create_directory(shared);
         chmod(shared.c_str(), 0700);
         ASSERT_EQ(chown(shared.c_str(), NOBODY, NOBODY), 0);
       }},
      {"ours but open to everybody", false,
       [](const fs::path& shared, const fs::path&) {
         fs::create_directory(shared);
         chmod(shared.c_str(), 0777);
       }},
      {"a link to a private folder of ours", false,
       [](const fs::path& shared, const fs::path& scratch) {
         fs::create_directory(scratch / "elsewhere");
         chmod((scratch / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(scratch / "elsewhere", shared);
       }},
      {"a plain file", false, [](const fs::path& shared, const fs::path&) { std::ofstream(shared) << "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && geteuid() != 0) continue;  // only root can make a folder for another user
    TempDir scratch(SCRATCH);
    fs::create_directory(scratch.path() / "tmp");
    fs::create_directory(scratch.path() / "home");
    const InstanceFolderPlaces places{"", (scratch.path() / "tmp").string(),
                                      (scratch.path() / "home").string(), "com.example.app", geteuid()};
    const fs::path shared = scratch.path() / "tmp" / ("com.example.app-" + std::to_string(geteuid()));
    c.prepare(shared, scratch.path());

    std::vector<std::string> skipped;
    const auto chosen = choose_instance_folder(places, &skipped);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_EQ(*chosen, (scratch.path() / "home" / ".cache" / "com.example.app" / "instance").string());
    EXPECT_TRUE(private_folder_of(*chosen, geteuid()));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].find(shared.string()), std::string::npos) << skipped[0];
    // A second launch of the same user and home comes to the same folder.
    const auto again = choose_instance_folder(places);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *chosen);
  }
}

TEST(InstanceFolder, TheFirstUsableCandidateWins) {
  TempDir scratch(SCRATCH);
  for (const char* name : {"run", "tmp", "home"}) fs::create_directory(scratch.path() / name);
  const std::string uid = std::to_string(geteuid());
  struct {
    const char* what;
    std::string runtime;
    fs::path expected;
  } cases[] = {
      {"the session's runtime folder", (scratch.path() / "run").string(),
       scratch.path() / "run" / "com.example.app"},
      {"no runtime folder: the shared one", "", scratch.path() / "tmp" / ("com.example.app-" + uid)},
      {"a runtime folder that does not exist", (scratch.path() / "gone").string(),
       scratch.path() / "tmp" / ("com.example.app-" + uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InstanceFolderPlaces places{c.runtime, (scratch.path() / "tmp").string(),
                                      (scratch.path() / "home").string(), "com.example.app", geteuid()};
    std::vector<std::string> skipped;
    const auto chosen = choose_instance_folder(places, &skipped);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_EQ(*chosen, c.expected.string());
    EXPECT_TRUE(skipped.empty());
    EXPECT_TRUE(private_folder_of(*chosen, geteuid()));
  }
}

TEST(InstanceFolder, AFolderTooDeepForASocketIsSkipped) {
  TempDir scratch(SCRATCH);
  fs::create_directory(scratch.path() / "tmp");
  const fs::path deep_home = scratch.path() / std::string(60, 'h');
  fs::create_directory(deep_home);
  // The shared candidate is unusable (open to everybody), so the one under home is tried.
  const fs::path shared = scratch.path() / "tmp" / ("com.example.app-" + std::to_string(geteuid()));
  fs::create_directory(shared);
  chmod(shared.c_str(), 0777);
  const InstanceFolderPlaces places{"", (scratch.path() / "tmp").string(), deep_home.string(),
                                    "com.example.app", geteuid()};
  std::vector<std::string> skipped;
  const auto chosen = choose_instance_folder(places, &skipped);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_NE(chosen.error().find("too long"), std::string::npos) << chosen.error();
  EXPECT_EQ(skipped.size(), 2u);
}

TEST(InstanceFolder, NoUsableCandidateIsAnErrorNamingEach) {
  TempDir scratch(SCRATCH);
  // Plain files where the folders would go: nothing can be made inside them, not even by root.
  std::ofstream(scratch.path() / "tmp") << "";
  std::ofstream(scratch.path() / "home") << "";
  const InstanceFolderPlaces places{"", (scratch.path() / "tmp").string(), (scratch.path() / "home").string(),
                                    "com.example.app", geteuid()};
  const auto chosen = choose_instance_folder(places);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_NE(chosen.error().find((scratch.path() / "tmp").string()), std::string::npos) << chosen.error();
  EXPECT_NE(chosen.error().find((scratch.path() / "home").string()), std::string::npos) << chosen.error();
}

}  // namespace
