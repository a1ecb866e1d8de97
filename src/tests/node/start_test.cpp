// The single-flight start gives its claim back however it ends: a start that stops before its
// thread (no server script) and one whose thread cannot be started both leave the next start
// free to run instead of being skipped as "already in progress".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/panic_guard.hpp"
#include "base/threads.hpp"
#include "node/status.hpp"
#include "node/supervisor.hpp"
#include "node/supervisor/start_inputs.hpp"
#include "shell/app.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

constexpr std::string_view SKIPPED = "⚠️  Startup already in progress, skipping";
constexpr std::string_view NOT_FOUND = "❌ Next.js server not found at:";

class SingleFlightStart : public ::testing::Test {
 protected:
  void SetUp() override { node::testing::reset_status(); }
  void TearDown() override {
    *panic_guard::lock_recovered(node::RESOURCE_DIR, "test resource dir") = std::nullopt;
    node::testing::reset_status();
  }
  void use_resources(const fs::path& dir) {
    *panic_guard::lock_recovered(node::RESOURCE_DIR, "test resource dir") = dir;
  }
  // One start whose resources hold no server: it ends before it would start a thread.
  unit::Captured start_without_server() {
    use_resources(empty.path());
    return unit::capture([&] { node::start_nextjs_server(app); });
  }

  test_support::TempDir empty;
  shell::AppHandle app;
};

TEST_F(SingleFlightStart, AStartThatEndsEarlyLeavesTheNextOneFree) {
  for (int i = 0; i < 2; ++i) {
    auto out = start_without_server();
    EXPECT_NE(out.err.find(NOT_FOUND), std::string::npos) << out.err;
    EXPECT_EQ(out.out.find(SKIPPED), std::string::npos) << out.out;
  }
  EXPECT_NE(node::get_startup_error().value_or("").find("Next.js server not found at:"), std::string::npos);
}

TEST_F(SingleFlightStart, AStartThreadThatCannotStartGivesTheClaimBack) {
  test_support::TempDir resources;
  auto script = resources.path() / "_up_" / ".next" / "standalone" / "apps" / "web" / "server.js";
  fs::create_directories(script.parent_path());
  nodetest::write_file(script, "");
  use_resources(resources.path());

  threads::testing::set_spawn_failures(1, "no thread for this test");
  (void)unit::capture([&] { EXPECT_ANY_THROW(node::start_nextjs_server(app)); });

  auto out = start_without_server();
  EXPECT_NE(out.err.find(NOT_FOUND), std::string::npos) << out.err;
  EXPECT_EQ(out.out.find(SKIPPED), std::string::npos) << out.out;
}

}  // namespace
