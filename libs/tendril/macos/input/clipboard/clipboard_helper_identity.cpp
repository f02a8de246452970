#include "tendril/macos/input/clipboard/clipboard_helper_identity.hpp"

#include <acl/libacl.h>
#include <dlfcn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace tendril::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModeRule =
    "Helper must be an owner-matched, executable, single-link regular file with no "
    "group/world writes";

std::string system_text(int err) { return std::strerror(err); }

// The status of the path itself, a final link not followed.
std::expected<struct stat, int> link_status(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::optional<AdapterError> vet_directory(const std::string& path, HelperDirectory& out) {
  auto st = link_status(path);
  if (!st)
    return helper_invalid_error("Could not verify helper directory " + path + ": " +
                                system_text(st.error()));
  const uid_t me = ::geteuid();
  const bool writable_by_others = (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
  bool trusted = S_ISDIR(st->st_mode) && (st->st_uid == 0 || st->st_uid == me) &&
                 (!writable_by_others || (st->st_mode & S_ISVTX) != 0);
  if (trusted) {
    auto acl = path_acl_allows_other_writers(path);
    if (!acl) return helper_invalid_error("Could not verify helper directory ACL: " + acl.error());
    trusted = !*acl;
  }
  if (!trusted)
    return helper_invalid_error(
        "Helper path crosses a directory writable by an untrusted principal: " + path);
  out = HelperDirectory{path, st->st_dev, st->st_ino, st->st_uid, st->st_mode};
  return std::nullopt;
}

}  // namespace

AdapterError helper_invalid_error(std::string_view cause, std::string_view kind) {
  return not_delivered(with_details(
      with_error_cause(adapter_error(ErrorCode::ActionNotSupported,
                                     "The packaged macOS clipboard helper is missing or invalid"),
                       cause),
      nlohmann::json{{"kind", kind}, {"helper", kClipboardHelperName}}));
}

std::expected<bool, std::string> path_acl_allows_other_writers(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected("path contains NUL");
  const std::string p(path);
  acl_t acl = ::acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    const int err = errno;
    // A file system without access lists holds no entry that could let anyone in.
    if (err == ENOTSUP || ((err == ENOENT || err == ENODATA) && ::access(p.c_str(), F_OK) == 0))
      return false;
    return std::unexpected(system_text(err));
  }
  const uid_t me = ::geteuid();
  bool others = false;
  std::optional<std::string> failure;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = ::acl_get_entry(acl, which, &entry);
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINVAL) failure = system_text(errno);
      break;
    }
    if (got != 1) {
      failure = "acl_get_entry returned an invalid status";
      break;
    }
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) {
      failure = system_text(errno);
      break;
    }
    // The owner, owning group and others are the mode's bits, checked on their own.
    if ((tag != ACL_USER && tag != ACL_GROUP) || ::acl_get_perm(perms, ACL_WRITE) != 1) continue;
    if (tag == ACL_USER) {
      auto* uid = static_cast<uid_t*>(::acl_get_qualifier(entry));
      const bool mine = uid && *uid == me;
      if (uid) ::acl_free(uid);
      if (mine) continue;
    }
    others = true;
    break;
  }
  ::acl_free(acl);
  if (failure) return std::unexpected(*failure);
  return others;
}

AdapterResult<HelperIdentity> verify_helper_executable(const fs::path& path) {
  if (path.filename() != kClipboardHelperName)
    return std::unexpected(helper_invalid_error("Helper path has the wrong packaged basename"));
  const std::string given = path.string();
  auto own = link_status(given);
  if (!own) {
    return std::unexpected(helper_invalid_error(
        given + ": " + system_text(own.error()),
        own.error() == ENOENT ? "clipboard_helper_not_found" : "clipboard_helper_invalid"));
  }
  if (!S_ISREG(own->st_mode))
    return std::unexpected(helper_invalid_error("Helper must be a regular file, not a symlink"));
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) return std::unexpected(helper_invalid_error(given + ": " + system_text(errno)));
  const std::string canonical = resolved;
  std::free(resolved);
  auto st = link_status(canonical);
  if (!st) return std::unexpected(helper_invalid_error(given + ": " + system_text(st.error())));
  const bool executable = (st->st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  const bool writable_by_others = (st->st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISREG(st->st_mode) || !executable || writable_by_others || st->st_uid != ::geteuid() ||
      st->st_nlink != 1)
    return std::unexpected(helper_invalid_error(kModeRule));
  auto acl = path_acl_allows_other_writers(canonical);
  if (!acl)
    return std::unexpected(helper_invalid_error("Could not verify helper ACL: " + acl.error()));
  if (*acl)
    return std::unexpected(
        helper_invalid_error("Helper ACL permits another principal to modify it"));

  HelperIdentity id{canonical, st->st_dev, st->st_ino, st->st_nlink, st->st_uid, st->st_mode, {}};
  fs::path dir = fs::path(canonical).parent_path();
  if (dir.empty() || dir == canonical)
    return std::unexpected(helper_invalid_error("Helper has no parent directory"));
  for (;;) {
    HelperDirectory ancestor;
    if (auto bad = vet_directory(dir.string(), ancestor)) return std::unexpected(std::move(*bad));
    id.ancestors.push_back(std::move(ancestor));
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return id;
}

std::optional<fs::path> own_image_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_image_path), &info) == 0 || !info.dli_fname ||
      !*info.dli_fname)
    return std::nullopt;
  std::error_code ec;
  fs::path file = fs::weakly_canonical(info.dli_fname, ec);
  return ec ? fs::path(info.dli_fname) : file;
}

AdapterResult<HelperIdentity> locate_clipboard_helper(const char* explicit_path,
                                                      const std::optional<fs::path>& executable,
                                                      const std::optional<fs::path>& image) {
  if (explicit_path) {
    const std::string_view given = explicit_path;
    if (given.empty() || given.front() != '/')
      return std::unexpected(helper_invalid_error("Explicit helper path must be absolute"));
    return verify_helper_executable(fs::path(given));
  }
  std::vector<fs::path> candidates;
  for (const auto& source : {executable, image}) {
    if (!source || !source->has_parent_path()) continue;
    fs::path candidate = source->parent_path() / kClipboardHelperName;
    if (candidates.empty() || candidates.front() != candidate)
      candidates.push_back(std::move(candidate));
  }
  for (const auto& candidate : candidates) {
    auto id = verify_helper_executable(candidate);
    if (id) return id;
    const auto& details = id.error().details;
    if (!details || details->value("kind", "") != "clipboard_helper_not_found") return id;
  }
  return std::unexpected(helper_invalid_error("No colocated packaged helper was found"));
}

AdapterResult<HelperIdentity> locate_clipboard_helper() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return locate_clipboard_helper(std::getenv(std::string(kClipboardHelperPathVariable).c_str()),
                                 ec ? std::nullopt : std::optional<fs::path>(exe),
                                 own_image_path());
}

}  // namespace tendril::macos
