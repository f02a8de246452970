#pragma once
// The pages' own folder chooser: the starting places and the sub-folders of one folder, confined
// to the home folder, "/media" and "/run/media" and the folders on the way down to them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/app.hpp"

namespace pelto::app {

inline constexpr std::size_t kFolderListingLimit = 2000;

// HOME when it is set and not empty, else the user database's home of the process's user.
std::optional<std::string> home_folder();

// True when `path` lies inside one of `locations` or one of them lies inside `path`, component
// by component.
bool is_browsable_location(const std::filesystem::path& path,
                           const std::vector<std::filesystem::path>& locations);

// [{kind, path}] of the places that exist, by their canonical paths, each path once.
framework::Json folder_browser_places();

// {path, parentPath, entries: [{name, path}], truncated, selectable} of the folder (the home
// folder when none is given), or the error text.
framework::Result<framework::Json> folder_browser_list(std::optional<std::string> path,
                                                       bool include_hidden);

}  // namespace pelto::app
