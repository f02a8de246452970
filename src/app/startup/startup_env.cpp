#include "app/startup/startup_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/documents/documents.hpp"
#include "common/encoding/ascii.hpp"
#include "common/files/dir.hpp"
#include "common/log/log.hpp"

namespace pelto::app {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

using pelto::encoding::trim_ascii_space;

}  // namespace

std::string extended_no_proxy(const std::optional<std::string>& upper,
                              const std::optional<std::string>& lower) {
  std::string existing = upper ? *upper : lower.value_or("");
  if (trim_ascii_space(existing).empty()) return std::string(kDefaultNoProxy);
  return existing + "," + std::string(kDefaultNoProxy);
}

framework::Result<> apply_no_proxy_extension() {
  auto value = extended_no_proxy(env("NO_PROXY"), env("no_proxy"));
  if (::setenv("NO_PROXY", value.c_str(), 1) != 0) {
    return std::unexpected(std::string("failed to set NO_PROXY: ") + std::strerror(errno));
  }
  return {};
}

framework::Result<> prepare_tendril_home(const std::filesystem::path& data_dir) {
  if (std::getenv("TENDRIL_HOME")) return {};
  auto log = pelto::log::get("app::startup");
  auto root = data_dir / "tendril";
  // Opened beneath the data folder without following a link, and only when it is this user's:
  // a "tendril" planted as a link, or another user's folder, never has its snapshots deleted.
  auto folder = pelto::files::open_private_folder(data_dir, "tendril");
  if (!folder) {
    log->warn("[cu/tendril] could not create state root {}: {}", root.string(),
              folder.error().reason());
    return {};
  }
  // Deleted through the verified folder's descriptor, so nothing outside it is reached.
  if (auto cleared = pelto::files::remove_tree_beneath(*folder, "snapshots");
      !cleared && cleared.error().code != ENOENT) {
    log->warn("[cu/tendril] could not clear {}: {}", (root / "snapshots").string(),
              cleared.error().reason());
  }
  (void)::unlinkat(folder->fd(), "latest_snapshot_id", 0);
  // The automation library refuses links on the way to its private files, so it is handed the
  // data folder resolved, which the user may reach through a link; the root itself is the
  // folder just verified, never resolved.
  std::error_code ec;
  if (auto resolved = std::filesystem::canonical(data_dir, ec); !ec) root = resolved / "tendril";
  if (::setenv("TENDRIL_HOME", root.c_str(), 1) != 0) {
    return std::unexpected(std::string("failed to set TENDRIL_HOME: ") + std::strerror(errno));
  }
  return {};
}

std::optional<std::string> resolve_document_argument(std::string_view argument,
                                                     const std::optional<std::string>& cwd) {
  if (argument.starts_with('/')) return std::string(argument);
  if (!cwd) return std::nullopt;
  std::filesystem::path joined = std::filesystem::path(*cwd) / std::filesystem::path(argument);
  if (!joined.native().starts_with('/')) return std::nullopt;
  bool has_parent = false;
  for (const auto& part : joined) {
    if (part == "..") has_parent = true;
  }
  if (!has_parent) return joined.string();
  std::error_code ec;
  auto resolved = std::filesystem::canonical(joined, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

std::optional<std::string> document_from_arguments(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& cwd) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.starts_with('-')) continue;
    if (!is_office_document(a)) continue;
    return resolve_document_argument(a, cwd);
  }
  return std::nullopt;
}

std::optional<std::string> current_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace pelto::app
