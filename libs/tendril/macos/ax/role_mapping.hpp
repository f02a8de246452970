#pragma once
// How an element's accessibility role and subrole texts become one of the library's role
// names; texts compare byte for byte and whole.

#include <optional>
#include <string_view>

namespace tendril::macos {

// The role table alone; "unknown" for a text it does not know.
std::string_view map_ax_role(std::string_view role);
// The subrole table first, then the role table.
std::string_view role_name_for(std::string_view role, std::optional<std::string_view> subrole);
// The library roles of items a container selects: row, tab, cell, option, treeitem, listitem.
bool is_selectable_item_role(std::string_view role);

}  // namespace tendril::macos
