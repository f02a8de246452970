#pragma once
// Paths inside a bound project folder: a root id plus a path relative to that root, turned
// into an absolute path that cannot leave the root, even through symbolic links.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/domains/workspace/project_binding.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::workspace {

NodeResult<const ProjectRoot*> find_workspace_root(const std::vector<ProjectRoot>& roots,
                                                   std::string_view root_id);

// The absolute path of `relative_path` ("/" or "\" separated) under the bound root. The root
// must still be the canonical directory it was bound as; the path may name something that
// does not exist yet, as long as its nearest existing ancestor lies inside the root.
NodeResult<std::filesystem::path> check_workspace_path(std::string_view root_path,
                                                       std::string_view relative_path);

// The canonical form of the deepest existing ancestor of `path` (links followed) with the
// missing names after it; a dangling link on the way fails with `dangling`, a walk that runs
// out of names with `invalid`.
NodeResult<std::filesystem::path> resolve_existing_prefix(const std::filesystem::path& path,
                                                          std::string_view dangling,
                                                          std::string_view invalid);

// 1 to 2,048 bytes without control characters; `field` ends the error text.
NodeResult<> validate_lease_identifier(std::string_view value, std::string_view field);

// The folders on the way down a relative path ("/" or "\" separated, empty and "." parts
// skipped): "a/./b" gives "a", "a/b".
std::vector<std::string> relative_prefixes(std::string_view relative_path);

// True when the text holds a character below U+0020 or in U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace pelto::node_runtime::workspace
