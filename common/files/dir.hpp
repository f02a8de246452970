#pragma once
// Opening paths that come from outside beneath the folder that admits them. The folder is
// held open by descriptor and every name is looked up from it, never through a symbolic
// link on any component and never above it, so a folder renamed or swapped for a link
// between a check and an open cannot lead the open elsewhere. Files written this way open
// without blocking and only when they are regular files.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/files/files.hpp"

namespace pelto::files {

// A folder held open.
class Dir {
 public:
  // The working directory, by name (AT_FDCWD): what path-based callers look names up in.
  Dir() = default;

  // Opens the folder `path` itself, following its own components as written: it is the
  // root the caller trusts (a folder the user allowed, the application's data folder).
  static Result<Dir> open(const std::filesystem::path& path, Env& env = Env::real());

  int fd() const;
  // Where it was opened, for messages.
  const std::filesystem::path& path() const { return path_; }
  // The descriptor, shared by everything that looks names up in this folder.
  const std::shared_ptr<const UniqueFd>& handle() const { return fd_; }

  // Opens `relative` below this folder without following a link on any component (the last
  // one included) and without resolving above the folder: openat2 with RESOLVE_BENEATH and
  // RESOLVE_NO_SYMLINKS, else one openat with O_NOFOLLOW per component. An absolute path or
  // ".." is refused (EXDEV); "" and "." are the folder itself. O_CLOEXEC and O_NOFOLLOW
  // are added to `flags`. A link on the way fails with ELOOP.
  Result<UniqueFd> open_beneath(const std::filesystem::path& relative, int flags, mode_t mode = 0,
                                Env& env = Env::real()) const;

  // The folder `relative` below this one, looked up the same way. With `create`, missing
  // folders are made one component at a time (0777 less the umask), each in the folder
  // opened just before it.
  Result<Dir> subdir(const std::filesystem::path& relative, bool create = false,
                     Env& env = Env::real()) const;

  // The private folder `name` (one component) of this one, made with mode 0700 when missing,
  // looked up without following a link: one that another user owns is refused, and a looser
  // mode is set to 0700 through the folder's own descriptor.
  Result<Dir> private_subdir(const std::filesystem::path& name, Env& env = Env::real()) const;

  // The entry's own status (a link is reported as the link); errno in the error.
  Result<struct stat> stat_entry(const std::filesystem::path& name) const;

  // Calls `visit` with each entry's name and type (a dirent d_type, DT_UNKNOWN where the
  // file system does not say), "." and ".." left out, in the order the folder gives them,
  // until `visit` returns false.
  Result<void> for_each_entry(
      const std::function<bool(std::string_view name, unsigned char type)>& visit) const;

  // Flushes the folder itself, so an entry created or renamed in it survives a crash.
  Result<void> sync(Env& env = Env::real()) const;

 private:
  Dir(std::shared_ptr<const UniqueFd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  std::shared_ptr<const UniqueFd> fd_;  // null: the working directory
  std::filesystem::path path_;
};

// The private folder `name` of the data folder `data_dir` (made with its parents when
// missing, as the root the caller trusts), opened as Dir::private_subdir does.
Result<Dir> open_private_folder(const std::filesystem::path& data_dir,
                                const std::filesystem::path& name, Env& env = Env::real());

// Removes the entry `name` of `dir` and, for a folder, everything in it, each entry through
// the descriptor of the folder that holds it: a link is removed itself, never followed.
// ENOENT when there is no such entry.
Result<void> remove_tree_beneath(const Dir& dir, const std::filesystem::path& name,
                                 Env& env = Env::real());

// Opens `relative` below `dir` to read a regular file: no link on any component, O_NONBLOCK
// so a FIFO never blocks the open, and anything but a regular file refused (EINVAL).
Result<UniqueFd> open_regular_beneath(const Dir& dir, const std::filesystem::path& relative,
                                      Env& env = Env::real());

// Opens the entry `name` of `dir` for writing with `flags` (O_WRONLY or O_RDWR, and
// O_APPEND, O_CREAT, O_EXCL as the caller needs), the way every writer of outside paths
// must: O_NOFOLLOW, O_NONBLOCK (a FIFO or a device never blocks the open), and only a
// regular file is kept (EINVAL otherwise). `in_place` (an append or any write into the
// existing file) also refuses a file with more than one link (EMLINK): writing it would
// change the file its other names show, which may lie anywhere.
Result<UniqueFd> open_for_write(const Dir& dir, const std::filesystem::path& name, int flags,
                                mode_t mode, bool in_place, Env& env = Env::real());

// `path` with its leading components `base` removed, compared as path_within does; empty when
// `path` is `base` itself. Only meaningful when path_within(path, base).
std::filesystem::path relative_within(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// Reads a whole regular file below `dir` (see open_regular_beneath), refusing one larger
// than `max_bytes` (EFBIG).
Result<std::string> read_bounded_beneath(const Dir& dir, const std::filesystem::path& relative,
                                         std::size_t max_bytes, Env& env = Env::real());

namespace detail {
// read_bounded of an open file; `path` is what messages show.
Result<std::string> read_bounded_fd(int fd, const std::filesystem::path& path,
                                    std::size_t max_bytes, Env& env = Env::real());
// The openat walk that stands in for openat2 where the system lacks it; exposed so tests
// run both.
int open_beneath_walk(int dir, const std::filesystem::path& relative, int flags, mode_t mode);
// Creates `name` in `dir` as create_exclusive does; `shown` is what messages show.
Result<UniqueFd> create_exclusive_at(int dir, const std::filesystem::path& name,
                                     const std::filesystem::path& shown, mode_t mode, Env& env,
                                     bool exact_mode);
// Keeps an open file for writing only when it is a regular file, and, `in_place`, one with a
// single link.
Result<UniqueFd> checked_write_fd(UniqueFd fd, const std::filesystem::path& shown, bool in_place);
}  // namespace detail

}  // namespace pelto::files
