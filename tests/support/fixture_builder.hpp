#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelto::test {

// Writes `bytes` to `path` (parents created) and sets its mode exactly,
// whatever the umask. Returns false, and fails the running test, on error.
bool write_file(const std::filesystem::path& path, std::string_view bytes,
                std::filesystem::perms mode = static_cast<std::filesystem::perms>(0644));

// Creates each entry under `root`: a relative path ending in '/' becomes a
// directory, any other path a file with the given contents.
bool make_tree(const std::filesystem::path& root,
               const std::vector<std::pair<std::string, std::string>>& entries);

// The checked-in fixture tests/fixtures/<name>.
std::filesystem::path fixture_path(std::string_view name);

}  // namespace pelto::test
