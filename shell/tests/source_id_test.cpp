// The owner of GLib source ids: a source it holds is removed when the owner goes, is reset or
// is overwritten (its callback never runs), a move hands the source on, and a callback that ends
// its own source releases the id so that the owner removes nothing twice.
#include <gtest/gtest.h>

#include <glib.h>

#include <utility>

#include "common/source_id.hpp"

namespace {

using sys::SourceId;

// Runs what the default main context has ready, without waiting.
void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

gboolean count_call(gpointer data) {
  ++*static_cast<int*>(data);
  return G_SOURCE_CONTINUE;
}

// Counts the criticals GLib logs (a removal of an id that no longer exists is one).
class SourceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = g_log_set_handler(
        "GLib", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); },
        &criticals_);
  }
  void TearDown() override { g_log_remove_handler("GLib", handler_); }

  int criticals_ = 0;
  guint handler_ = 0;
};

TEST_F(SourceIdTest, AHeldSourceIsRemovedWhenItsOwnerGoesIsResetOrIsOverwritten) {
  int calls = 0;
  { const sys::SourceId gone(g_idle_add(count_call, &calls)); }
  sys::SourceId reset(g_idle_add(count_call, &calls));
  reset.reset();
  EXPECT_FALSE(reset);
  sys::SourceId overwritten(g_idle_add(count_call, &calls));
  overwritten = sys::SourceId(g_timeout_add_seconds(3600, count_call, &calls));
  sys::SourceId moved(g_idle_add(count_call, &calls));
  sys::SourceId taken(std::move(moved));
  EXPECT_FALSE(moved);
  taken.reset();
  run_pending();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(criticals_, 0);
}

TEST_F(SourceIdTest, ACallbackThatEndsItsOwnSourceReleasesItsId) {
  struct Held {
    sys::SourceId id;
    int calls = 0;
  } held;
  held.id.reset(g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Held*>(data);
        self->id.release();
        ++self->calls;
        return G_SOURCE_REMOVE;
      },
      &held));
  run_pending();
  EXPECT_EQ(held.calls, 1);
  EXPECT_FALSE(held.id);
  held.id.reset();
  EXPECT_EQ(criticals_, 0);
}

}  // namespace
