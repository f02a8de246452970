#pragma once
// A checked path opened again for its file work: beneath the root that admitted it, without
// following a link on any component, so that a folder swapped for a link between the check
// and the work cannot lead the work outside the roots.

#include <filesystem>

#include "common/files/dir.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::policy {

// The roots a path was admitted by: those of the read check, or those of the write check,
// which also admits the user's temporary folder.
enum class Admit { Read, Write };

// A checked path: the folder that holds it, opened beneath its root, and its name there.
struct Located {
  pelto::files::Dir parent;
  std::filesystem::path name;  // empty for a root itself (then `parent` is the root)
  std::filesystem::path path;  // the checked path, for results and messages
};

// Locates `canonical` (a path a check returned) beneath the first root that holds it.
// `create_parents` makes the folders missing on the way; otherwise a missing folder is the
// Io error ENOENT. A link on the way is refused.
NodeResult<Located> locate(const std::filesystem::path& canonical, const PathList& roots,
                           Admit admit, bool create_parents = false);

// The folder `canonical` itself, opened beneath its root (made, with `create`).
NodeResult<pelto::files::Dir> open_dir_beneath(const std::filesystem::path& canonical,
                                               const PathList& roots, Admit admit,
                                               bool create = false);

// An Io error of a file operation: the system's text, or ours for a refusal (a link on the
// path, not a regular file, a file with other links), which names the path.
NodeError file_error(const pelto::files::FileError& error);

}  // namespace pelto::node_runtime::policy
