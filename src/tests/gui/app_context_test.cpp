// The built-in context: windows and who may call what.
#include <gtest/gtest.h>

#include "shell/testing/grant_cases.hpp"

#include "app/app_context.hpp"

namespace {

// Pins the built-in values literally, so a changed version, window size or grant has to be changed
// here as well.
TEST(AppContext, WindowsAndGrantsAreTheBuiltInOnes) {
  auto context = app_context::build();
  // Stops the test here, since the lines below dereference the context.
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identity.product_name, "Tovrane");
  EXPECT_EQ(context->identity.version, "0.6.17");
  EXPECT_EQ(context->identity.identifier, "com.tovrane.app");
  // Also guards the indexing below; main comes first and the overlay second.
  ASSERT_EQ(context->windows.size(), 2u);
  const auto& main = context->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Tovrane");
  // Compares width, height, minimum width and minimum height in one go, in that order.
  EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height),
            std::tuple(1280, 800, 768, 600));
  EXPECT_FALSE(main.create);
  const auto& overlay = context->windows[1];
  EXPECT_EQ(overlay.label, "meeting-recording-overlay");
  EXPECT_EQ(std::tie(overlay.width, overlay.height), std::tuple(540, 150));
  EXPECT_TRUE(overlay.transparent);
  EXPECT_TRUE(overlay.always_on_top);
  EXPECT_FALSE(overlay.visible);
  EXPECT_TRUE(overlay.create);

  // Each row gives a window label, the page's origin, a command and whether the call is allowed.
  // Window, origin and command must all fit: main at port 3415 may call load_token, but is refused
  // at port 3000, and the overlay is refused at the right origin. "null" is the origin browsers
  // give pages without one of their own. The labels agent-debug and connector-events aren't among
  // the two windows above, yet they may listen to events.
  shell::testing::expect_grants(
      *context, {
                    {"main", "http://127.0.0.1:3415", "load_token", true},
                    // Only the address the server listens on: at "localhost" the web view tries ::1
                    // first, where another user's program may answer.
                    {"main", "http://localhost:3415", "print_pdf_from_url", false},
                    {"main", "http://localhost:3415", "load_token", false},
                    {"main", "http://[::1]:3415", "load_token", false},
                    {"main", "http://127.0.0.1:3415", "relaunch_app", true},
                    {"main", "http://127.0.0.1:3000", "load_token", false},
                    {"main", "null", "load_token", false},
                    {"main", "http://127.0.0.1:3415", "get_system_locale", false},
                    {"meeting-recording-overlay", "http://127.0.0.1:3415", "get_host_os", true},
                    {"meeting-recording-overlay", "http://127.0.0.1:3415", "load_token", false},
                    {"agent-debug", "http://127.0.0.1:3415", "get_host_os", false},
                    {"connector-events", "http://127.0.0.1:3415", "get_host_os", false},
                    // Every window's pages of the server's origin hear events; no other page does.
                    {"main", "http://127.0.0.1:3415", "event|listen", true},
                    {"meeting-recording-overlay", "http://127.0.0.1:3415", "event|listen", true},
                    {"meeting-recording-overlay", "http://localhost:3415", "event|listen", false},
                    {"agent-debug", "http://127.0.0.1:3415", "event|listen", true},
                    {"connector-events", "http://127.0.0.1:3415", "event|listen", true},
                    {"main", "http://127.0.0.2:3415", "event|listen", false},
                    {"main", "null", "event|listen", false},
                });
  const shell::Grants grants(*context);
  for (auto name : app_context::main_window_commands())
    EXPECT_TRUE(grants.allows("main", "http://127.0.0.1:3415", name)) << name;
  // The loop checks just the names it is given and would pass on an empty list; the count catches
  // a command that was added or dropped.
  EXPECT_EQ(app_context::main_window_commands().size(), 72u);
}

}  // namespace
