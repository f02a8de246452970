#pragma once
// Pointer input: one validated input (a move, a click of 1 to 100 clicks, a wheel scroll)
// turned into Core Graphics mouse events and posted at the HID event tap. Every pause and post
// is bounded by the deadline and counted, so a failure can say whether anything reached the
// system; a move is verified by reading the pointer back, and a posted mouse-down is always
// followed by its mouse-up. Standalone mouse-down and mouse-up are refused: nothing here
// outlives the call to release a held button later.

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/desktop/faces/input.hpp"
#include "tendril/macos/input/input_delivery.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

// Runs before every mouse-down of a click; its error ends the input.
using PreClickCheck = std::function<AdapterResult<void>()>;

// INVALID_ARGS unless both are finite and within 1,000,000 of 0.
AdapterResult<void> check_mouse_coordinates(double x, double y);
AdapterResult<void> post_mouse_input(dt::InputDevice& input, const MouseInput& in,
                                     const Deadline& deadline, const PreClickCheck& pre_click);
// Two pointer moves, the second to the point, each counted, then the pointer read back until
// it lies within half a point of it (for at most 100 ms).
AdapterResult<void> move_pointer_verified(dt::InputDevice& input, MouseButton button,
                                          std::uint64_t flags, const Deadline& deadline,
                                          std::uint64_t& counter, double x, double y);
// A wheel delta in whole lines: rounded half away from 0, a non-zero fraction at least 1.
AdapterResult<std::int32_t> wheel_line_delta(double value);
// The lines in events of at most 10 per axis, after a verified move to the point.
AdapterResult<void> post_scroll_wheel(dt::InputDevice& input, std::int32_t vertical_lines,
                                      std::int32_t horizontal_lines,
                                      const std::vector<Modifier>& modifiers,
                                      const Deadline& deadline, double x, double y);

AdapterResult<dt::EventSource> create_mouse_event_source(dt::InputDevice& input);
AdapterResult<dt::InputEvent> new_mouse_event(dt::InputDevice& input, const dt::EventSource& source,
                                              dt::InputEvent::Type type, MouseButton button,
                                              std::uint64_t flags, double x, double y);

}  // namespace tendril::macos
