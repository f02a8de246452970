#pragma once
// What a program that types and points for its user reaches beside the input operations: the
// main display's input engine as the input group's display input, the state of the user's own
// input, and the general pasteboard item by item.

#include <memory>

#include "platform/desktop/system/pasteboard.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// The engine borrows the desktop's faces: the caller keeps the desktop alive while it uses the
// input, so an input a pool thread keeps never keeps a desktop that is gone alive.
AdapterResult<std::unique_ptr<DisplayInput>> open_display_input(dt::DisplayServices& displays,
                                                                dt::InputDevice& input);

// Every part read now.
UserInputState read_user_input_state(const Platform& p);

// The pasteboard's item calls as the input group names them; a pasteboard that is not there is
// an error.
AdapterResult<std::shared_ptr<GeneralPasteboard>> general_pasteboard_over(
    std::shared_ptr<dt::Pasteboard> board);

}  // namespace tendril::macos
