#pragma once
// The file-access policy: the folders the user allowed, the folders published
// for project workspaces, the names refused everywhere, and the read and write
// checks that turn a caller's path text into the canonical path an operation uses.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::policy {

using PathList = std::vector<std::filesystem::path>;
using PathListPtr = std::shared_ptr<const PathList>;

// The pages' workspace read paths: a base list, and per project scope the paths of each of
// its read leases.
struct ReadLeaseTable {
  std::vector<std::string> base;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> scopes;
};

// One per application (and one per workspace execution, scoped to its roots).
// Both path lists are immutable snapshots swapped in whole, so checks read
// them without a lock while a writer replaces them.
class FsPolicyState {
 public:
  FsPolicyState(std::filesystem::path policy_file, std::vector<std::string> configured_dirs,
                PathList allowed_dirs);

  // A state confined to exactly these folders: no policy file, no home
  // expansion, no canonicalisation.
  static std::shared_ptr<FsPolicyState> from_allowed_dirs(PathList allowed_dirs);

  const std::filesystem::path& policy_file() const { return policy_file_; }

  // The configured folder texts, as they stand in fs_policy.json; hold
  // configured_lock() while reading or changing them.
  pelto::async::AsyncMutex& configured_lock() { return configured_lock_; }
  std::vector<std::string>& configured_dirs() { return configured_dirs_; }

  PathListPtr allowed_dirs() const { return allowed_dirs_.load(); }
  void set_allowed_dirs(PathList dirs);
  PathListPtr workspace_read_paths() const { return workspace_read_paths_.load(); }
  void set_workspace_read_paths(PathList dirs);
  pelto::async::AsyncCell<ReadLeaseTable>& read_leases() { return read_leases_; }

 private:
  std::filesystem::path policy_file_;
  pelto::async::AsyncMutex configured_lock_;
  std::vector<std::string> configured_dirs_;
  std::atomic<PathListPtr> allowed_dirs_;
  std::atomic<PathListPtr> workspace_read_paths_;
  pelto::async::AsyncCell<ReadLeaseTable> read_leases_;
};

// allowed_dirs followed by the workspace read paths not already present.
PathListPtr fs_read_roots(const FsPolicyState& state);
// allowed_dirs alone: a folder published for reading is never writable.
PathListPtr fs_write_roots(const FsPolicyState& state);

NodeResult<std::filesystem::path> file_url_to_path(std::string_view text);
// Canonical form of a path that may not exist yet: the deepest existing
// ancestor is resolved with realpath and the missing rest appended; a "." or
// ".." in the missing rest is refused, since it would be resolved only later
// by whatever creates the path.
NodeResult<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);
bool is_sensitive_path(const std::filesystem::path& path);

NodeResult<std::filesystem::path> check_read_access(std::string_view text, const PathList& roots);
NodeResult<std::filesystem::path> check_write_access(std::string_view text, const PathList& roots);

// Component-wise prefix test: /a/Documents2 does not start with /a/Documents.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);
// Component-wise equality (a trailing separator does not count).
bool path_equals(const std::filesystem::path& a, const std::filesystem::path& b);

// TMPDIR, else /tmp.
std::filesystem::path user_temp_dir();

std::vector<std::string> default_allowed_dirs();
PathList expand_home_paths(const std::vector<std::string>& texts);

// Reads fs_policy.json ({"allowed_dirs": [...]}, or [[...]]); the error is the
// reader's text.
std::expected<std::vector<std::string>, std::string> read_fs_policy_config(
    const std::filesystem::path& file);
// Rewrites fs_policy.json atomically ({"allowed_dirs": [...]} in the two-space form, owner
// only), creating its folder.
NodeResult<> write_fs_policy_config(const std::filesystem::path& file,
                                    const std::vector<std::string>& allowed_dirs);
// The start-up state: the configured folders of `file`, or the defaults when
// it cannot be read or holds no valid list.
std::shared_ptr<FsPolicyState> load_fs_policy_state(const std::filesystem::path& file);

}  // namespace pelto::node_runtime::policy
