// The opener's failures as the user reads them: an address that no program on the desktop
// handles is named as such, not with GIO's "Operation not supported".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/opener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(Opener, AnAddressNoProgramHandlesSaysSo) {
  // A desktop with no programs at all: GIO reads these folders on its first use, which is here.
  const TempDir empty("tovrane-opener");
  ScopedEnv env;
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
    env.set(name, empty.path().c_str());
  env.set("GIO_USE_VFS", "local");
  const struct {
    std::string uri;
    std::string error;
  } cases[] = {
      {"https://example.invalid/docs",
       "no program is set up to open web pages (no web browser is installed, or none is the default)"},
      {"http://example.invalid/",
       "no program is set up to open web pages (no web browser is installed, or "
       "none is the default)"},
      {"tovrane-none://x", "no program is set up to open tovrane-none: addresses"},
      {"a" + std::string(40, 'b') + ":x",
       "no program is set up to open a" + std::string(31, 'b') + "…: addresses"},
  };
  for (const auto& c : cases) {
    const auto opened = shell::opener::launch_uri(c.uri);
    ASSERT_FALSE(opened.has_value()) << c.uri;
    EXPECT_EQ(opened.error(), c.error) << c.uri;
  }
}

}  // namespace
