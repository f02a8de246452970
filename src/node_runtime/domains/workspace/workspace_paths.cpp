#include "node_runtime/domains/workspace/workspace_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "common/encoding/encoding.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::workspace {

namespace fs = std::filesystem;

namespace {

NodeError not_relative() {
  return NodeError::validation_failed("Workspace path must be relative and stay inside its root");
}

NodeResult<fs::path> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    return std::unexpected(NodeError::io(std::error_code(errno, std::generic_category())));
  }
  return fs::path(buffer);
}

}  // namespace

std::vector<std::string> relative_prefixes(std::string_view relative_path) {
  std::string text(relative_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::vector<std::string> out;
  std::string prefix;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    out.push_back(prefix);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = encoding::decode_utf8_at(text, i, c);
    if (n == 0) {
      ++i;
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    i += n;
  }
  return false;
}

NodeResult<const ProjectRoot*> find_workspace_root(const std::vector<ProjectRoot>& roots,
                                                   std::string_view root_id) {
  for (const auto& root : roots) {
    if (root.root_id == root_id) return &root;
  }
  return std::unexpected(NodeError::validation_failed("Unknown workspace rootId"));
}

NodeResult<fs::path> check_workspace_path(std::string_view root_path,
                                          std::string_view relative_path) {
  std::string text(relative_path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (has_control_character(text) || text.find(':') != std::string::npos) {
    return std::unexpected(not_relative());
  }
  if (text.starts_with('/')) return std::unexpected(not_relative());
  fs::path relative;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (part == "..") return std::unexpected(not_relative());
    if (!part.empty() && part != ".") relative /= std::string(part);
    start = end + 1;
  }

  const fs::path root(root_path);
  const auto changed = [] {
    return std::unexpected(
        NodeError::validation_failed("WORKSPACE_ROOT_CHANGED: rebind the project folder"));
  };
  char buffer[PATH_MAX];
  if (::realpath(root.c_str(), buffer) == nullptr) {
    // A folder that is gone (moved or deleted) has changed as much as one that was replaced.
    if (errno == ENOENT || errno == ENOTDIR) return changed();
    return std::unexpected(NodeError::io(std::error_code(errno, std::generic_category())));
  }
  const fs::path canonical_root(buffer);
  std::error_code ec;
  if (!policy::path_equals(canonical_root, root) || !fs::is_directory(canonical_root, ec)) {
    return changed();
  }

  auto resolved = resolve_existing_prefix(relative.empty() ? root : root / relative,
                                          "Workspace path contains a dangling symlink",
                                          "Invalid workspace path");
  if (!resolved) return std::unexpected(resolved.error());
  if (!policy::path_starts_with(*resolved, root)) {
    return std::unexpected(NodeError::permission_denied("Workspace path escapes its root"));
  }
  return policy::check_read_access(resolved->string(), {root});
}

NodeResult<fs::path> resolve_existing_prefix(const fs::path& path, std::string_view dangling,
                                             std::string_view invalid) {
  fs::path candidate = path;
  std::vector<fs::path> missing;
  for (;;) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0) {
      auto resolved = real_path(candidate);
      if (!resolved) return std::unexpected(resolved.error());
      fs::path result = std::move(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) result /= *it;
      return result;
    }
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(NodeError::validation_failed(std::string(dangling)));
    }
    const fs::path name = candidate.filename();
    const fs::path parent = candidate.parent_path();
    if (name.empty() || parent.empty() || parent == candidate) {
      return std::unexpected(NodeError::validation_failed(std::string(invalid)));
    }
    missing.push_back(name);
    candidate = parent;
  }
}

NodeResult<> validate_lease_identifier(std::string_view value, std::string_view field) {
  if (value.empty() || value.size() > 2048 || has_control_character(value)) {
    return std::unexpected(
        NodeError::validation_failed("Invalid workspace lease " + std::string(field)));
  }
  return {};
}

}  // namespace pelto::node_runtime::workspace
