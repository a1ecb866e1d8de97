// The tray's prevent-sleep item: its three texts, and updates before any tray exists.
#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace {

TEST(PreventSleepItem, Texts) {
  EXPECT_EQ(tray::prevent_sleep_text(true, std::nullopt), "Prevent sleep: on — click to disable");
  // Counts bytes, not characters: the text has 36 characters, and the dash takes three bytes in
  // UTF-8, giving 38.
  EXPECT_EQ(std::string("Prevent sleep: on — click to disable").size(), 38u);
  EXPECT_EQ(tray::prevent_sleep_text(false, std::nullopt), "Prevent sleep: off");
  // A given text replaces the standard one for the off state.
  EXPECT_EQ(tray::prevent_sleep_text(false, std::string("Keeping awake for 2 tasks")),
            "Keeping awake for 2 tasks");
}

TEST(PreventSleepItem, UpdatesBeforeTheTrayExistsDoNothing) {
  // Checks the precondition: no tray has been made in this process yet.
  EXPECT_EQ(tray::PREVENT_SLEEP_ITEM.get(), nullptr);
  tray::update_prevent_sleep_item(shell::AppHandle(), true, std::nullopt);
  EXPECT_EQ(tray::PREVENT_SLEEP_ITEM.get(), nullptr);
}

}  // namespace
