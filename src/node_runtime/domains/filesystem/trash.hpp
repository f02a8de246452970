#pragma once
// The freedesktop.org Trash: items move into files/ of the trash folder with a
// matching info/<name>.trashinfo, so the desktop (or trash-restore) can put them back.

#include <expected>
#include <filesystem>
#include <string>

#include "node_runtime/policy/fs_open.hpp"

namespace pelto::node_runtime::filesystem {

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::expected<std::filesystem::path, std::string> home_trash_dir();

// Moves `item` (not following a link at its end) to the home trash, or to
// $topdir/.Trash-$uid of its own volume when it lies on another one. The item is renamed
// away from its folder's descriptor, so the entry moved is the one that folder holds.
// Returns where the item now is, or the error's text.
std::expected<std::filesystem::path, std::string> move_to_trash(const policy::Located& item);

}  // namespace pelto::node_runtime::filesystem
