#pragma once
// Selecting an entry by its visible text: the one item of a list, table or outline that
// carries it, a combo box's value written and read back, or the matching item of the menu a
// pop-up or menu button opens. Errors never carry the text itself, only its length.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

// A collection search looks at every node to rule out a second match and refuses an
// unsearched deeper level; a menu search takes the first match.
enum class ItemSearch : std::uint8_t { Collection, Menu };

inline constexpr std::uint64_t kSelectNodeBudget = 2048;

AdapterResult<std::optional<dt::AxRef>> find_collection_item(dt::Accessibility& ax,
                                                             const dt::AxRef& root,
                                                             std::string_view text,
                                                             const Deadline& deadline,
                                                             ItemSearch mode);

// Whether the selection was verified.
AdapterResult<bool> select_value(const Platform& p, const dt::AxRef& e, std::string_view text,
                                 const Deadline& deadline);

// The menu path: opens the control's menu (never one already open), presses the matching item
// and checks the control's value when it has one.
AdapterResult<bool> open_menu_for_select(const Platform& p, const dt::AxRef& e,
                                         std::string_view text, const Deadline& deadline);
// Waits for the process's menu to show the item, presses it, and answers whether the menu
// closed within 600 ms.
AdapterResult<bool> select_menu_item(const Platform& p, std::int32_t pid,
                                     const ProcessIdentity& identity, std::string_view text,
                                     const Deadline& deadline);
AdapterResult<bool> verify_select_value(dt::Accessibility& ax, const dt::AxRef& e,
                                        std::string_view text, const Deadline& deadline);

}  // namespace tendril::macos
