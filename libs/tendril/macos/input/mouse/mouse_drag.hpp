#pragma once
// The pointer operation with its report, the refusal of standalone key transitions, and the
// physical drag: the button pressed at the source, the pointer carried along the default
// motion plan in 16 ms steps, held over the destination for the drop delay and released
// there. A guard owns the release from the moment the button goes down, so whatever ends the
// drag early, the button is let go at the source.

#include "platform/desktop/faces/input.hpp"
#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/macos/input/mouse.hpp"

namespace tendril::macos {

inline constexpr std::uint64_t kMaxDragDurationMs = 60'000;
inline constexpr std::uint64_t kMaxDragDropDelayMs = 30'000;

// The travel's step count: 1 for no travel, else one per 16 ms begun, at most 4,096.
std::uint64_t drag_step_count(std::uint64_t travel_ms);

AdapterResult<OperationReport> perform_pointer_input(dt::InputDevice& input, const MouseInput& in,
                                                     const Deadline& deadline);
// Always ACTION_NOT_SUPPORTED: nothing here could release a key held across calls.
AdapterResult<void> post_raw_key_transition();
AdapterResult<OperationReport> drag_pointer(dt::InputDevice& input, const PointerDrag& drag,
                                            const Deadline& deadline);

}  // namespace tendril::macos
