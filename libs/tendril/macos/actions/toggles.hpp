#pragma once
// Toggle, check and uncheck on two-state controls (checkbox, radio button, switch), each
// proving the change: a toggle needs a new value that holds for 200 ms, a check or uncheck the
// requested state read back. A radio button is never unchecked directly.

#include <vector>

#include "tendril/macos/actions/chain/action_chain.hpp"

namespace tendril::macos {

// "AXPress", "AXOpen", "activate_descendant", "select_within_container", "AXConfirm".
ActionChain toggle_chain(dt::Accessibility& ax);

AdapterResult<std::vector<OperationStep>> toggle_element(const Platform& p, const dt::AxRef& e,
                                                         bool headed, bool allow_cursor_move,
                                                         const Deadline& deadline);
AdapterResult<std::vector<OperationStep>> set_checked_state(const Platform& p, const dt::AxRef& e,
                                                            bool wanted, bool headed,
                                                            bool allow_cursor_move,
                                                            const Deadline& deadline);

}  // namespace tendril::macos
