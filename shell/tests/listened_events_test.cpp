// Which events the UI process sends a page's top document: those it has listeners for, all of
// them once it has named too many to keep.
#include <gtest/gtest.h>

#include <string>

#include "shell/internal/core.hpp"
#include "shell/page_limits.hpp"

namespace {

using Document = shell::detail::WindowEntry::Document;

TEST(ListenedEvents, OnlyEventsWithAListenerAreSent) {
  Document document{.id = 7, .origin = "http://127.0.0.1:3415", .may_listen = true};
  EXPECT_FALSE(document.listens("meeting-call-detection-snapshot"));
  document.add_listened("server-status");
  document.add_listened("server-status");
  EXPECT_TRUE(document.listens("server-status"));
  EXPECT_FALSE(document.listens("meeting-call-detection-snapshot"));
  EXPECT_FALSE(document.listens("server-statu"));
  EXPECT_EQ(document.listened.size(), 1u);
}

TEST(ListenedEvents, TooManyNamesMeanEveryEvent) {
  Document document{.id = 1, .origin = "http://127.0.0.1:3415", .may_listen = true};
  for (std::size_t i = 0; i < Document::MAX_LISTENED; ++i)
    document.add_listened("event-" + std::to_string(i));
  EXPECT_FALSE(document.listens("another"));
  document.add_listened("one-too-many");
  EXPECT_TRUE(document.listens("another"));
  EXPECT_TRUE(document.listens("event-0"));
  EXPECT_TRUE(document.listened.empty());  // the names are no longer kept
}

// A page names what it likes; only names an event can have are kept, and nothing at all for a
// document whose origin may not listen in its window (it is sent no event anyway).
TEST(ListenedEvents, KeepsOnlyEventNamesOfDocumentsThatMayListen) {
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {"server-status", true},
      {"a:b/c_d-9", true},
      {std::string(shell::MAX_EVENT_NAME_BYTES, 'e'), true},
      {std::string(shell::MAX_EVENT_NAME_BYTES + 1, 'e'), false},
      {std::string(16 << 20, 'e'), false},
      {"", false},
      {"with space", false},
      {"dot.name", false},
      {std::string("nul\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    Document granted{.id = 1, .origin = "http://127.0.0.1:3415", .may_listen = true};
    granted.add_listened(c.name);
    EXPECT_EQ(granted.listened.size(), c.kept ? 1u : 0u) << c.name.substr(0, 40);
    Document refused{.id = 2, .origin = "http://127.0.0.2:3415", .may_listen = false};
    refused.add_listened(c.name);
    EXPECT_TRUE(refused.listened.empty()) << c.name.substr(0, 40);
  }
  // Not even by naming more than the most kept: such a document is sent nothing still.
  Document refused{.id = 3, .origin = "http://127.0.0.2:3415"};
  for (std::size_t i = 0; i <= Document::MAX_LISTENED; ++i)
    refused.add_listened("event-" + std::to_string(i));
  EXPECT_FALSE(refused.listens("event-1"));
  EXPECT_FALSE(refused.listens_to_all);
}

}  // namespace
