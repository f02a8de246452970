#include "tendril/core/ref_action/ref_support.hpp"

#include "tendril/core/locator/live_evidence.hpp"
#include "tendril/core/refs/identity.hpp"
#include "tendril/core/system/strict_resolution.hpp"

namespace tendril {

AdapterResult<NativeHandle> resolve_ref_fast(const PlatformAdapter& adapter, const RefEntry& entry,
                                             Deadline d) {
  if (!native_element_token(entry) && entry.unique_at_capture) {
    if (auto fast = adapter.resolve_saved_target(entry, d)) {
      const ElementTarget resolved{std::string(), *fast, entry};
      if (verify_live_identity(adapter, resolved, d, nullptr)) return fast;
    }
  }
  return resolve_ref_entry(adapter, entry, d);
}

std::optional<Point> rect_center(const Rect& r) {
  if (!is_valid_rect(r) || !(r.width > 0) || !(r.height > 0)) return std::nullopt;
  return Point{r.x + r.width / 2, r.y + r.height / 2};
}

AdapterResult<void> check_poll_deadline(const Deadline& deadline, const RefActionPollState& state) {
  if (deadline_remaining(deadline) == Duration{}) {
    return std::unexpected(deadline_report(state, deadline));
  }
  return {};
}

void sleep_within_deadline(const Deadline& deadline, std::uint64_t interval_ns) {
  const Duration left = deadline_remaining(deadline);
  if (left == Duration{}) return;
  const Duration interval{interval_ns / 1'000'000'000,
                          static_cast<std::uint32_t>(interval_ns % 1'000'000'000)};
  sleep_for(left < interval ? left : interval);
}

}  // namespace tendril
