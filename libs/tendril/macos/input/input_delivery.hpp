#pragma once
// What pointer and keyboard delivery share: the modifier flags, the counters of what went out,
// and the deadline checks and pauses that mark an error by those counters (delivered but
// unverified once anything was counted, not delivered before, unless the error already says
// more).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril::macos {

// The Core Graphics event flags of the modifiers: command, control, option, shift.
std::uint64_t modifier_flags(std::span<const Modifier> modifiers);
// The modifiers a key combination names ("cmd", "ctrl", "alt", "shift"); any other name is
// refused, so that a key never goes out without a modifier it was asked to carry.
AdapterResult<std::vector<Modifier>> modifiers_named(const std::vector<std::string>& names);

// One more event or chunk delivered, saturating.
void count_delivered(std::uint64_t& counter);
AdapterError mark_by_count(AdapterError error, std::uint64_t counter);

// The deadline error with {"delivered_events": counter} as its details, once the deadline
// passed.
AdapterResult<void> check_input_deadline(const Deadline& deadline, std::uint64_t counter);
// Sleeps `step`, never past the deadline, then checks it.
AdapterResult<void> pause_within_deadline(const Deadline& deadline, Duration step,
                                          std::uint64_t counter);
// The deadline error with {"delivered_chunks", "total_chunks"}, once the deadline passed.
AdapterResult<void> keyboard_deadline_error(const Deadline& deadline, std::uint64_t total,
                                            std::uint64_t delivered);

}  // namespace tendril::macos
