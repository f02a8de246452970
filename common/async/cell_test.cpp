#include "common/async/cell.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/async/async_test_support.hpp"
#include "common/async/runtime.hpp"

namespace pelto::async::testing {
namespace {

TEST_F(AsyncTest, CellGuardHoldsTheValueUntilReleased) {
  AsyncCell<std::string> cell("a");
  auto first = cell.try_lock();
  ASSERT_TRUE(first);
  **first += "b";
  EXPECT_FALSE(cell.try_lock());  // held across whatever the holder awaits
  std::string seen;
  auto waiter = spawn(rt.executor(), co([&]() -> Task<void> {
                        auto g = co_await cell.lock();
                        seen = *g;
                      }),
                      "waiter");
  ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
  first.reset();
  ASSERT_TRUE(waiter.wait_for(5s));
  EXPECT_EQ(seen, "ab");
  EXPECT_TRUE(cell.try_lock());
}

}  // namespace
}  // namespace pelto::async::testing
