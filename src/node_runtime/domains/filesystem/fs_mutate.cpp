#include "node_runtime/domains/filesystem/fs_mutate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "common/async/task.hpp"
#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/fs_text.hpp"
#include "node_runtime/domains/filesystem/source_resolver.hpp"
#include "node_runtime/domains/filesystem/trash.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

NodeError copy_failed(const fs::path& from, const fs::path& to, const std::string& error) {
  return NodeError::io("Copy failed (from='" + path_text(from) + "' to='" + path_text(to) +
                       "'): " + error);
}

using pelto::files::Env;

// Streams the bytes of one open file into another; a copy-on-write clone first.
bool copy_bytes(int in, int out, std::uint64_t& copied, int& err, Env& env) {
  if (::ioctl(out, FICLONE, in) == 0) {
    struct stat st{};
    copied = ::fstat(out, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }
  std::string buf(kCopyChunk, '\0');
  copied = 0;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return true;
    if (const int e = pelto::files::write_fully(
            out, std::string_view(buf.data(), static_cast<std::size_t>(n)), env);
        e != 0) {
      err = e;
      return false;
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

NodeResult<> copy_link(const fs::path& source, const fs::path& destination, Env& env) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(copy_failed(source, destination, errno_code(errno).message()));
  target.resize(static_cast<std::size_t>(n));
  const fs::path temp = pelto::files::temp_path_beside(destination);
  if (env.symlink(target, temp) != 0) {
    return std::unexpected(copy_failed(source, destination, errno_code(errno).message()));
  }
  if (env.rename(temp, destination) != 0) {
    const int err = errno;
    env.unlink(temp);
    return std::unexpected(copy_failed(source, destination, errno_code(err).message()));
  }
  return {};
}

NodeResult<> copy_entry(const fs::path& source, const fs::path& destination, Env& env) {
  struct stat st{};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(NodeError::io(errno_code(errno)));
  if (S_ISDIR(st.st_mode)) return copy_dir_recursive(source, destination, env);
  if (S_ISLNK(st.st_mode)) return copy_link(source, destination, env);
  auto copied = clone_or_copy(source, destination, env);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

// A cross-volume move: copy everything, and remove the source only once the copy is whole.
CommandResult move_across_volumes(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(NodeError::io(errno_code(errno)));
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    if (path_starts_with(to, from)) {
      return std::unexpected(NodeError::validation_failed(
          "Cannot move '" + path_text(from) + "' into its own subfolder '" + path_text(to) + "'"));
    }
    if (auto copied = copy_dir_recursive(from, to); !copied) return std::unexpected(copied.error());
    fs::remove_all(from, ec);
  } else {
    if (auto copied = clone_or_copy(from, to); !copied) return std::unexpected(copied.error());
    fs::remove(from, ec);
  }
  if (ec) return std::unexpected(NodeError::io(ec));
  return {};
}

}  // namespace

NodeResult<fs::path> check_delete_allowed(std::string_view text, const PathList& roots) {
  auto canonical = check_write_access(text, roots);
  if (!canonical) return canonical;
  const auto home = platform::home_directory();
  if (!home) return std::unexpected(NodeError::internal("Cannot determine home directory"));
  if (path_equals(*canonical, *home))
    return std::unexpected(NodeError::permission_denied("Cannot delete home directory"));
  for (const auto& root : roots) {
    if (path_equals(*canonical, root)) {
      return std::unexpected(NodeError::permission_denied(
          "Cannot delete top-level allowed directory: " + path_text(root)));
    }
  }
  return canonical;
}

NodeResult<std::uint64_t> clone_or_copy(const fs::path& source, const fs::path& destination,
                                        Env& env) {
  if (source.native().find('\0') != std::string::npos ||
      destination.native().find('\0') != std::string::npos) {
    return std::unexpected(copy_failed(source, destination, "path contains a NUL byte"));
  }
  const auto fail = [&](int err) {
    return std::unexpected(copy_failed(source, destination, errno_code(err).message()));
  };
  // O_NOFOLLOW and O_NONBLOCK: a link is never read through, and a FIFO never blocks the copy.
  const pelto::files::UniqueFd in(
      ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in.valid()) return fail(errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        copy_failed(source, destination, "not a regular file, folder or symbolic link"));
  }
  // Until it is renamed into place, dropping `temp` removes it.
  auto temp = pelto::files::TempFile::create(destination, 0600, env, /*exact_mode=*/false);
  if (!temp) return fail(temp.error().code);
  std::uint64_t copied = 0;
  int err = 0;
  if (!copy_bytes(in.get(), temp->fd(), copied, err, env)) return fail(err);
  if (auto r = temp->set_mode(st.st_mode & 07777); !r) return fail(r.error().code);
  if (auto r = temp->sync(); !r) return fail(r.error().code);
  if (auto r = temp->replace_target(); !r) return fail(r.error().code);
  return copied;
}

NodeResult<> copy_dir_recursive(const fs::path& source, const fs::path& destination, Env& env) {
  if (auto made = pelto::files::ensure_dir(destination, env); !made) {
    return std::unexpected(NodeError::io(errno_code(made.error().code)));
  }
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return std::unexpected(NodeError::io(errno_code(errno)));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return std::unexpected(NodeError::io(errno_code(err)));
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    if (auto copied = copy_entry(source / name, destination / name, env); !copied) return copied;
  }
  return {};
}

CommandResult move_blocking(const fs::path& from, const fs::path& to, const PathList& roots) {
  auto resolved = resolve_checked_source(from, roots, SourceCheck::Delete);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& source = resolved->path;
  if (const fs::path parent = to.parent_path(); !parent.empty()) {
    if (auto made = pelto::files::ensure_dir(parent); !made) {
      return std::unexpected(NodeError::io("Failed to create destination directory '" +
                                           path_text(parent) + "': " + made.error().reason()));
    }
  }
  if (Env::real().rename(source, to) != 0) {
    const int err = errno;
    if (err != EXDEV) {
      return std::unexpected(NodeError::io("Move failed (from='" + path_text(source) + "' to='" +
                                           path_text(to) + "'): " + errno_code(err).message()));
    }
    if (auto moved = move_across_volumes(source, to); !moved) return moved;
  }
  nlohmann::json out;
  out["moved"] = true;
  out["from"] = path_text(source);
  out["to"] = path_text(to);
  if (resolved->note) out["resolvedFromNote"] = *resolved->note;
  return out;
}

CommandResult copy_blocking(const fs::path& from, const fs::path& to, const PathList& roots) {
  auto resolved = resolve_checked_source(from, roots, SourceCheck::Read);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& source = resolved->path;
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(NodeError::io(errno_code(errno)));
  if (S_ISDIR(st.st_mode)) {
    // Copying a folder into itself would keep finding the copy it is making.
    if (path_starts_with(to, source)) {
      return std::unexpected(NodeError::validation_failed("Cannot copy '" + path_text(source) +
                                                          "' into its own subfolder '" +
                                                          path_text(to) + "'"));
    }
    if (auto copied = copy_dir_recursive(source, to); !copied)
      return std::unexpected(copied.error());
  } else {
    if (const fs::path parent = to.parent_path(); !parent.empty()) {
      if (auto made = pelto::files::ensure_dir(parent); !made) {
        return std::unexpected(NodeError::io(errno_code(made.error().code)));
      }
    }
    if (auto copied = clone_or_copy(source, to); !copied) return std::unexpected(copied.error());
  }
  nlohmann::json out;
  out["copied"] = true;
  out["from"] = path_text(source);
  out["to"] = path_text(to);
  if (resolved->note) out["resolvedFromNote"] = *resolved->note;
  return out;
}

CommandResult trash_paths(const fs::path& path, const PathList& roots) {
  auto resolved = resolve_checked_source(path, roots, SourceCheck::Delete);
  if (!resolved) return std::unexpected(resolved.error());
  auto trashed = move_to_trash(resolved->path);
  if (!trashed) {
    const std::string shown = path_text(resolved->path);
    pelto::log::get("node_runtime::domains::filesystem")
        ->warn("[filesystem] trash delete failed for '{}': {}", shown, trashed.error());
    return std::unexpected(NodeError::execution_failed(
        "Failed to move '" + shown + "' to the local recycle bin/trash: " + trashed.error()));
  }
  nlohmann::json out;
  out["deleted"] = true;
  out["path"] = path_text(resolved->path);
  if (resolved->note) out["resolvedPathNote"] = *resolved->note;
  return out;
}

CommandResult mkdir_blocking(const fs::path& path, bool recursive) {
  if (recursive) {
    if (auto made = pelto::files::ensure_dir(path); !made) {
      return std::unexpected(NodeError::io(errno_code(made.error().code)));
    }
  } else if (Env::real().mkdir(path, 0777) != 0) {
    return std::unexpected(NodeError::io(errno_code(errno)));
  }
  nlohmann::json out;
  out["created"] = true;
  out["path"] = path_text(path);
  return out;
}

namespace {

constexpr PathAccess kDeleteAccess{fs_write_roots, check_delete_allowed};

using TwoPathWork = CommandResult (*)(const fs::path& from, const fs::path& to,
                                      const PathList& roots);

// fs.move and fs.copy: the destination needs write access; `Work` runs with the roots of
// the source's access.
template <const PathAccess& SourceAccess, TwoPathWork Work>
pelto::async::Task<CommandResult> run_on_checked_paths(std::shared_ptr<FsPolicyState> policy,
                                                       TwoPathParams params, Invocation) {
  PathListPtr roots = SourceAccess.roots(*policy);
  auto source = SourceAccess.check(params.from, *roots);
  if (!source) co_return std::unexpected(source.error());
  auto destination = kWriteAccess.check(params.to, *kWriteAccess.roots(*policy));
  if (!destination) co_return std::unexpected(destination.error());
  auto task = run_fs_blocking([source = std::move(*source), destination = std::move(*destination),
                               roots]() { return Work(source, destination, *roots); });
  co_return co_await std::move(task);
}

CommandResult trash_work(const fs::path& path, const PathList& roots, PathParams) {
  return trash_paths(path, roots);
}

CommandResult mkdir_work(const fs::path& path, const PathList&, MkdirParams params) {
  return mkdir_blocking(path, params.recursive);
}

}  // namespace

NodeResult<TwoPathParams> parse_two_paths(const MethodParams& params) {
  auto from = params.required_text("from");
  if (!from) return std::unexpected(from.error());
  auto to = params.required_text("to");
  if (!to) return std::unexpected(to.error());
  return TwoPathParams{std::move(*from), std::move(*to)};
}

NodeResult<MkdirParams> parse_mkdir(const MethodParams& params) {
  auto path = params.required_text("path");
  if (!path) return std::unexpected(path.error());
  return MkdirParams{std::move(*path), params.flag("recursive", true)};
}

FsOperation<TwoPathParams>& fs_move = run_on_checked_paths<kDeleteAccess, move_blocking>;
FsOperation<TwoPathParams>& fs_copy = run_on_checked_paths<kReadAccess, copy_blocking>;
FsOperation<PathParams>& fs_delete = run_on_checked_path<PathParams, kDeleteAccess, trash_work>;
FsOperation<MkdirParams>& fs_mkdir = run_on_checked_path<MkdirParams, kWriteAccess, mkdir_work>;

}  // namespace pelto::node_runtime::filesystem
