#include "node_runtime/domains/filesystem/fs_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/async/task.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/source_resolver.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

// Listings, trees and searches queue apart from other file work, so a burst of them
// cannot hold up the rest.
constexpr auto kWalk = pelto::async::BlockingKind::FileWalk;

struct Child {
  std::string raw;
  unsigned char type;
  std::uint64_t size = 0;
};

struct Frame {
  std::string dir;  // the folder's path, for the entries' paths
  fs::path below;   // the folder below the walk's root
  std::size_t depth;
  std::vector<Child> children;
  std::size_t next = 0;
};

unsigned char type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// The folder's entries sorted by name, read through a descriptor opened beneath the walk's
// root, so a folder swapped for a link is never listed. `sizes` reads each entry's own size.
bool read_children(const pelto::files::Dir& top, const fs::path& below, bool sizes,
                   std::vector<Child>& out) {
  std::optional<pelto::files::Dir> opened;
  if (!below.empty()) {
    auto sub = top.subdir(below);
    if (!sub) return false;
    opened = std::move(*sub);
  }
  const pelto::files::Dir& dir = opened ? *opened : top;
  auto listed = dir.for_each_entry([&](std::string_view name, unsigned char type) {
    Child child{std::string(name), type};
    if (type == DT_UNKNOWN || sizes) {
      struct stat st{};
      if (::fstatat(dir.fd(), child.raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (type == DT_UNKNOWN) child.type = type_of(st);
        child.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      }
    }
    out.push_back(std::move(child));
    return true;
  });
  if (!listed) return false;
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.raw < b.raw; });
  return true;
}

bool excluded(const WalkEntry& e, const std::vector<std::string>& exclude_dirs) {
  if (!e.is_dir) return false;
  return std::find(exclude_dirs.begin(), exclude_dirs.end(), e.name) != exclude_dirs.end();
}

std::optional<std::int64_t> epoch_ms(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::size_t to_depth(std::uint64_t v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

// What a walk of a folder that cannot be reached answers: nothing, as for a missing folder.
nlohmann::json list_dir_blocking_missing(const fs::path& root) {
  nlohmann::json out;
  out["path"] = path_text(root);
  out["entries"] = nlohmann::json::array();
  out["truncated"] = false;
  out["walked"] = 0;
  return out;
}

nlohmann::json tree_of_nothing(const fs::path& root) {
  nlohmann::json out;
  out["path"] = path_text(root);
  out["tree"] = "";
  return out;
}

nlohmann::json search_of_nothing(const std::string& pattern) {
  nlohmann::json out;
  out["pattern"] = pattern;
  out["results"] = nlohmann::json::array();
  out["truncated"] = false;
  out["walked"] = 0;
  return out;
}

}  // namespace

void walk_dir(const Located& root, std::size_t max_depth,
              const std::vector<std::string>& exclude_dirs, bool sizes,
              const std::function<WalkControl(const WalkEntry*)>& visit) {
  auto st = root.parent.stat_entry(root.name);
  if (!st) {
    visit(nullptr);
    return;
  }
  WalkEntry top;
  top.path = root.path.native();
  top.name = root.path.has_filename() ? path_text(root.path.filename()) : path_text(root.path);
  top.is_dir = S_ISDIR(st->st_mode);
  top.is_file = S_ISREG(st->st_mode);
  top.size = st->st_size > 0 ? static_cast<std::uint64_t>(st->st_size) : 0;
  if (excluded(top, exclude_dirs)) return;
  if (visit(&top) == WalkControl::Stop) return;
  if (!top.is_dir || max_depth == 0) return;

  std::optional<pelto::files::Dir> opened;
  if (!root.name.empty()) {
    auto sub = root.parent.subdir(root.name);
    if (!sub) {
      visit(nullptr);
      return;
    }
    opened = std::move(*sub);
  }
  const pelto::files::Dir& top_dir = opened ? *opened : root.parent;
  std::vector<Frame> stack;
  stack.push_back({root.path.native(), fs::path(), 0, {}});
  if (!read_children(top_dir, fs::path(), sizes, stack.back().children)) {
    stack.pop_back();
    visit(nullptr);
    return;
  }
  WalkEntry entry;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& child = frame.children[frame.next++];
    entry.path.assign(frame.dir);
    if (entry.path.empty() || entry.path.back() != '/') entry.path += '/';
    entry.path += child.raw;
    entry.name = lossy_utf8(child.raw);
    entry.depth = frame.depth + 1;
    entry.is_dir = child.type == DT_DIR;
    entry.is_file = child.type == DT_REG;
    entry.size = child.size;
    if (excluded(entry, exclude_dirs)) continue;
    if (visit(&entry) == WalkControl::Stop) return;
    if (entry.is_dir && entry.depth < max_depth) {
      Frame next{entry.path, frame.below / child.raw, entry.depth, {}};
      if (!read_children(top_dir, next.below, sizes, next.children)) {
        if (visit(nullptr) == WalkControl::Stop) return;
        continue;
      }
      stack.push_back(std::move(next));
    }
  }
}

nlohmann::json list_dir_blocking(const ListRequest& request) {
  nlohmann::json entries = nlohmann::json::array();
  std::size_t walked = 0;
  std::size_t held = 0;
  bool truncated = false;
  walk_dir(
      request.root, request.depth, request.exclude_dirs, request.include_size,
      [&](const WalkEntry* e) {
        if (e == nullptr || e->depth == 0) return WalkControl::Continue;
        ++walked;
        if (walked > kListWalkCap || held >= kListResultCap) {
          truncated = true;
          return WalkControl::Stop;
        }
        if (request.pattern && to_lower_full(e->name).find(*request.pattern) == std::string::npos) {
          return WalkControl::Continue;
        }
        const std::uint64_t size = request.include_size ? e->size : 0;
        nlohmann::json record;
        record["name"] = e->name;
        record["path"] = lossy_utf8(e->path);
        record["isDir"] = e->is_dir;
        record["isFile"] = e->is_file;
        record["size"] = size;
        entries.push_back(std::move(record));
        ++held;
        return WalkControl::Continue;
      });
  nlohmann::json out;
  out["path"] = path_text(request.root.path);
  out["entries"] = std::move(entries);
  out["truncated"] = truncated;
  out["walked"] = walked;
  return out;
}

nlohmann::json tree_blocking(const Located& root, std::size_t depth,
                             const std::vector<std::string>& exclude_dirs) {
  std::string tree;
  tree.reserve(65536);
  std::size_t lines = 0;
  walk_dir(root, depth, exclude_dirs, false, [&](const WalkEntry* e) {
    if (lines == kTreeLineCap) {
      tree += "... (truncated)\n";
      return WalkControl::Stop;
    }
    if (e == nullptr) return WalkControl::Continue;
    tree.append(2 * e->depth, ' ');
    tree += e->name;
    if (e->is_dir) tree += '/';
    tree += '\n';
    ++lines;
    return WalkControl::Continue;
  });
  if (!tree.empty() && tree.back() == '\n') tree.pop_back();
  nlohmann::json out;
  out["path"] = path_text(root.path);
  out["tree"] = std::move(tree);
  return out;
}

nlohmann::json search_blocking(const SearchRequest& request) {
  nlohmann::json results = nlohmann::json::array();
  std::uint64_t walked = 0;
  std::uint64_t held = 0;
  bool truncated = false;
  walk_dir(request.root, request.depth, request.exclude_dirs, false, [&](const WalkEntry* e) {
    if (e == nullptr || e->depth == 0) return WalkControl::Continue;
    if (walked == kSearchWalkCap) {
      walked = kSearchWalkCap + 1;
      truncated = true;
      return WalkControl::Stop;
    }
    ++walked;
    if (held >= request.max_results) {
      truncated = true;
      return WalkControl::Stop;
    }
    if (to_lower_full(e->name).find(request.pattern) == std::string::npos)
      return WalkControl::Continue;
    nlohmann::json record;
    record["name"] = e->name;
    record["path"] = lossy_utf8(e->path);
    record["isDir"] = e->is_dir;
    results.push_back(std::move(record));
    ++held;
    return WalkControl::Continue;
  });
  nlohmann::json out;
  out["pattern"] = request.pattern;
  out["results"] = std::move(results);
  out["truncated"] = truncated;
  out["walked"] = walked;
  return out;
}

CommandResult stat_blocking(const fs::path& canonical, const PathList& roots) {
  auto resolved = resolve_checked_source(canonical, roots, SourceCheck::Read);
  if (!resolved) return std::unexpected(resolved.error());
  auto located = locate(resolved->path, roots, Admit::Read);
  if (!located) return std::unexpected(located.error());
  // The checked path has no link in it; a link found now (dangling, or swapped in) is refused
  // rather than followed.
  struct statx sx{};
  const char* name = located->name.empty() ? "." : located->name.c_str();
  if (::statx(located->parent.fd(), name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
              &sx) != 0) {
    return std::unexpected(NodeError::io(std::error_code(errno, std::generic_category())));
  }
  if (S_ISLNK(sx.stx_mode)) {
    return std::unexpected(NodeError::io("Cannot stat " + path_text(resolved->path) +
                                         ": a symbolic link is on the path"));
  }
  const mode_t mode = sx.stx_mode;
  nlohmann::json out;
  out["path"] = path_text(resolved->path);
  out["exists"] = true;
  out["isFile"] = S_ISREG(mode);
  out["isDir"] = S_ISDIR(mode);
  out["isSymlink"] = S_ISLNK(mode);
  out["size"] = static_cast<std::uint64_t>(sx.stx_size);
  const auto modified = (sx.stx_mask & STATX_MTIME) ? epoch_ms(sx.stx_mtime) : std::nullopt;
  const auto created = (sx.stx_mask & STATX_BTIME) ? epoch_ms(sx.stx_btime) : std::nullopt;
  out["modifiedMs"] = modified ? nlohmann::json(*modified) : nlohmann::json(nullptr);
  out["createdMs"] = created ? nlohmann::json(*created) : nlohmann::json(nullptr);
  out["readonly"] = (mode & 0222) == 0;
  if (resolved->note) out["resolvedPathNote"] = *resolved->note;
  return out;
}

namespace {

CommandResult list_work(const fs::path& root, const PathList& roots, ListParams params) {
  auto located = locate(root, roots, Admit::Read);
  if (!located) return list_dir_blocking_missing(root);
  ListRequest request{std::move(*located)};
  request.depth = params.recursive ? std::max<std::size_t>(to_depth(params.max_depth), 1) : 1;
  if (params.pattern) request.pattern = to_lower_full(*params.pattern);
  request.include_size = params.include_size;
  request.exclude_dirs = std::move(params.exclude_dirs);
  return list_dir_blocking(request);
}

CommandResult tree_work(const fs::path& root, const PathList& roots, TreeParams params) {
  auto located = locate(root, roots, Admit::Read);
  if (!located) return tree_of_nothing(root);
  return tree_blocking(*located, to_depth(params.max_depth), params.exclude_dirs);
}

CommandResult stat_work(const fs::path& path, const PathList& roots, PathParams) {
  return stat_blocking(path, roots);
}

pelto::async::Task<CommandResult> search_op(std::shared_ptr<FsPolicyState> policy,
                                            SearchParams params, Invocation) {
  PathListPtr roots = fs_read_roots(*policy);
  SearchRequest request;
  request.pattern = to_lower_full(params.pattern);
  request.max_results = params.max_results;
  request.depth = static_cast<std::size_t>(std::min(params.max_depth, kSearchMaxDepth));
  request.exclude_dirs = std::move(params.exclude_dirs);
  // The check resolves the path on disk, so it runs on the pool with the walk.
  auto task = run_fs_blocking(
      [request = std::move(request), text = std::move(params.path),
       roots]() mutable -> CommandResult {
        auto canonical = check_read_access(text, *roots);
        if (!canonical) return std::unexpected(canonical.error());
        auto located = locate(*canonical, *roots, Admit::Read);
        if (!located) return search_of_nothing(request.pattern);
        request.root = std::move(*located);
        return search_blocking(request);
      },
      kWalk);
  co_return co_await std::move(task);
}

}  // namespace

NodeResult<ListParams> parse_list(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  ListParams out;
  out.path = std::move(*path);
  out.recursive = params.flag("recursive", false);
  out.max_depth = params.count("maxDepth", 1);
  out.pattern = params.text("pattern");
  out.include_size = params.flag("includeSize", true);
  out.exclude_dirs = params.texts("excludeDirs");
  return out;
}

NodeResult<TreeParams> parse_tree(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  return TreeParams{std::move(*path), params.count("maxDepth", 3), params.texts("excludeDirs")};
}

NodeResult<SearchParams> parse_search(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  auto pattern = params.required_text("pattern");
  if (!pattern) return std::unexpected(pattern.error());
  SearchParams out;
  out.path = std::move(*path);
  out.pattern = std::move(*pattern);
  out.max_results = params.count("maxResults", 100);
  out.max_depth = params.count("maxDepth", kSearchMaxDepth);
  out.exclude_dirs = params.texts("excludeDirs");
  return out;
}

FsOperation<ListParams>& fs_list = run_on_checked_path<ListParams, kReadAccess, list_work, kWalk>;
FsOperation<TreeParams>& fs_tree = run_on_checked_path<TreeParams, kReadAccess, tree_work, kWalk>;
FsOperation<SearchParams>& fs_search = search_op;
FsOperation<PathParams>& fs_stat = run_on_checked_path<PathParams, kReadAccess, stat_work>;

}  // namespace pelto::node_runtime::filesystem
