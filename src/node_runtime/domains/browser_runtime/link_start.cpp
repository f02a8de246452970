#include "node_runtime/domains/browser_runtime/link_start.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"

namespace pelto::node_runtime::browser_runtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger() { return pelto::log::get("browser_runtime"); }

struct BrowserDir {
  std::string_view name;
  std::string_view dir;  // below the home directory
};
// The macOS table, then the same browsers' Linux folders, so a user's own browser here finds
// the host too.
constexpr BrowserDir kBrowsers[] = {
    {"Chrome", "Library/Application Support/Google/Chrome"},
    {"Chrome Beta", "Library/Application Support/Google/Chrome Beta"},
    {"Chrome Dev", "Library/Application Support/Google/Chrome Dev"},
    {"Chrome Canary", "Library/Application Support/Google/Chrome Canary"},
    {"Chromium", "Library/Application Support/Chromium"},
    {"Edge", "Library/Application Support/Microsoft Edge"},
    {"Brave", "Library/Application Support/BraveSoftware/Brave-Browser"},
    {"Chrome", ".config/google-chrome"},
    {"Chrome Beta", ".config/google-chrome-beta"},
    {"Chrome Dev", ".config/google-chrome-unstable"},
    {"Chromium", ".config/chromium"},
    {"Edge", ".config/microsoft-edge"},
    {"Brave", ".config/BraveSoftware/Brave-Browser"},
};

std::mutex unpacked_mu;
std::optional<fs::path> unpacked_dir;

void set_unpacked_extension_dir(const fs::path& dir) {
  std::lock_guard lock(unpacked_mu);
  if (!unpacked_dir) unpacked_dir = dir;
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The "version" of a manifest's text.
std::optional<std::string> manifest_version(const std::string& text) {
  json manifest = json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::string error_text(const std::error_code& ec, const fs::path& path) {
  return ec.message() + ": " + path.string();
}

// Earlier copies that never reached their rename, each removed through the data folder's
// descriptor.
void remove_stale_copies(const pelto::files::Dir& data) {
  const std::string prefix = std::string(kExtensionFolder) + ".copy-";
  std::vector<std::string> stale;
  (void)data.for_each_entry([&](std::string_view name, unsigned char) {
    if (name.starts_with(prefix)) stale.emplace_back(name);
    return true;
  });
  for (const auto& name : stale) (void)pelto::files::remove_tree_beneath(data, name);
}

// At most this much of the unpacked copy's manifest and brand is read to compare them.
constexpr std::size_t kMaxCompared = 1 << 20;

// Whether the unpacked copy in `data` is this user's private folder holding `version` and the
// resources' brand. A link, or a folder left looser by an older copy, is never taken as one.
std::expected<bool, std::string> unpacked_copy_is_current(const pelto::files::Dir& data,
                                                          const std::string& version,
                                                          const std::optional<std::string>& brand) {
  auto st = data.stat_entry(kExtensionFolder);
  if (!st) {
    if (st.error().code == ENOENT) return false;
    return std::unexpected(st.error().message);
  }
  if (!S_ISDIR(st->st_mode)) return false;
  if (st->st_uid != ::geteuid()) {
    return std::unexpected((data.path() / kExtensionFolder).string() + " is owned by another user");
  }
  if ((st->st_mode & 07777) != pelto::files::kPrivateDirMode) return false;
  auto folder = data.subdir(kExtensionFolder);
  if (!folder) return false;
  auto manifest = pelto::files::read_bounded_beneath(*folder, "manifest.json", kMaxCompared);
  auto copied_brand = pelto::files::read_bounded_beneath(*folder, "brand.json", kMaxCompared);
  return manifest && manifest_version(*manifest) == version &&
         (copied_brand ? std::optional<std::string>(*copied_brand) : std::nullopt) == brand;
}

}  // namespace

LinkStartOptions default_link_start_options(fs::path data_dir,
                                            std::optional<fs::path> resource_dir) {
  LinkStartOptions options;
  options.data_dir = std::move(data_dir);
  options.resource_dir = std::move(resource_dir);
  if (const char* home = std::getenv("HOME"); home && *home) options.home = fs::path(home);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    options.executable = exe;
  } else {
    logger()->warn("[browser_runtime] cannot resolve own executable: {}", ec.message());
  }
  options.allowed_ids = allowed_extension_ids().allowed;
  return options;
}

std::optional<fs::path> unpacked_extension_dir() {
  std::lock_guard lock(unpacked_mu);
  return unpacked_dir;
}

std::optional<std::string> read_extension_manifest_version(const fs::path& dir) {
  auto text = read_file(dir / "manifest.json");
  if (!text) return std::nullopt;
  return manifest_version(*text);
}

std::expected<void, std::string> copy_extension_tree(const fs::path& from,
                                                     const pelto::files::Dir& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    auto name = entry.path().filename();
    if (name == ".gitkeep") continue;
    bool is_dir = entry.is_directory(ec);
    if (ec) return std::unexpected(error_text(ec, entry.path()));
    if (is_dir) {
      auto sub = to.private_subdir(name);
      if (!sub) return std::unexpected(sub.error().message);
      if (auto copied = copy_extension_tree(entry.path(), *sub); !copied) return copied;
      continue;
    }
    auto bytes = read_file(entry.path());
    if (!bytes) return std::unexpected("cannot read " + entry.path().string());
    auto fd = pelto::files::open_for_write(to, name, O_WRONLY | O_CREAT | O_EXCL, 0600,
                                           /*in_place=*/false);
    if (!fd) return std::unexpected(fd.error().message);
    if (const int err = pelto::files::write_fully(fd->get(), *bytes); err != 0)
      return std::unexpected((to.path() / name).string() + ": " + std::strerror(err));
  }
  if (ec) return std::unexpected(error_text(ec, from));
  return {};
}

std::expected<std::optional<fs::path>, std::string> unpack_extension_resources(
    const fs::path& resource_dir, const fs::path& data_dir) {
  const fs::path source = resource_dir / kExtensionFolder;
  const fs::path target = data_dir / kExtensionFolder;
  auto version = read_extension_manifest_version(source);
  if (!version) return std::optional<fs::path>();
  if (auto made = pelto::files::ensure_dir(data_dir); !made)
    return std::unexpected(made.error().message);
  // Everything below the data folder goes through its descriptor, never through a link.
  auto data = pelto::files::Dir::open(data_dir);
  if (!data) return std::unexpected(data.error().message);
  auto current = unpacked_copy_is_current(*data, *version, read_file(source / "brand.json"));
  if (!current) return std::unexpected(current.error());
  if (*current) return std::optional<fs::path>(target);
  // Copied beside the target and renamed into place, so an interrupted copy never leaves a
  // target whose version already matches.
  remove_stale_copies(*data);
  const std::string copy = std::string(kExtensionFolder) + ".copy-" +
                           pelto::encoding::hex_encode(pelto::encoding::random_bytes(6));
  auto folder = data->private_subdir(copy);
  if (!folder) return std::unexpected(folder.error().message);
  if (auto copied = copy_extension_tree(source, *folder); !copied) {
    (void)pelto::files::remove_tree_beneath(*data, copy);
    return std::unexpected(copied.error());
  }
  // What stands in the target's place goes first: a link is removed itself.
  if (auto removed = pelto::files::remove_tree_beneath(*data, kExtensionFolder);
      !removed && removed.error().code != ENOENT) {
    (void)pelto::files::remove_tree_beneath(*data, copy);
    return std::unexpected(removed.error().message);
  }
  if (::renameat(data->fd(), copy.c_str(), data->fd(), std::string(kExtensionFolder).c_str()) !=
      0) {
    const std::string why = std::strerror(errno);
    (void)pelto::files::remove_tree_beneath(*data, copy);
    return std::unexpected(target.string() + ": " + why);
  }
  return std::optional<fs::path>(target);
}

std::string pairing_record(std::uint16_t port, const std::string& token) {
  nlohmann::ordered_json record;
  record["port"] = port;
  record["token"] = token;
  record["hostVersion"] = kHostVersion;
  record["protocolVersion"] = kHostProtocolVersion;
  return record.dump();
}

std::expected<void, std::string> write_pairing_file(const fs::path& data_dir, std::uint16_t port,
                                                    const std::string& token) {
  if (auto made = pelto::files::ensure_dir(data_dir, pelto::files::kPrivateDirMode); !made) {
    return std::unexpected(made.error().message);
  }
  // Private: created exclusively under a fresh name, mode 0600, no link on the path.
  auto written =
      pelto::files::write_private(data_dir / kPairingFileName, pairing_record(port, token));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::string native_host_manifest(std::string_view host_name, const fs::path& exe,
                                 const std::vector<std::string>& allowed_ids) {
  json origins = json::array();
  for (const auto& id : allowed_ids) origins.push_back("chrome-extension://" + id + "/");
  json manifest{{"name", host_name},
                {"description", "Browser extension desktop connection"},
                {"path", exe.string()},
                {"type", "stdio"},
                {"allowed_origins", std::move(origins)}};
  return manifest.dump(2, ' ', true, json::error_handler_t::replace);
}

std::vector<std::string> native_host_register(const LinkStartOptions& options) {
  std::vector<std::string> written;
  if (!options.executable || !options.home) return written;
  for (std::string_view host : kNativeHostNames) {
    const auto manifest = native_host_manifest(host, *options.executable, options.allowed_ids);
    for (const auto& browser : kBrowsers) {
      const fs::path dir = *options.home / browser.dir;
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) continue;
      const fs::path hosts = dir / "NativeMessagingHosts";
      auto made = pelto::files::ensure_dir(hosts);
      std::expected<void, std::string> result;
      if (!made) {
        result = std::unexpected(made.error().message);
      } else if (auto w =
                     pelto::files::write_atomic(hosts / (std::string(host) + ".json"), manifest);
                 !w) {
        result = std::unexpected(w.error().message);
      }
      if (!result) {
        logger()->warn("[browser_runtime] native host manifest for {} not written: {}",
                       browser.name, result.error());
        continue;
      }
      if (std::find(written.begin(), written.end(), browser.name) == written.end()) {
        written.emplace_back(browser.name);
      }
    }
  }
  return written;
}

pelto::async::Task<void> browser_link_start(std::shared_ptr<BrowserLinkHub> hub,
                                            LinkStartOptions options, pelto::async::Executor ex) {
  if (options.resource_dir) {
    try {
      auto unpacking = pelto::async::run_blocking([&options] {
        return unpack_extension_resources(*options.resource_dir, options.data_dir);
      });
      auto unpacked = co_await std::move(unpacking);
      if (!unpacked) {
        logger()->warn("[browser_runtime] bundled extension not unpacked: {}", unpacked.error());
      } else if (*unpacked) {
        set_unpacked_extension_dir(**unpacked);
      }
    } catch (const std::exception& e) {
      logger()->warn("[browser_runtime] bundled extension copy panicked: {}", e.what());
    }
  }

  auto listener = bind_hub_listener(ex, options.port);
  std::expected<void, std::string> started;
  if (!listener) {
    started = std::unexpected(listener.error());
  } else {
    const auto port = (*listener)->port();
    auto writing = pelto::async::run_blocking([dir = options.data_dir, port, token = hub->token()] {
      return write_pairing_file(dir, port, token);
    });
    started = co_await std::move(writing);
    if (started) {
      auto loop = browser_link_accept_loop(hub, std::move(*listener));
      if (options.spawn) {
        options.spawn(std::move(loop), "browser_link_accept");
      } else {
        hub->keep_accept_task(pelto::async::spawn(ex, std::move(loop), "browser_link_accept"));
      }
      hub->set_port(port);
      logger()->info("[browser_runtime] link listening on 127.0.0.1:{}", port);
    }
  }
  if (!started) logger()->error("[browser_runtime] link failed to start: {}", started.error());

  try {
    auto registering =
        pelto::async::run_blocking([&options] { return native_host_register(options); });
    auto hosts = co_await std::move(registering);
    {
      std::lock_guard lock(hub->state_mutex());
      hub->state().registered_hosts = hosts;
    }
    std::vector<std::string> quoted;
    for (const auto& h : hosts) quoted.push_back("\"" + h + "\"");
    logger()->info("[browser_runtime] native host registered for [{}]", fmt::join(quoted, ", "));
  } catch (const std::exception& e) {
    logger()->warn("[browser_runtime] native host registration panicked: {}", e.what());
  }
}

}  // namespace pelto::node_runtime::browser_runtime
