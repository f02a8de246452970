#pragma once
// Whether an action can land on the live element: the route and delivery the adapter and the
// policy allow, then the checks "visible", "stable", "enabled", "editable", "supported_action",
// "policy" and "receives_events" (a five-point hit test), each passing, failing or unknown, and
// the rule that decides which of them block.

#include <cstdint>
#include <optional>
#include <vector>

#include "tendril/core/actionability/live_confirmation.hpp"
#include "tendril/core/model/records.hpp"

namespace tendril {

// What the bounds-stability window has learnt of the element's bounds so far.
struct BoundsStabilitySample {
  std::optional<std::uint64_t> snapshot_bounds_hash;
  std::optional<Rect> last_stable;
  std::uint32_t samples = 1;
  std::uint64_t span_ms = 0;
  bool sampled = false;  // a window has completed
};

// The sample of a first evaluation: the snapshot's bounds hash alone.
BoundsStabilitySample first_pass_sample(const RefEntry& entry);

// The verdict, or the adapter's failure to give a route, a receives-events answer or a hit test.
AdapterResult<ActionabilityVerdict> evaluate_actionability(const LiveEvidence& live,
                                                           const RefActionRequest& request,
                                                           const ActionabilityTarget& target,
                                                           const BoundsStabilitySample& sample);

// Each of x, y, width and height within 0.5 of the other's.
bool within_half_point(const Rect& a, const Rect& b);

// A failing or unknown entry blocks, except an unknown hit test that found nothing on top.
bool check_blocks(const CheckResult& check);

}  // namespace tendril
