#pragma once
// Token buckets every gateway invocation passes before its domain runs: one
// global bucket and one per busy domain key, on an injectable monotonic clock.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/encoding/string_hash.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime {

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;
// Reads the monotonic clock; tests pass a fake one.
using ClockFn = std::function<Instant()>;

struct TokenBucket {
  double tokens = 0.0;
  double capacity = 0.0;
  double refill_per_second = 0.0;
  Instant last_refill{};

  static TokenBucket full(double capacity, double refill_per_second, Instant now) {
    return {capacity, capacity, refill_per_second, now};
  }

  // Credits the time since the last refill, then spends one token if there is one.
  bool take(Instant now);
};

struct DomainLimit {
  double capacity = 0.0;
  double refill_per_second = 0.0;
};

// The key a command is limited under: "cu" for "cu_*", the text before the
// first "." (before the second for "pelto." and "device." names), or the whole
// command when it has no ".".
std::string domain_key(std::string_view command);

class RateLimiter {
 public:
  static constexpr double kGlobalCapacity = 10000.0;
  static constexpr double kGlobalRefillPerSecond = 10000.0;

  explicit RateLimiter(ClockFn clock = MonotonicClock::now);

  // The fixed table of per-domain limits, in its declaration order.
  static const std::vector<std::pair<std::string, DomainLimit>>& default_limits();

  bool take_global();
  // True when the key has no limit of its own.
  bool take_domain(std::string_view key);

  // Global bucket first, then the key's bucket; the global token stays spent
  // when the domain refuses. Refusals are ExecutionFailed with the texts the
  // gateway's agents see.
  NodeResult<> admit(std::string_view key);

 private:
  template <class V>
  using Table = pelto::encoding::StringMap<V>;

  ClockFn clock_;
  Table<DomainLimit> limits_;  // fixed at construction, read without locking
  std::mutex global_mutex_;
  TokenBucket global_;
  std::mutex buckets_mutex_;
  Table<TokenBucket> buckets_;
};

}  // namespace pelto::node_runtime
