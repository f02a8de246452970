#pragma once
// Saving a document so that a failure never leaves a half-written file: the bytes go to a
// hidden temporary file beside the target, which takes over the original's owner, mode and
// access-control list, and replaces the target with one rename only while the target is still
// the very file that was there when the save began.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/files/files.hpp"
#include "platform/framework/result.hpp"

namespace pelto::app {

template <class T = void>
using SaveResult = framework::Result<T>;

// What an existing target was when the save began.
struct TargetSnapshot {
  struct stat meta{};
  pelto::files::UniqueFd fd;  // read-only
};

// No target, the snapshot of a regular file, or the error ("The target must be a regular file").
SaveResult<std::optional<TargetSnapshot>> open_regular_target(const std::filesystem::path& path);

// A temporary file being written beside its target; dropped, it is closed and deleted.
class StagedReplacement {
 public:
  StagedReplacement(std::filesystem::path temp, pelto::files::UniqueFd fd,
                    std::optional<TargetSnapshot> original)
      : temp_(std::move(temp)), fd_(std::move(fd)), original_(std::move(original)) {}
  StagedReplacement(StagedReplacement&&) = default;
  ~StagedReplacement();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& temp_path() const { return temp_; }
  const std::optional<TargetSnapshot>& original() const { return original_; }
  // The temporary name no longer exists (it became the target).
  void committed() { temp_.clear(); }
  void close() { fd_.reset(); }
  void close_original() {
    if (original_) original_->fd.reset();
  }

 private:
  std::filesystem::path temp_;
  pelto::files::UniqueFd fd_;
  std::optional<TargetSnapshot> original_;
};

// ".pelto-" + 6 random letters and digits + ".tmp" beside the target, created exclusively with
// 0600 (it gets its final permissions before it is moved into place). A folder that refuses
// the new file fails with AccessDenied, so a caller can write over the target in place instead.
SaveResult<StagedReplacement> create_temp_beside(const std::filesystem::path& target,
                                                 std::optional<TargetSnapshot> original);

// Owner (or group alone where only that is allowed), mode and POSIX access-control list of
// `original` onto `temporary`.
SaveResult<> preserve_permissions(int original, int temporary);
// The same from the staged file's original, when there is one; the error names `path`.
SaveResult<> stage_replacement(StagedReplacement& staged, const std::filesystem::path& path);

SaveResult<> verify_target_unchanged(const TargetSnapshot& snapshot,
                                     const std::filesystem::path& path);
// Forces the file's bytes to stable storage; any failure fails the save, since the save could
// otherwise report success for bytes the disk never took.
SaveResult<> flush_file(int fd, const std::filesystem::path& path,
                        pelto::files::Env& env = pelto::files::Env::real());
// Forces the folder's entries to stable storage. A file system that cannot flush a folder at
// all is logged and passes; any other failure fails.
SaveResult<> sync_directory(const std::filesystem::path& dir,
                            pelto::files::Env& env = pelto::files::Env::real());

// Moves the staged file into place: over the unchanged original, or to a new name that no
// file has taken meanwhile.
SaveResult<> replace_target(StagedReplacement& staged, const std::filesystem::path& path,
                            pelto::files::Env& env = pelto::files::Env::real());

// Test hook: runs just before the staged file replaces the target.
extern std::function<void(const std::filesystem::path& target)> g_before_replace_for_tests;

// The start of every save to `path`: the path a symbolic link resolves to, and a temporary file
// beside it that already carries an existing original's owner, mode and access-control list.
struct DocumentSave {
  std::filesystem::path path;
  StagedReplacement staged;
};
SaveResult<DocumentSave> begin_document_save(const std::filesystem::path& path);

// Copies `source` from its current position to its end onto `destination`; 0 or the errno.
int copy_file_contents(int source, int destination);

// The whole save of `bytes` to `path` (a symbolic link is written through).
SaveResult<> save_document(const std::filesystem::path& path, std::string_view bytes,
                           pelto::files::Env& env = pelto::files::Env::real());

}  // namespace pelto::app
