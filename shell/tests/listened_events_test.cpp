// Which events the UI process sends a page's top document: those it has listeners for, all of
// them once it has named too many to keep.
#include <gtest/gtest.h>

#include <string>

#include "shell/internal/core.hpp"

namespace {

using Document = shell::detail::WindowEntry::Document;

TEST(ListenedEvents, OnlyEventsWithAListenerAreSent) {
  Document document{.id = 7, .origin = "http://127.0.0.1:3415"};
  EXPECT_FALSE(document.listens("meeting-call-detection-snapshot"));
  document.add_listened("server-status");
  document.add_listened("server-status");
  EXPECT_TRUE(document.listens("server-status"));
  EXPECT_FALSE(document.listens("meeting-call-detection-snapshot"));
  EXPECT_FALSE(document.listens("server-statu"));
  EXPECT_EQ(document.listened.size(), 1u);
}

TEST(ListenedEvents, TooManyNamesMeanEveryEvent) {
  Document document{.id = 1, .origin = "http://127.0.0.1:3415"};
  for (std::size_t i = 0; i < Document::MAX_LISTENED; ++i)
    document.add_listened("event-" + std::to_string(i));
  EXPECT_FALSE(document.listens("another"));
  document.add_listened("one-too-many");
  EXPECT_TRUE(document.listens("another"));
  EXPECT_TRUE(document.listens("event-0"));
  EXPECT_TRUE(document.listened.empty());  // the names are no longer kept
}

}  // namespace
