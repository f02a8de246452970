#include "node_runtime/invoke/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pelto::node_runtime {
namespace {

struct FakeClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + std::chrono::hours(1));
  ClockFn fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) { *now += d; }
};

std::string refusal(const NodeResult<>& r) { return r ? "" : r.error().display(); }

TEST(RateLimiter, CuBurstThenRefillEvery100ms) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiter.admit("cu")) << i;
  auto refused = limiter.admit("cu");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(refusal(refused),
            "Execution failed: Rate limit exceeded for domain 'cu': too many requests");

  clock.advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(limiter.admit("cu"));
  // The refused call above moved the mark to 50 ms but kept its credit, so 50 ms more is enough.
  clock.advance(std::chrono::milliseconds(50));
  EXPECT_TRUE(limiter.admit("cu"));
  EXPECT_FALSE(limiter.admit("cu"));
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(limiter.admit("cu"));
}

TEST(RateLimiter, ClockGoingBackAddsAndRemovesNothing) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.take_domain("screen"));
  EXPECT_FALSE(limiter.take_domain("screen"));
  clock.advance(std::chrono::milliseconds(-5000));
  EXPECT_FALSE(limiter.take_domain("screen"));
  // Back to where it was: the interval spent going back and forth is not credited twice.
  clock.advance(std::chrono::milliseconds(5000));
  EXPECT_FALSE(limiter.take_domain("screen"));
  clock.advance(std::chrono::milliseconds(500));  // screen refills 2 per second
  EXPECT_TRUE(limiter.take_domain("screen"));
  EXPECT_FALSE(limiter.take_domain("screen"));
}

TEST(RateLimiter, BucketNeverExceedsCapacity) {
  TokenBucket b = TokenBucket::full(3, 1, Instant{});
  EXPECT_TRUE(b.take(Instant{} + std::chrono::hours(100)));
  EXPECT_DOUBLE_EQ(b.tokens, 2.0);
  TokenBucket empty{0.5, 3, 1, Instant{}};
  EXPECT_FALSE(empty.take(Instant{} + std::chrono::milliseconds(250)));
  EXPECT_DOUBLE_EQ(empty.tokens, 0.75);  // the credit stays after a refusal
  EXPECT_TRUE(empty.take(Instant{} + std::chrono::milliseconds(500)));
}

TEST(RateLimiter, GlobalTokenSpentWhenDomainRefuses) {
  FakeClock clock;
  RateLimiter limiter(clock.fn());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.admit("process"));
  // 9,990 global tokens left; the domain refusals below still spend them.
  for (int i = 0; i < 9990; ++i) ASSERT_FALSE(limiter.admit("process")) << i;
  auto global = limiter.admit("workspace");
  ASSERT_FALSE(global);
  EXPECT_EQ(refusal(global),
            "Execution failed: Rate limit exceeded: too many commands per second (global)");
  clock.advance(std::chrono::milliseconds(1));  // 10 global tokens come back
  EXPECT_TRUE(limiter.admit("workspace"));
}

TEST(RateLimiter, UnlistedKeysAndSeparateLimiters) {
  FakeClock clock;
  RateLimiter a(clock.fn());
  RateLimiter b(clock.fn());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.admit("device.cpu"));
    ASSERT_TRUE(a.admit("workspace"));
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(a.admit("cu"));
    ASSERT_TRUE(b.admit("cu"));
  }
  EXPECT_FALSE(a.admit("cu"));
  EXPECT_FALSE(b.admit("cu"));
  EXPECT_TRUE(a.admit("browser"));
}

TEST(RateLimiter, LimitTableAndDomainKeys) {
  const auto& limits = RateLimiter::default_limits();
  ASSERT_EQ(limits.size(), 9u);
  EXPECT_EQ(limits.front().first, "cu");
  EXPECT_EQ(limits.back().first, "pelto.transfer");
  EXPECT_DOUBLE_EQ(limits.back().second.capacity, 2000);
  EXPECT_DOUBLE_EQ(limits.back().second.refill_per_second, 1000);

  const std::pair<const char*, const char*> keys[] = {
      {"cu_act", "cu"},
      {"cu_", "cu"},
      {"cu", "cu"},
      {"fs.read", "fs"},
      {"pelto.transfer.writeChunk", "pelto.transfer"},
      {"pelto.transfer", "pelto.transfer"},
      {"device.cpu", "device.cpu"},
      {"browser.runtime", "browser"},
      {"workspace", "workspace"},
      {"", ""},
  };
  for (const auto& [command, key] : keys) EXPECT_EQ(domain_key(command), key) << command;
}

}  // namespace
}  // namespace pelto::node_runtime
