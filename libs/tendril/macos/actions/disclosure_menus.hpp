#pragma once
// The chain steps that open things: expanding or collapsing a disclosure control with its
// state read back, and the ways of opening a context menu when no right-click did: the
// element's own menu, after selecting it, through a menu button that acts on the selected
// items, or through a child or an ancestor. A step that finds nothing to do is not applicable,
// so that the chain tries the next one.

#include <cstdint>
#include <optional>
#include <vector>

#include "tendril/macos/actions/ax_helpers.hpp"
#include "tendril/macos/actions/chain/action_chain.hpp"

namespace tendril::macos {

// The process's open menu, if any.
AdapterResult<std::optional<dt::AxRef>> open_menu_of_process(dt::Accessibility& ax,
                                                             std::int32_t pid,
                                                             const Deadline& deadline);

// AXExpanded, else AXDisclosing, else a disclosure triangle's value.
AdapterResult<Tristate> read_expanded_state(dt::Accessibility& ax, const dt::AxRef& e,
                                            const Deadline& deadline);
// AXExpand or AXCollapse, a write of AXExpanded, or a press of a control known to be in the
// other state; the change is watched for 200 ms.
AdapterResult<ChainStepOutcome> set_disclosure_state(dt::Accessibility& ax, const dt::AxRef& e,
                                                     bool expanded, const Deadline& deadline);
// "expand_verified" or "collapse_verified".
CustomStep disclosure_step(dt::Accessibility& ax, bool expanded);

// Selects the element or one of its three nearest ancestors through AXSelected; whether the
// selection reads back.
AdapterResult<bool> select_for_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                    const Deadline& deadline);
// AXShowMenu, and a wait of 600 ms for the menu; never while the application shows one.
AdapterResult<ChainStepOutcome> show_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                          const Deadline& deadline);
// The same, pressing the element when it has no AXShowMenu.
AdapterResult<ChainStepOutcome> show_menu_or_press(dt::Accessibility& ax, const dt::AxRef& e,
                                                   const Deadline& deadline);
AdapterResult<ChainStepOutcome> select_then_show_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                                      const Deadline& deadline);
// Selects the element, then opens the menu of the window's menu button whose help,
// description or title speaks of the selected items.
AdapterResult<ChainStepOutcome> selected_items_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                                    const Deadline& deadline);
AdapterResult<ChainStepOutcome> child_show_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                                const Deadline& deadline);
AdapterResult<ChainStepOutcome> ancestor_show_menu(dt::Accessibility& ax, const dt::AxRef& e,
                                                   const Deadline& deadline);
// The five as chain steps, in this order: "show_menu", "select_then_show_menu",
// "selected_items_menu", "child_show_menu", "ancestor_show_menu".
std::vector<ChainStep> context_menu_steps(dt::Accessibility& ax);

}  // namespace tendril::macos
