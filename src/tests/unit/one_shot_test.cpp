// The one-value channel between threads: one value, taken once; a sender that goes ends the
// wait; a closed receiver refuses; an abandoned wait ends at once with the sender still there.
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "base/one_shot.hpp"

using namespace std::chrono_literals;

TEST(OneShot, OneValueTakenOnce) {
  auto [sender, receiver] = one_shot::channel<std::string>();
  EXPECT_EQ(receiver.wait_for(0ms), one_shot::Received::timed_out);
  EXPECT_EQ(receiver.take(), std::nullopt);
  EXPECT_TRUE(sender.send("first"));
  EXPECT_FALSE(sender.send("second")) << "room for one";
  EXPECT_EQ(receiver.wait_for(0ms), one_shot::Received::value);
  EXPECT_EQ(receiver.take(), "first");
  // Spent: nothing more comes, though the sender is still there.
  EXPECT_EQ(receiver.wait_for(60s), one_shot::Received::disconnected);
  EXPECT_FALSE(sender.send("third"));
  EXPECT_EQ(receiver.take(), std::nullopt);
}

TEST(OneShot, ValueFromAnotherThreadAndTheSendersEnd) {
  {
    auto [sender, receiver] = one_shot::channel<std::optional<std::string>>();
    std::thread thread([sender = std::move(sender)]() mutable { (void)sender.send(std::nullopt); });
    EXPECT_EQ(receiver.wait_for(60s), one_shot::Received::value);
    thread.join();
    auto taken = receiver.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, std::nullopt) << "an empty value is a value";
  }
  {
    // The sender goes without sending: the wait ends at once, and so do later ones.
    auto [sender, receiver] = one_shot::channel<int>();
    std::thread thread([sender = std::move(sender)] {});
    EXPECT_EQ(receiver.wait_for(60s), one_shot::Received::disconnected);
    thread.join();
    EXPECT_EQ(receiver.wait_for(60s), one_shot::Received::disconnected);
  }
}

TEST(OneShot, ClosedRefusesAndAbandonEndsTheWait) {
  auto [sender, receiver] = one_shot::channel<std::monostate>();
  receiver.close();
  EXPECT_FALSE(sender.send({}));
  EXPECT_EQ(receiver.wait_for(0ms), one_shot::Received::timed_out);

  // Abandoned from another thread (a second exit signal): the wait ends, the sender still there.
  auto [waited_sender, waited] = one_shot::channel<std::monostate>();
  auto wait = std::async(std::launch::async, [waited = waited] { return waited.wait_for(600s); });
  waited.abandon();
  EXPECT_EQ(wait.get(), one_shot::Received::abandoned);
  EXPECT_EQ(waited.wait_for(600s), one_shot::Received::abandoned);
  EXPECT_TRUE(waited_sender.send({}));
}
