#pragma once
// Small steps the act-on-reference loop takes between its attempts: a quick re-identification
// of the saved element, the centre of a rectangle, the deadline check that ends polling and the
// pause between polls, never past the deadline.

#include <cstdint>
#include <optional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/ref_action/wait_reports.hpp"

namespace tendril {

// The platform's own re-identification when the entry has no element token and was unique when
// saved, kept only when the live identity check passes; otherwise (or when either fails) the
// strict resolution, whose answer is the result.
AdapterResult<NativeHandle> resolve_ref_fast(const PlatformAdapter& adapter, const RefEntry& entry,
                                             Deadline d);

// The centre of a valid rectangle with positive width and height.
std::optional<Point> rect_center(const Rect& r);

// The wait's report once the deadline has passed or exactly nothing is left of it.
AdapterResult<void> check_poll_deadline(const Deadline& deadline, const RefActionPollState& state);

// Sleeps for the interval, or for what is left of the deadline when that is shorter.
void sleep_within_deadline(const Deadline& deadline, std::uint64_t interval_ns);

}  // namespace tendril
