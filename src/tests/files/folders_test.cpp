// The folder commands' bodies: what each region answers and what it creates.

#include <glib.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace files::folders;

TEST(Folders, PerRegionWithWhatIsCreated) {
  const test_support::TempDir home_dir("tovrane-folders");
  const fs::path home = home_dir.path();
  test_support::ScopedEnv env;
  env.set("HOME", home);
  // GLib reads the user data folder once per process: this is the only test that asks.
  env.set("XDG_DATA_HOME", home / "data-home");
  // The first half needs the default region, whatever the environment running the tests has set.
  env.unset("TOVRANE_REGION");
  const fs::path shell = home / "data-home" / "com.tovrane.app";

  EXPECT_EQ(get_data_directory("com.tovrane.app"), shell.string());
  EXPECT_EQ(get_storage_directory("com.tovrane.app"), (shell / "storage").string());
  // Has to come before the memory call, which creates this folder as the parent of its own. Here
  // it shows that asking for the data and storage paths creates nothing.
  EXPECT_FALSE(fs::exists(shell));
  EXPECT_EQ(get_memory_directory("com.tovrane.app"), (shell / "memory").string());
  EXPECT_TRUE(fs::is_directory(shell / "memory"));
  EXPECT_FALSE(fs::exists(shell / "storage"));

  // The region is changed within the same process, so these checks also show that it is read on
  // each call and not remembered.
  env.set("TOVRANE_REGION", "cn");
  const fs::path root = home / ".tovrane-cn";
  EXPECT_EQ(get_data_directory("com.tovrane.app"), root.string());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(get_storage_directory("com.tovrane.app"), (root / "data/storage").string());
  EXPECT_TRUE(fs::is_directory(root / "data/storage"));
  EXPECT_EQ(get_memory_directory("com.tovrane.app"), (root / "memory").string());
  EXPECT_TRUE(fs::is_directory(root / "memory"));

  // The region is still `cn`, whose root lies in the home folder, so without `HOME` the call
  // returns an error and no path.
  env.unset("HOME");
  EXPECT_EQ(get_data_directory("com.tovrane.app").error(), "HOME environment variable not set");
}

TEST(Folders, SkillsFallBackToTheResourceFolder) {
  // The resource folder is supplied by a callable, so the test needs no installed application.
  EXPECT_EQ(get_bundled_skills_dir([] { return std::string("/opt/resources"); }), "/opt/resources");
}

}  // namespace
