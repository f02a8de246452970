#include "app/documents/durable_write.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"

namespace pelto::app {

namespace fs = std::filesystem;

std::function<void(const fs::path&)> g_before_replace_for_tests;

namespace {

std::string error_text(int err) { return std::strerror(err); }

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string bytes = pelto::encoding::random_bytes(6);
  std::string out;
  for (unsigned char c : bytes) out += kAlphabet[c % 62];
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

StagedReplacement::~StagedReplacement() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

SaveResult<std::optional<TargetSnapshot>> open_regular_target(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(error_text(errno));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::string("The target must be a regular file"));
  TargetSnapshot snap;
  snap.fd = pelto::files::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!snap.fd.valid()) return std::unexpected(error_text(errno));
  if (::fstat(snap.fd.get(), &snap.meta) != 0) return std::unexpected(error_text(errno));
  return std::optional<TargetSnapshot>(std::move(snap));
}

SaveResult<StagedReplacement> create_temp_beside(const fs::path& target,
                                                 std::optional<TargetSnapshot> original) {
  const fs::path dir = target.parent_path();
  if (dir.empty()) return std::unexpected(std::string("Invalid document save path"));
  for (int attempt = 0; attempt < 65536; ++attempt) {
    const fs::path temp = dir / (".pelto-" + random_suffix() + ".tmp");
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return StagedReplacement(temp, pelto::files::UniqueFd(fd), std::move(original));
    }
    if (errno == EACCES) {
      return std::unexpected(
          framework::AppError(framework::AppErrorKind::AccessDenied, error_text(EACCES)));
    }
    if (errno != EEXIST) return std::unexpected(error_text(errno));
  }
  return std::unexpected(std::string("too many temporary files exist"));
}

SaveResult<> preserve_permissions(int original, int temporary) {
  struct stat from{}, to{};
  if (::fstat(original, &from) != 0 || ::fstat(temporary, &to) != 0) {
    return std::unexpected(error_text(errno));
  }
  if (from.st_uid != to.st_uid || from.st_gid != to.st_gid) {
    if (::fchown(temporary, from.st_uid, from.st_gid) != 0) {
      if (errno != EPERM) return std::unexpected(error_text(errno));
      if (::fchown(temporary, static_cast<uid_t>(-1), from.st_gid) != 0 && errno != EPERM) {
        return std::unexpected(error_text(errno));
      }
    }
  }
  if (::fchmod(temporary, from.st_mode & 07777) != 0) return std::unexpected(error_text(errno));
  acl_t acl = ::acl_get_fd(original);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return std::unexpected(error_text(errno));
  }
  const int rc = ::acl_set_fd(temporary, acl);
  const int err = errno;
  ::acl_free(acl);
  if (rc != 0 && err != ENOTSUP && err != EOPNOTSUPP) return std::unexpected(error_text(err));
  return {};
}

SaveResult<> verify_target_unchanged(const TargetSnapshot& snapshot, const fs::path& path) {
  const auto changed = [&] {
    return std::unexpected("The target changed while writing " + path.string());
  };
  struct stat now{}, own{}, opened{};
  if (::fstat(snapshot.fd.get(), &now) != 0) return changed();
  if (::lstat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return changed();
  pelto::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return changed();
  if (!same_file(opened, snapshot.meta) || !same_file(now, opened)) return changed();
  if (now.st_size != snapshot.meta.st_size || now.st_mtim.tv_sec != snapshot.meta.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != snapshot.meta.st_mtim.tv_nsec) {
    return changed();
  }
  return {};
}

SaveResult<> flush_file(int fd, const fs::path& path, pelto::files::Env& env) {
  const int err = pelto::files::sync_fd(fd, env);
  if (err == 0) return {};
  return std::unexpected("Unable to flush " + path.string() + ": " + error_text(err));
}

SaveResult<> sync_directory(const fs::path& dir, pelto::files::Env& env) {
  auto synced = pelto::files::sync_dir(dir, env);
  if (synced) return {};
  const int err = synced.error().code;
  if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP) {
    pelto::log::get("app::documents")
        ->warn("[document] the file system of {} cannot flush a folder: {}", dir.string(),
               error_text(err));
    return {};
  }
  return std::unexpected("Unable to flush " + dir.string() + ": " + synced.error().reason());
}

SaveResult<> replace_target(StagedReplacement& staged, const fs::path& path,
                            pelto::files::Env& env) {
  if (const auto& original = staged.original()) {
    if (auto r = verify_target_unchanged(*original, path); !r) return r;
    if (auto r = preserve_permissions(original->fd.get(), staged.fd()); !r) {
      return std::unexpected("Unable to preserve permissions for " + path.string() + ": " +
                             r.error().message);
    }
    if (auto r = flush_file(staged.fd(), staged.temp_path(), env); !r) return r;
    if (g_before_replace_for_tests) g_before_replace_for_tests(path);
    if (auto r = verify_target_unchanged(*original, path); !r) return r;
    staged.close();
    staged.close_original();
    if (::rename(staged.temp_path().c_str(), path.c_str()) != 0) {
      return std::unexpected("Unable to replace " + path.string() + ": " + error_text(errno));
    }
  } else {
    // A new document gets the mode any new file gets, not the temporary's private one.
    if (::fchmod(staged.fd(), 0666 & ~pelto::files::process_umask()) != 0) {
      return std::unexpected("Unable to replace " + path.string() + ": " + error_text(errno));
    }
    if (auto r = flush_file(staged.fd(), staged.temp_path(), env); !r) return r;
    staged.close();
    if (g_before_replace_for_tests) g_before_replace_for_tests(path);
    if (::renameat2(AT_FDCWD, staged.temp_path().c_str(), AT_FDCWD, path.c_str(),
                    RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EPERM) {
        // No exclusive rename here: a link never replaces either.
        if (::link(staged.temp_path().c_str(), path.c_str()) == 0) {
          ::unlink(staged.temp_path().c_str());
          staged.committed();
          return sync_directory(path.parent_path(), env);
        }
        err = errno;
      }
      return std::unexpected("Unable to replace " + path.string() + ": " + error_text(err));
    }
  }
  staged.committed();
  return sync_directory(path.parent_path(), env);
}

SaveResult<> stage_replacement(StagedReplacement& staged, const fs::path& path) {
  if (!staged.original()) return {};
  if (auto r = preserve_permissions(staged.original()->fd.get(), staged.fd()); !r) {
    return std::unexpected("Unable to preserve permissions for " + path.string() + ": " +
                           r.error().message);
  }
  return {};
}

SaveResult<DocumentSave> begin_document_save(const fs::path& requested) {
  fs::path path = requested;
  struct stat st{};
  if (::lstat(requested.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buffer[PATH_MAX];
    if (::realpath(requested.c_str(), buffer) == nullptr) {
      return std::unexpected("Unable to resolve " + requested.string() + ": " + error_text(errno));
    }
    path = buffer;
  }
  auto original = open_regular_target(path);
  if (!original)
    return std::unexpected("Unable to inspect " + path.string() + ": " + original.error().message);
  auto staged = create_temp_beside(path, std::move(*original));
  if (!staged)
    return std::unexpected("Unable to stage " + path.string() + ": " + staged.error().message);
  if (auto r = stage_replacement(*staged, path); !r) return std::unexpected(r.error());
  return DocumentSave{std::move(path), std::move(*staged)};
}

int copy_file_contents(int source, int destination) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = pelto::files::write_fully(destination, std::string_view(buffer, n));
        err != 0) {
      return err;
    }
  }
}

SaveResult<> save_document(const fs::path& requested, std::string_view bytes,
                           pelto::files::Env& env) {
  auto save = begin_document_save(requested);
  if (!save) return std::unexpected(save.error());
  if (const int err = pelto::files::write_fully(save->staged.fd(), bytes); err != 0) {
    return std::unexpected("Unable to write " + save->path.string() + ": " + error_text(err));
  }
  return replace_target(save->staged, save->path, env);
}

}  // namespace pelto::app
