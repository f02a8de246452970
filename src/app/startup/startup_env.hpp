#pragma once
// What start-up does to the process before the application exists: the proxy bypass list,
// the automation library's state root, and how a document argument becomes a path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/result.hpp"

namespace pelto::app {

// Loopback and private networks, appended to NO_PROXY so no library proxies them.
inline constexpr std::string_view kDefaultNoProxy =
    "localhost,.local,127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1,"
    "fc00::/7,fe80::/10";

// The new NO_PROXY value for the current NO_PROXY and no_proxy (nullopt: not set).
std::string extended_no_proxy(const std::optional<std::string>& upper,
                              const std::optional<std::string>& lower);
// Reads the environment and sets NO_PROXY; no_proxy is never written.
framework::Result<> apply_no_proxy_extension();

// When TENDRIL_HOME is unset: creates "<data dir>/tendril" (mode 0700), deletes its stored
// snapshots and "latest_snapshot_id", and sets TENDRIL_HOME to it. When TENDRIL_HOME is
// set, touches nothing. Only failing to set the variable is an error; the rest is logged.
framework::Result<> prepare_tendril_home(const std::filesystem::path& data_dir);

// An argument made absolute: as given when it begins with "/", else joined to `cwd`; a
// path with a ".." component must resolve through the file system.
std::optional<std::string> resolve_document_argument(std::string_view argument,
                                                     const std::optional<std::string>& cwd);

// The document named by process arguments (the executable first): the first argument that
// is not an option and names an office document, resolved; later arguments are not looked at.
std::optional<std::string> document_from_arguments(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& cwd);

// The process's working directory, when it can be read.
std::optional<std::string> current_directory();

}  // namespace pelto::app
