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
#include "node_runtime/domains/filesystem/source_resolver.hpp"
#include "node_runtime/domains/filesystem/trash.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "node_runtime/policy/fs_text.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

NodeError copy_failed(const fs::path& from, const fs::path& to, const std::string& error) {
  return NodeError::io("Copy failed (from='" + path_text(from) + "' to='" + path_text(to) +
                       "'): " + error);
}

using pelto::files::Dir;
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

// The names in a folder, read before any of them is copied or removed.
NodeResult<std::vector<std::string>> entry_names(const Dir& dir) {
  std::vector<std::string> names;
  auto listed = dir.for_each_entry([&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  if (!listed) return std::unexpected(file_error(listed.error()));
  return names;
}

NodeResult<> copy_link(const Located& source, const Located& destination, Env& env) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n =
      ::readlinkat(source.parent.fd(), source.name.c_str(), target.data(), target.size());
  if (n < 0) {
    return std::unexpected(copy_failed(source.path, destination.path, errno_code(errno).message()));
  }
  target.resize(static_cast<std::size_t>(n));
  const fs::path temp = pelto::files::temp_path_beside(destination.name);
  if (env.symlinkat(target, destination.parent.fd(), temp) != 0) {
    return std::unexpected(copy_failed(source.path, destination.path, errno_code(errno).message()));
  }
  if (env.renameat(destination.parent.fd(), temp, destination.parent.fd(), destination.name) != 0) {
    const int err = errno;
    env.unlinkat(destination.parent.fd(), temp, 0);
    return std::unexpected(copy_failed(source.path, destination.path, errno_code(err).message()));
  }
  return {};
}

NodeResult<> copy_entry(const Located& source, const Located& destination, Env& env) {
  auto st = source.parent.stat_entry(source.name);
  if (!st) return std::unexpected(file_error(st.error()));
  if (S_ISDIR(st->st_mode)) {
    auto from = source.parent.subdir(source.name);
    if (!from) return std::unexpected(file_error(from.error()));
    auto to = destination.parent.subdir(destination.name, /*create=*/true, env);
    if (!to) return std::unexpected(file_error(to.error()));
    return copy_dir_recursive(*from, *to, env);
  }
  if (S_ISLNK(st->st_mode)) return copy_link(source, destination, env);
  auto copied = clone_or_copy(source, destination, env);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

// Removes the entry and, for a folder, everything in it, each through its folder's
// descriptor so nothing outside the folder can be reached by a swapped link.
NodeResult<> remove_tree(const Dir& parent, const fs::path& name, Env& env) {
  if (auto removed = pelto::files::remove_tree_beneath(parent, name, env); !removed)
    return std::unexpected(file_error(removed.error()));
  return {};
}

// A cross-volume move: copy everything, and remove the source only once the copy is whole.
CommandResult move_across_volumes(const Located& from, const Located& to) {
  auto st = from.parent.stat_entry(from.name);
  if (!st) return std::unexpected(file_error(st.error()));
  if (S_ISDIR(st->st_mode) && path_starts_with(to.path, from.path)) {
    return std::unexpected(NodeError::validation_failed("Cannot move '" + path_text(from.path) +
                                                        "' into its own subfolder '" +
                                                        path_text(to.path) + "'"));
  }
  if (auto copied = copy_entry(from, to, Env::real()); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto removed = remove_tree(from.parent, from.name, Env::real()); !removed) {
    return std::unexpected(removed.error());
  }
  return {};
}

// The destination's folder beneath its root, made when missing, with the move's message.
NodeResult<Located> destination_of(const fs::path& to, const PathList& roots) {
  auto located = locate(to, roots, Admit::Write, /*create_parents=*/true);
  if (!located) {
    return std::unexpected(NodeError::io("Failed to create destination directory '" +
                                         path_text(to.parent_path()) +
                                         "': " + located.error().message()));
  }
  return located;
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

NodeResult<std::uint64_t> clone_or_copy(const Located& source, const Located& destination,
                                        Env& env) {
  const auto fail = [&](int err) {
    return std::unexpected(copy_failed(source.path, destination.path, errno_code(err).message()));
  };
  // Never through a link, never blocking on a FIFO: only a regular file is copied.
  auto in = pelto::files::open_regular_beneath(source.parent, source.name, env);
  if (!in) {
    return std::unexpected(copy_failed(source.path, destination.path,
                                       in.error().code == EINVAL
                                           ? "not a regular file, folder or symbolic link"
                                           : in.error().reason()));
  }
  struct stat st{};
  if (::fstat(in->get(), &st) != 0) return fail(errno);
  // Until it is renamed into place, dropping `temp` removes it.
  auto temp = pelto::files::TempFile::create_in(destination.parent, destination.name, 0600, env,
                                                /*exact_mode=*/false);
  if (!temp) return fail(temp.error().code);
  std::uint64_t copied = 0;
  int err = 0;
  if (!copy_bytes(in->get(), temp->fd(), copied, err, env)) return fail(err);
  if (auto r = temp->set_mode(st.st_mode & 07777); !r) return fail(r.error().code);
  if (auto r = temp->sync(); !r) return fail(r.error().code);
  if (auto r = temp->replace_target(); !r) return fail(r.error().code);
  return copied;
}

NodeResult<> copy_dir_recursive(const Dir& source, const Dir& destination, Env& env) {
  auto names = entry_names(source);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const Located from{source, name, source.path() / name};
    const Located to{destination, name, destination.path() / name};
    if (auto copied = copy_entry(from, to, env); !copied) return copied;
  }
  return {};
}

CommandResult move_blocking(const fs::path& from, const fs::path& to, const PathList& roots) {
  auto resolved = resolve_checked_source(from, roots, SourceCheck::Delete);
  if (!resolved) return std::unexpected(resolved.error());
  auto source = locate(resolved->path, roots, Admit::Write);
  if (!source) return std::unexpected(source.error());
  auto destination = destination_of(to, roots);
  if (!destination) return std::unexpected(destination.error());
  if (Env::real().renameat(source->parent.fd(), source->name, destination->parent.fd(),
                           destination->name) != 0) {
    const int err = errno;
    if (err != EXDEV) {
      return std::unexpected(NodeError::io("Move failed (from='" + path_text(resolved->path) +
                                           "' to='" + path_text(to) +
                                           "'): " + errno_code(err).message()));
    }
    if (auto moved = move_across_volumes(*source, *destination); !moved) return moved;
  }
  nlohmann::json out;
  out["moved"] = true;
  out["from"] = path_text(resolved->path);
  out["to"] = path_text(to);
  if (resolved->note) out["resolvedFromNote"] = *resolved->note;
  return out;
}

CommandResult copy_blocking(const fs::path& from, const fs::path& to, const PathList& roots,
                            const PathList& destination_roots) {
  auto resolved = resolve_checked_source(from, roots, SourceCheck::Read);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& source_path = resolved->path;
  auto source = locate(source_path, roots, Admit::Read);
  if (!source) return std::unexpected(source.error());
  auto st = source->parent.stat_entry(source->name);
  if (!st) return std::unexpected(file_error(st.error()));
  if (S_ISDIR(st->st_mode)) {
    // Copying a folder into itself would keep finding the copy it is making.
    if (path_starts_with(to, source_path)) {
      return std::unexpected(NodeError::validation_failed("Cannot copy '" + path_text(source_path) +
                                                          "' into its own subfolder '" +
                                                          path_text(to) + "'"));
    }
    auto from_dir =
        source->name.empty() ? Dir(source->parent) : source->parent.subdir(source->name);
    if (!from_dir) return std::unexpected(file_error(from_dir.error()));
    auto to_dir = open_dir_beneath(to, destination_roots, Admit::Write, /*create=*/true);
    if (!to_dir) return std::unexpected(to_dir.error());
    if (auto copied = copy_dir_recursive(*from_dir, *to_dir); !copied) {
      return std::unexpected(copied.error());
    }
  } else {
    auto destination = locate(to, destination_roots, Admit::Write, /*create_parents=*/true);
    if (!destination) return std::unexpected(destination.error());
    if (auto copied = clone_or_copy(*source, *destination); !copied) {
      return std::unexpected(copied.error());
    }
  }
  nlohmann::json out;
  out["copied"] = true;
  out["from"] = path_text(source_path);
  out["to"] = path_text(to);
  if (resolved->note) out["resolvedFromNote"] = *resolved->note;
  return out;
}

CommandResult trash_paths(const fs::path& path, const PathList& roots) {
  auto resolved = resolve_checked_source(path, roots, SourceCheck::Delete);
  if (!resolved) return std::unexpected(resolved.error());
  auto located = locate(resolved->path, roots, Admit::Write);
  if (!located) return std::unexpected(located.error());
  auto trashed = move_to_trash(*located);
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

CommandResult mkdir_blocking(const fs::path& path, const PathList& roots, bool recursive) {
  if (recursive) {
    auto made = open_dir_beneath(path, roots, Admit::Write, /*create=*/true);
    if (!made) return std::unexpected(made.error());
  } else {
    auto located = locate(path, roots, Admit::Write);
    if (!located) return std::unexpected(located.error());
    if (located->name.empty()) return std::unexpected(NodeError::io(errno_code(EEXIST)));
    if (Env::real().mkdirat(located->parent.fd(), located->name, 0777) != 0) {
      return std::unexpected(NodeError::io(errno_code(errno)));
    }
  }
  nlohmann::json out;
  out["created"] = true;
  out["path"] = path_text(path);
  return out;
}

namespace {

constexpr PathAccess kDeleteAccess{fs_write_roots, check_delete_allowed};

using TwoPathWork = CommandResult (*)(const fs::path& from, const fs::path& to,
                                      const PathList& roots, const PathList& destination_roots);

// fs.move and fs.copy: the destination needs write access; `Work` runs with the roots of
// the source's access.
template <const PathAccess& SourceAccess, TwoPathWork Work>
pelto::async::Task<CommandResult> run_on_checked_paths(std::shared_ptr<FsPolicyState> policy,
                                                       TwoPathParams params, Invocation) {
  PathListPtr roots = SourceAccess.roots(*policy);
  PathListPtr destination_roots = kWriteAccess.roots(*policy);
  // The checks resolve both paths on disk, so they run on the pool with the work.
  auto task =
      run_fs_blocking([params = std::move(params), roots, destination_roots]() -> CommandResult {
        auto source = SourceAccess.check(params.from, *roots);
        if (!source) return std::unexpected(source.error());
        auto destination = kWriteAccess.check(params.to, *destination_roots);
        if (!destination) return std::unexpected(destination.error());
        return Work(*source, *destination, *roots, *destination_roots);
      });
  co_return co_await std::move(task);
}

CommandResult trash_work(const fs::path& path, const PathList& roots, PathParams) {
  return trash_paths(path, roots);
}

CommandResult mkdir_work(const fs::path& path, const PathList& roots, MkdirParams params) {
  return mkdir_blocking(path, roots, params.recursive);
}

// A move's destination lies beneath the same write roots as its source.
CommandResult move_work(const fs::path& from, const fs::path& to, const PathList& roots,
                        const PathList&) {
  return move_blocking(from, to, roots);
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

FsOperation<TwoPathParams>& fs_move = run_on_checked_paths<kDeleteAccess, move_work>;
FsOperation<TwoPathParams>& fs_copy = run_on_checked_paths<kReadAccess, copy_blocking>;
FsOperation<PathParams>& fs_delete = run_on_checked_path<PathParams, kDeleteAccess, trash_work>;
FsOperation<MkdirParams>& fs_mkdir = run_on_checked_path<MkdirParams, kWriteAccess, mkdir_work>;

}  // namespace pelto::node_runtime::filesystem
