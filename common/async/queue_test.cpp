#include "common/async/queue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/async/async_test_support.hpp"
#include "common/async/broadcast.hpp"

namespace pelto::async::testing {
namespace {

std::size_t length(const std::string& s) { return s.size(); }

// The bound counts items and bytes, refuses what would pass it and leaves the queue as it was;
// one item alone always fits; a closed end refuses everything.
TEST_F(AsyncTest, AQueueTakesWhatItsBoundAllowsAndRefusesTheRest) {
  AsyncQueue<std::string> q(QueueBound{3, 10}, length);
  EXPECT_EQ(q.push(std::string(20, 'a')), Pushed::Queued);  // alone: larger than the bound
  EXPECT_EQ(q.push("b"), Pushed::Full);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 20u);
  EXPECT_EQ(rt.block_on(q.pop()), std::string(20, 'a'));
  EXPECT_EQ(q.push("1234"), Pushed::Queued);
  EXPECT_EQ(q.push("123456"), Pushed::Queued);
  EXPECT_EQ(q.push("x"), Pushed::Full);  // eleven bytes
  EXPECT_EQ(q.bytes(), 10u);
  EXPECT_EQ(rt.block_on(q.pop()), "1234");
  EXPECT_EQ(q.push("x"), Pushed::Queued);
  EXPECT_EQ(q.push("y"), Pushed::Queued);
  EXPECT_EQ(q.push("z"), Pushed::Full);  // a fourth item
  q.close_senders();
  EXPECT_EQ(q.push("z"), Pushed::Closed);
  EXPECT_EQ(rt.block_on(q.pop()), "123456");
  EXPECT_EQ(rt.block_on(q.pop()), "x");
  EXPECT_EQ(rt.block_on(q.pop()), "y");
  EXPECT_EQ(rt.block_on(q.pop()), std::nullopt);

  AsyncQueue<std::string> dropped(QueueBound{8});
  EXPECT_EQ(dropped.push("a"), Pushed::Queued);
  dropped.close_receiver();
  EXPECT_EQ(dropped.size(), 0u);
  EXPECT_EQ(dropped.push("b"), Pushed::Closed);
  EXPECT_EQ(rt.block_on(dropped.pop()), std::nullopt);
}

TEST_F(AsyncTest, AWaitingConsumerIsWokenByThePush) {
  AsyncQueue<int> q(QueueBound{1});
  auto handle = std::make_shared<std::optional<int>>();
  auto task = spawn(
      rt.executor(),
      [](AsyncQueue<int>& queue, std::shared_ptr<std::optional<int>> out) -> Task<void> {
        *out = co_await queue.pop();
      }(q, handle),
      "consumer");
  EXPECT_EQ(q.push(7), Pushed::Queued);
  EXPECT_TRUE(task.wait_for(5s));
  EXPECT_EQ(*handle, 7);
}

// Each subscriber keeps the channel's capacity of items and is told how many it lost.
TEST_F(AsyncTest, ABroadcastSubscriberHoldsItsCapacityAndLearnsWhatItLost) {
  Broadcast<int> channel(2);
  EXPECT_FALSE(channel.publish(0));  // nobody listens
  auto slow = channel.subscribe();
  auto quick = channel.subscribe();
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(channel.publish(i));
  using R = BroadcastReceiver<int>;
  auto lagged = rt.block_on(slow->recv());
  ASSERT_TRUE(std::holds_alternative<R::Lagged>(lagged));
  EXPECT_EQ(std::get<R::Lagged>(lagged).lost, 3u);
  EXPECT_EQ(std::get<int>(rt.block_on(slow->recv())), 4);
  EXPECT_EQ(std::get<int>(rt.block_on(slow->recv())), 5);
  quick->close();
  (void)rt.block_on(quick->recv());  // the lag notice comes first
  EXPECT_EQ(std::get<int>(rt.block_on(quick->recv())), 4);
  EXPECT_EQ(std::get<int>(rt.block_on(quick->recv())), 5);
  EXPECT_TRUE(std::holds_alternative<R::Closed>(rt.block_on(quick->recv())));
}

}  // namespace
}  // namespace pelto::async::testing
