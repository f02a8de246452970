#include "node_runtime/invoke/rate_limiter.hpp"

#include <algorithm>

namespace pelto::node_runtime {

bool TokenBucket::take(Instant now) {
  double elapsed = 0.0;
  if (now > last_refill) elapsed = std::chrono::duration<double>(now - last_refill).count();
  tokens = std::min(capacity, tokens + refill_per_second * elapsed);
  // A clock that steps back must not move the mark back too, or the same
  // interval would be credited again once the clock catches up.
  last_refill = std::max(last_refill, now);
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

std::string domain_key(std::string_view command) {
  if (command.size() >= 3 && command.starts_with("cu_")) return "cu";
  const auto first = command.find('.');
  if (first == std::string_view::npos) return std::string(command);
  const std::string_view head = command.substr(0, first);
  if (head != "pelto" && head != "device") return std::string(head);
  const auto second = command.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(command);
  return std::string(command.substr(0, second));
}

const std::vector<std::pair<std::string, DomainLimit>>& RateLimiter::default_limits() {
  static const std::vector<std::pair<std::string, DomainLimit>> limits = {
      {"cu", {30, 10}},    {"browser", {120, 40}}, {"screen", {10, 2}},
      {"system", {15, 5}}, {"canvas", {20, 5}},    {"clipboard", {10, 2}},
      {"fs", {20, 5}},     {"process", {10, 2}},   {"pelto.transfer", {2000, 1000}},
  };
  return limits;
}

RateLimiter::RateLimiter(ClockFn clock) : clock_(std::move(clock)) {
  for (const auto& [key, limit] : default_limits()) limits_.emplace(key, limit);
  global_ = TokenBucket::full(kGlobalCapacity, kGlobalRefillPerSecond, clock_());
}

bool RateLimiter::take_global() {
  std::lock_guard lock(global_mutex_);
  return global_.take(clock_());
}

bool RateLimiter::take_domain(std::string_view key) {
  if (limits_.empty()) return true;
  const auto limit = limits_.find(key);
  if (limit == limits_.end()) return true;
  std::lock_guard lock(buckets_mutex_);
  const Instant now = clock_();
  auto bucket = buckets_.find(key);
  if (bucket == buckets_.end()) {
    bucket = buckets_
                 .emplace(std::string(key), TokenBucket::full(limit->second.capacity,
                                                              limit->second.refill_per_second, now))
                 .first;
  }
  return bucket->second.take(now);
}

NodeResult<> RateLimiter::admit(std::string_view key) {
  if (!take_global()) {
    return std::unexpected(
        NodeError::execution_failed("Rate limit exceeded: too many commands per second (global)"));
  }
  if (!take_domain(key)) {
    return std::unexpected(NodeError::execution_failed("Rate limit exceeded for domain '" +
                                                       std::string(key) + "': too many requests"));
  }
  return {};
}

}  // namespace pelto::node_runtime
