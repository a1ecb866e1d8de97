// The main window's pieces that need no window: the navigation guard, the download payload and
// the built-in bridge script.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_bridge/navigation_guard.hpp"
#include "shell_bridge/pending_downloads.hpp"
#include "shell_bridge/script.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The steps share one guard and build on each other: reaching the app's origin deletes the copy
// and also turns the answer for the copy's URL from allowed to refused, so their order matters.
TEST(NavigationGuard, DeletesTheCopyOnceAndThenRefusesOnlyAReturnToIt) {
  const test_support::TempDir dir("tovrane-guard");
  const fs::path folder = dir.path();
  const fs::path copy = folder / "tovrane_loading.html";
  std::ofstream(copy) << "loading";

  shell_bridge::NavigationGuard guard;
  guard.loading_copy = copy;
  guard.app_origin = "http://127.0.0.1:3415";
  const std::string copy_url = "file://" + copy.string();

  EXPECT_TRUE(guard.allow(copy_url));                  // before the server was reached
  EXPECT_TRUE(guard.allow("http://localhost:3415/"));  // another origin: not the app's
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(guard.allow("http://127.0.0.1:3415/chat"));  // first visit: the copy goes
  EXPECT_FALSE(fs::exists(copy));
  // The folder goes along with the copy, which is why the copy sits alone in a temporary folder
  // here.
  EXPECT_FALSE(fs::exists(folder));

  std::ofstream(copy.string() + ".other") << "";  // a second visit deletes nothing
  EXPECT_TRUE(guard.allow("http://127.0.0.1:3415/"));

  // The copy is already gone from disk, so a refusal cannot depend on the file existing. An empty
  // host, localhost and a doubled slash all name the same file and are refused; another host or
  // another path is not.
  EXPECT_FALSE(guard.allow(copy_url));
  EXPECT_FALSE(guard.allow("file://localhost" + copy.string()));
  EXPECT_FALSE(guard.allow("file://" + folder.string() + "//tovrane_loading.html"));
  EXPECT_TRUE(guard.allow("file://otherhost" + copy.string()));
  EXPECT_TRUE(guard.allow("file:///etc/hostname"));
  EXPECT_TRUE(guard.allow("about:blank"));
}

TEST(DownloadPayload, NamesTheSavedFileOrNothing) {
  using shell_bridge::download_finished_payload;
  EXPECT_EQ(download_finished_payload(std::nullopt, false).dump(),
            R"({"fileName":"","path":null,"success":false})");
  EXPECT_EQ(download_finished_payload("/home/u/Downloads/report (1).bin", true).dump(),
            R"({"fileName":"report (1).bin","path":"/home/u/Downloads/report (1).bin","success":true})");
  // A lone byte e9 is not valid UTF-8, and dumping it as JSON would throw by default. The expected
  // name holds U+FFFD (ef bf bd) in its place.
  EXPECT_EQ(download_finished_payload("/d/caf\xe9.txt", true)["fileName"], "caf\xef\xbf\xbd.txt");
}

TEST(BridgeScript, IsTheResourceFileUnchanged) {
  std::ifstream in(std::string(TOVRANE_SOURCE_DIR) + "/resources/shell_bridge.js", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened reads as empty, so this stops the test before a comparison
  // with nothing.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(shell_bridge::script(), file);
  EXPECT_NE(shell_bridge::script().find("__tovraneShellBridgeInstalled"), std::string_view::npos);
}

}  // namespace
