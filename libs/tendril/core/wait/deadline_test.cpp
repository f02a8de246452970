#include "tendril/core/wait/deadline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace tendril {
namespace {

class DeadlineTest : public ::testing::Test {
 protected:
  Instant now_{5000, 0};
  ScopedClockOverride clock_{[this] { return now_; }};
  void advance_ns(std::uint64_t ns) {
    now_ = *checked_add(
        now_, Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)});
  }
};

TEST_F(DeadlineTest, TimeoutLimit) {
  EXPECT_EQ(validate_timeout_ms(86'400'000).value(), (Duration{86'400, 0}));
  EXPECT_EQ(validate_timeout_ms(1'234).value(), (Duration{1, 234'000'000}));
  auto e = validate_timeout_ms(86'400'001);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(e.error().message, "Timeout exceeds the 86400000ms maximum");
  EXPECT_EQ(*e.error().suggestion, "Choose a timeout between 0 and 86400000 milliseconds");
  EXPECT_EQ(pelto::json::dump(*e.error().details),
            R"({"max_timeout_ms":86400000,"timeout_ms":86400001})");
  EXPECT_FALSE(deadline_after_ms(86'400'001));
}

TEST_F(DeadlineTest, ZeroIsExpiredAtOnce) {
  auto d = deadline_after_ms(0).value();
  EXPECT_TRUE(deadline_is_expired(d));
  auto e = check_deadline(d);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::Timeout);
  EXPECT_EQ((*e.error().details)["timeout_ms"], 0);
  EXPECT_EQ(deadline_remaining_ms(d), 0u);
}

TEST_F(DeadlineTest, OverflowIsRefusedNotWrapped) {
  now_ = Instant{std::numeric_limits<std::int64_t>::max() - 10, 0};
  auto e = deadline_after_ms(60'000);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Timeout cannot be represented safely");
  EXPECT_FALSE(e.error().suggestion);
  EXPECT_EQ(pelto::json::dump(*e.error().details), R"({"timeout_ms":60000})");
  EXPECT_TRUE(deadline_after_ms(10'000));
}

TEST_F(DeadlineTest, RemainingRoundsUp) {
  auto d = deadline_after_ms(10).value();
  EXPECT_EQ(deadline_remaining_ms(d), 10u);
  advance_ns(8'800'000);  // 1.2 ms left
  EXPECT_EQ(deadline_remaining_ms(d), 2u);
  advance_ns(1'199'999);  // 1 ns left
  EXPECT_EQ(deadline_remaining_ms(d), 1u);
  EXPECT_FALSE(deadline_is_expired(d));
  advance_ns(1);  // exactly at expiry
  EXPECT_TRUE(deadline_is_expired(d));
  EXPECT_EQ(deadline_remaining_ms(d), 0u);
  advance_ns(5'000'000);
  EXPECT_EQ(deadline_remaining(d), Duration{});
}

TEST_F(DeadlineTest, RemainingBudget) {
  auto d = deadline_after_ms(5000).value();
  EXPECT_EQ(remaining_budget(d, Duration::from_ms(50)).value(), Duration::from_ms(50));
  advance_ns(4'980'000'000);
  EXPECT_EQ(remaining_budget(d, Duration::from_ms(50)).value(), Duration::from_ms(20));
  advance_ns(20'000'000);
  auto e = remaining_budget(d, Duration::from_ms(50));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::Timeout);
}

TEST_F(DeadlineTest, CappedChildren) {
  auto parent = deadline_after_ms(10'000).value();
  auto child = deadline_capped(parent, Duration::from_ms(900));
  EXPECT_EQ(child.expiry, (Instant{5000, 900'000'000}));
  EXPECT_TRUE(child.capped);
  EXPECT_EQ(child.start, parent.start);
  EXPECT_EQ(child.timeout_ms, 10'000u);

  advance_ns(9'700'000'000);  // 300 ms left on the parent
  auto late = deadline_capped(parent, Duration::from_ms(900));
  EXPECT_EQ(late.expiry, parent.expiry);
  EXPECT_FALSE(late.capped);
  Deadline capped_parent = parent;
  capped_parent.capped = true;
  EXPECT_TRUE(deadline_capped(capped_parent, Duration::from_ms(900)).capped);
  // A budget that overflows falls back to the parent's expiry.
  EXPECT_EQ(deadline_capped(parent, Duration{std::numeric_limits<std::uint64_t>::max(), 0}).expiry,
            parent.expiry);
}

TEST_F(DeadlineTest, AmbientScopeCapsBoundedDeadlines) {
  auto outside = bounded_deadline(5000).value();
  EXPECT_EQ(outside.expiry, (Instant{5005, 0}));
  EXPECT_FALSE(outside.capped);

  auto scope = deadline_after_ms(400).value();
  with_ambient_deadline(scope, [&] {
    auto inside = bounded_deadline(5000).value();
    EXPECT_EQ(inside.expiry, (Instant{5000, 400'000'000}));
    EXPECT_EQ(inside.timeout_ms, 5000u);
    EXPECT_TRUE(inside.capped);
    // A nested scope cannot outlast the outer one.
    auto longer = deadline_after_ms(2000).value();
    with_ambient_deadline(longer, [&] {
      EXPECT_EQ(ambient_deadline()->expiry, scope.expiry);
      EXPECT_TRUE(ambient_deadline()->capped);
    });
    EXPECT_EQ(ambient_deadline()->expiry, scope.expiry);
    EXPECT_FALSE(ambient_deadline()->capped);
  });
  EXPECT_FALSE(ambient_deadline());
}

TEST_F(DeadlineTest, AmbientScopeRestoredWhenWorkFails) {
  auto outer = deadline_after_ms(1000).value();
  with_ambient_deadline(outer, [&] {
    auto inner = deadline_after_ms(100).value();
    AdapterResult<void> failed = with_ambient_deadline(inner, [&]() -> AdapterResult<void> {
      return std::unexpected(adapter_error(ErrorCode::Internal, "step failed"));
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(ambient_deadline()->expiry, outer.expiry);
    EXPECT_THROW(with_ambient_deadline(inner, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(ambient_deadline()->expiry, outer.expiry);
  });
  EXPECT_FALSE(ambient_deadline());
}

TEST(ProcessSegmentStem, PidAndWallClockMilliseconds) {
  const std::string& stem = process_segment_stem();
  const std::string prefix = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(stem.starts_with(prefix)) << stem;
  const std::string ms = stem.substr(prefix.size());
  EXPECT_GT(std::stoull(ms), 1'600'000'000'000ULL);
  EXPECT_EQ(&process_segment_stem(), &stem);
}

TEST(DeadlineRealClock, ExpiresOnTheMonotonicClock) {
  auto d = deadline_after_ms(20).value();
  EXPECT_FALSE(deadline_is_expired(d));
  EXPECT_LE(deadline_remaining_ms(d), 20u);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(deadline_is_expired(d));
}

}  // namespace
}  // namespace tendril
