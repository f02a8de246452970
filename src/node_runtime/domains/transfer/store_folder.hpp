#pragma once
// A folder of the chunk store held open by descriptor. Staged files are created, placed and
// removed by name inside it, and a folder below a root is reached without following a link
// on any component, so a folder swapped for a link between a check and a write cannot lead
// the write elsewhere. Every call here is blocking.

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/files/files.hpp"

namespace pelto::node_runtime::transfer {

class Folder {
 public:
  Folder() = default;

  // Opens the folder `path` itself, following its components as written: a root the caller
  // trusts (a folder the user allowed, the application's data folder).
  static files::Result<Folder> open(const std::filesystem::path& path);

  int fd() const { return fd_ ? fd_->get() : -1; }
  explicit operator bool() const { return fd_ != nullptr; }
  // Where it was opened, for messages.
  const std::filesystem::path& path() const { return path_; }

  // The folder `relative` below this one: openat2 with RESOLVE_BENEATH and
  // RESOLVE_NO_SYMLINKS, else one openat with O_NOFOLLOW per component. An absolute path or
  // ".." is refused (EXDEV); "" and "." are this folder. With `create`, missing folders are
  // made one component at a time (0777 less the umask), each in the folder opened before it.
  files::Result<Folder> subdir(const std::filesystem::path& relative, bool create = false) const;

  // The entry's own status (a link is reported as the link); errno in the error.
  files::Result<struct stat> stat_entry(const std::filesystem::path& name) const;

  // Flushes the folder itself, so an entry created or renamed in it survives a crash.
  files::Result<void> sync(files::Env& env = files::Env::real()) const;

 private:
  Folder(std::shared_ptr<const files::UniqueFd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  std::shared_ptr<const files::UniqueFd> fd_;
  std::filesystem::path path_;
};

// `path` with its leading components `base` removed (path_within must hold); empty for `base`.
std::filesystem::path relative_within(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

}  // namespace pelto::node_runtime::transfer
