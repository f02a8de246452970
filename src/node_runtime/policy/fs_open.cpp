#include "node_runtime/policy/fs_open.hpp"

#include <cerrno>
#include <system_error>

#include "common/files/files.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::policy {

namespace fs = std::filesystem;

namespace {

// The root that admitted `canonical`, as the checks find it: the first that holds it.
NodeResult<fs::path> root_of(const fs::path& canonical, const PathList& roots, Admit admit) {
  for (const auto& root : roots) {
    if (!root.empty() && path_starts_with(canonical, root)) return root;
  }
  if (admit == Admit::Write) {
    if (auto tmp = canonicalize_lenient(user_temp_dir());
        tmp && path_starts_with(canonical, *tmp)) {
      return std::move(*tmp);
    }
  }
  return std::unexpected(NodeError::permission_denied(
      "Access denied outside allowed directories: " + path_text(canonical)));
}

}  // namespace

NodeError file_error(const pelto::files::FileError& error) {
  switch (error.code) {
    case ELOOP:
    case EXDEV:
    case EMLINK:
    case EINVAL:
      if (!error.message.empty()) return NodeError::io(error.message);
      break;
    default:
      break;
  }
  return NodeError::io(std::error_code(error.code, std::generic_category()));
}

NodeResult<Located> locate(const fs::path& canonical, const PathList& roots, Admit admit,
                           bool create_parents) {
  auto root = root_of(canonical, roots, admit);
  if (!root) return std::unexpected(root.error());
  auto top = pelto::files::Dir::open(*root);
  if (!top) return std::unexpected(file_error(top.error()));
  const fs::path below = pelto::files::relative_within(canonical, *root);
  if (below.empty()) return Located{std::move(*top), fs::path(), canonical};
  const fs::path folder = below.parent_path();
  if (folder.empty()) return Located{std::move(*top), below.filename(), canonical};
  auto parent = top->subdir(folder, create_parents);
  if (!parent) return std::unexpected(file_error(parent.error()));
  return Located{std::move(*parent), below.filename(), canonical};
}

NodeResult<pelto::files::Dir> open_dir_beneath(const fs::path& canonical, const PathList& roots,
                                               Admit admit, bool create) {
  auto root = root_of(canonical, roots, admit);
  if (!root) return std::unexpected(root.error());
  auto top = pelto::files::Dir::open(*root);
  if (!top) return std::unexpected(file_error(top.error()));
  const fs::path below = pelto::files::relative_within(canonical, *root);
  if (below.empty()) return std::move(*top);
  auto dir = top->subdir(below, create);
  if (!dir) return std::unexpected(file_error(dir.error()));
  return std::move(*dir);
}

}  // namespace pelto::node_runtime::policy
