#include "node_runtime/domains/filesystem/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "common/files/files.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::filesystem {

namespace fs = std::filesystem;

namespace {

// Gives up finding a free name after this many collisions.
constexpr int kMaxNameAttempts = 10000;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string percent_encode(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
  if (auto made = pelto::files::ensure_dir(dir); !made) {
    return std::unexpected("cannot create '" + dir.native() + "': " + made.error().reason());
  }
  return {};
}

// The device of the nearest existing ancestor (or of the path itself).
std::optional<dev_t> device_of(fs::path p) {
  struct stat st{};
  while (!p.empty()) {
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return std::nullopt;
}

// The top directory of the mount that holds `item`.
fs::path mount_top(const fs::path& item, dev_t dev) {
  fs::path top = item.parent_path();
  while (top != top.parent_path()) {
    struct stat st{};
    if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != dev) break;
    top = top.parent_path();
  }
  return top;
}

}  // namespace

std::expected<fs::path, std::string> home_trash_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return fs::path(data) / "Trash";
  }
  if (auto home = platform::home_directory()) return *home / ".local/share/Trash";
  return std::unexpected(std::string("Cannot determine home directory"));
}

std::expected<fs::path, std::string> move_to_trash(const policy::Located& item) {
  pelto::files::Env& env = pelto::files::Env::real();
  if (item.name.empty())
    return std::unexpected(std::string("Cannot trash an allowed folder itself"));
  auto entry = item.parent.stat_entry(item.name);
  if (!entry) return std::unexpected(entry.error().reason());
  const struct stat& st = *entry;
  const fs::path absolute = item.path.is_absolute() ? item.path : fs::absolute(item.path);
  auto trash = home_trash_dir();
  if (!trash) return std::unexpected(trash.error());
  fs::path info_path_text = absolute;
  const auto trash_dev = device_of(*trash);
  if (!trash_dev || *trash_dev != st.st_dev) {
    const fs::path top = mount_top(absolute, st.st_dev);
    *trash = top / (".Trash-" + std::to_string(::getuid()));
    info_path_text = absolute.lexically_relative(top);
  }
  for (const char* sub : {"files", "info"}) {
    if (auto made = make_dir(*trash / sub); !made) return std::unexpected(made.error());
  }
  ::chmod(trash->c_str(), 0700);

  const std::string base = absolute.filename().native();
  if (base.empty()) return std::unexpected(std::string("Cannot trash a path without a final name"));
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "_" + std::to_string(attempt);
    const fs::path info = *trash / "info" / (name + ".trashinfo");
    const fs::path dest = *trash / "files" / name;
    // The info file is created exclusively first: it reserves the name.
    auto fd = pelto::files::create_exclusive(info, 0600, env, /*exact_mode=*/false);
    if (!fd) {
      if (fd.error().code == EEXIST) continue;
      return std::unexpected("cannot create '" + info.native() + "': " + fd.error().reason());
    }
    struct stat taken{};
    if (::lstat(dest.c_str(), &taken) == 0) {
      fd->reset();
      ::unlink(info.c_str());
      continue;
    }
    const std::string body = "[Trash Info]\nPath=" + percent_encode(info_path_text.native()) +
                             "\nDeletionDate=" + local_timestamp() + "\n";
    const int write_err = pelto::files::write_fully(fd->get(), body, env);
    const int close_err = env.close(fd->release()) != 0 ? errno : 0;
    if (write_err != 0 || close_err != 0) {
      ::unlink(info.c_str());
      return std::unexpected("cannot write '" + info.native() +
                             "': " + errno_text(write_err != 0 ? write_err : close_err));
    }
    if (env.renameat(item.parent.fd(), item.name, AT_FDCWD, dest) != 0) {
      const int err = errno;
      ::unlink(info.c_str());
      return std::unexpected(errno_text(err));
    }
    return dest;
  }
  return std::unexpected(std::string("no free name in the trash for '") + base + "'");
}

}  // namespace pelto::node_runtime::filesystem
