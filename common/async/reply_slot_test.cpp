#include "common/async/reply_slot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/async/async_test_support.hpp"
#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, ReplySlotFirstSetWinsAndReachesEveryWaiter) {
  ReplySlot<std::string> slot;
  std::vector<std::optional<std::string>> got(3);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn(rt.executor(),
                          co([&, i]() -> Task<void> { got[i] = co_await slot.wait(); }), "waiter"));
  }
  std::thread setter([&] { EXPECT_TRUE(slot.set("first")); });
  setter.join();
  EXPECT_FALSE(slot.set("second"));
  slot.close();  // no effect once set
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(5s));
  for (auto& g : got) EXPECT_EQ(g, "first");
  EXPECT_TRUE(slot.is_set());
  EXPECT_EQ(rt.block_on(slot.wait()), "first");
}

// Counts the copies that made it.
struct Counted {
  int copies = 0;
  Counted() = default;
  Counted(const Counted& other) : copies(other.copies + 1) {}
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
};

// The single consumer's take() gets the value without a copy, whether it is parked when the
// value comes (usually, for the first slot) or comes after it; wait() still copies.
TEST_F(AsyncTest, ReplySlotTakeMovesTheValueToItsOneConsumer) {
  ReplySlot<Counted> early;
  std::optional<Counted> got;
  auto waiter =
      spawn(rt.executor(), co([&]() -> Task<void> { got = co_await early.take(); }), "taker");
  EXPECT_TRUE(early.set(Counted{}));
  ASSERT_TRUE(waiter.wait_for(5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->copies, 0);

  ReplySlot<Counted> late;
  EXPECT_TRUE(late.set(Counted{}));
  EXPECT_GE(rt.block_on(late.wait())->copies, 1);
  EXPECT_EQ(rt.block_on(late.take())->copies, 0);
  EXPECT_TRUE(late.is_set());
}

TEST_F(AsyncTest, ReplySlotCloseAndCancelledWait) {
  ReplySlot<int> slot;
  auto copy = slot;  // handles share state
  EXPECT_FALSE(rt.block_on(with_deadline(slot.wait(), 10ms)).has_value());
  auto waiter = spawn(rt.executor(), co([&]() -> Task<void> {
                        auto got = co_await copy.wait();
                        EXPECT_EQ(got, std::nullopt);
                      }),
                      "waiter");
  copy.close();
  ASSERT_TRUE(waiter.wait_for(5s));
  EXPECT_FALSE(slot.set(1));
  EXPECT_FALSE(slot.is_set());
  EXPECT_EQ(rt.block_on(slot.wait()), std::nullopt);
}

}  // namespace
}  // namespace pelto::async::testing
