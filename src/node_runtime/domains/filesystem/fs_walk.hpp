#pragma once
// fs.list, fs.tree, fs.search and fs.stat over one capped, ordered directory walk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/policy/fs_open.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::filesystem {

struct WalkEntry {
  std::string path;  // native bytes; a plain string keeps the walk cheap
  std::string name;  // lossy UTF-8
  std::size_t depth = 0;
  bool is_dir = false;  // the entry's own type; links are never followed
  bool is_file = false;
  std::uint64_t size = 0;  // the entry's own size, when the walk reads sizes
};

enum class WalkControl { Continue, Stop };

// Depth first, each folder's entry before its contents, siblings in byte order
// of their names; the root is the first entry (depth 0). A folder named in
// `exclude_dirs` is left out with everything below it. `visit` receives nullptr
// for an item that could not be read (a missing root, an unreadable folder).
// Every folder is opened beneath `root`'s own folder without following a link, so a
// folder swapped for a link during the walk is left out, never listed. `sizes` reads each
// entry's own size.
void walk_dir(const Located& root, std::size_t max_depth,
              const std::vector<std::string>& exclude_dirs, bool sizes,
              const std::function<WalkControl(const WalkEntry*)>& visit);

inline constexpr std::size_t kListWalkCap = 50'000;
inline constexpr std::size_t kListResultCap = 5'000;
inline constexpr std::size_t kTreeLineCap = 2'000;
inline constexpr std::size_t kSearchWalkCap = 200'000;
inline constexpr std::uint64_t kSearchMaxDepth = 10;

struct ListRequest {
  Located root;
  std::size_t depth = 1;
  std::optional<std::string> pattern = {};  // lower-cased
  bool include_size = true;
  std::vector<std::string> exclude_dirs = {};
};

struct SearchRequest {
  Located root;
  std::string pattern;  // lower-cased
  std::uint64_t max_results = 100;
  std::size_t depth = kSearchMaxDepth;
  std::vector<std::string> exclude_dirs;
};

nlohmann::json list_dir_blocking(const ListRequest& request);
nlohmann::json tree_blocking(const Located& root, std::size_t depth,
                             const std::vector<std::string>& exclude_dirs);
nlohmann::json search_blocking(const SearchRequest& request);
CommandResult stat_blocking(const std::filesystem::path& canonical, const PathList& roots);

struct ListParams {
  std::string path;
  bool recursive = false;
  std::uint64_t max_depth = 1;  // only when recursive
  std::optional<std::string> pattern;
  bool include_size = true;
  std::vector<std::string> exclude_dirs;
};
NodeResult<ListParams> parse_list(const MethodParams& params);

struct TreeParams {
  std::string path;
  std::uint64_t max_depth = 3;
  std::vector<std::string> exclude_dirs;
};
NodeResult<TreeParams> parse_tree(const MethodParams& params);

// Both texts are required before the path is checked.
struct SearchParams {
  std::string path;
  std::string pattern;
  std::uint64_t max_results = 100;
  std::uint64_t max_depth = kSearchMaxDepth;
  std::vector<std::string> exclude_dirs;
};
NodeResult<SearchParams> parse_search(const MethodParams& params);

extern FsOperation<ListParams>& fs_list;
extern FsOperation<TreeParams>& fs_tree;
extern FsOperation<SearchParams>& fs_search;
extern FsOperation<PathParams>& fs_stat;

}  // namespace pelto::node_runtime::filesystem
