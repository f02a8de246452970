#pragma once
// Selection through an element or its containers, and the reads and waits that tell whether a
// checkbox, switch or radio button reached a wanted state.

#include <optional>
#include <string>

#include "tendril/macos/actions/ax_helpers.hpp"
#include "tendril/macos/actions/chain/action_chain.hpp"

namespace tendril::macos {

// Presses one of the element's first four children ("AXPress", "AXOpen", "AXConfirm"); not
// applicable to an item its parent already selects.
AdapterResult<ChainStepOutcome> activate_descendant(dt::Accessibility& ax, const dt::AxRef& e,
                                                    const Deadline& deadline);
// Selects the element by its own AXSelected or through a container's selected-rows, -children
// or -cells list, up to six levels up, and verifies the selection.
AdapterResult<ChainStepOutcome> select_within_container(dt::Accessibility& ax, const dt::AxRef& e,
                                                        const Deadline& deadline);
AdapterResult<bool> select_by_axselected(dt::Accessibility& ax, const dt::AxRef& e,
                                         const Deadline& deadline);
// Watches the container's list for at most 300 ms for the item (or its row).
AdapterResult<bool> select_item_in_container(dt::Accessibility& ax, const dt::AxRef& container,
                                             const dt::AxRef& item, const Deadline& deadline);

AdapterResult<std::optional<std::string>> read_toggle_value(dt::Accessibility& ax,
                                                            const dt::AxRef& e,
                                                            const Deadline& deadline);
AdapterResult<Tristate> read_checked_state(dt::Accessibility& ax, const dt::AxRef& e,
                                           const Deadline& deadline);
// Reads every 25 ms within min(600 ms, the deadline); the last state read.
AdapterResult<Tristate> wait_for_checked_state(dt::Accessibility& ax, const dt::AxRef& e,
                                               const Deadline& deadline, bool wanted);

}  // namespace tendril::macos
