#pragma once
// Bringing the browser link up at application start: the bundled extension copied into the
// application-data directory, the hub's loopback listener, the pairing record the
// native-messaging host reads, and the host manifests every installed Chromium-family
// browser looks for.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.hpp"
#include "common/files/dir.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"

namespace pelto::node_runtime::browser_runtime {

inline constexpr std::string_view kPairingFileName = "browser-link.json";
inline constexpr std::string_view kExtensionFolder = "browser-extension";
// In registration order.
inline constexpr std::string_view kNativeHostNames[] = {"com.facetwin.extension",
                                                        "com.orvane.pelto.browser"};

struct LinkStartOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> resource_dir{};
  // The home directory whose browsers get host manifests; none writes no manifest.
  std::optional<std::filesystem::path> home{};
  // The executable the manifests name; none writes no manifest.
  std::optional<std::filesystem::path> executable{};
  std::vector<std::string> allowed_ids{};
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Starts the accept loop as a task its owner cancels; by default the hub keeps it.
  std::function<void(pelto::async::Task<void>, std::string)> spawn{};
};
// The options of this process: its data directory and resources, $HOME, /proc/self/exe and
// the allowed extension ids.
LinkStartOptions default_link_start_options(std::filesystem::path data_dir,
                                            std::optional<std::filesystem::path> resource_dir);

// Set at most once, to the unpacked extension's folder.
std::optional<std::filesystem::path> unpacked_extension_dir();

std::optional<std::string> read_extension_manifest_version(const std::filesystem::path& dir);
// The resources' tree copied into `to`: its folders private (0700) and its files 0600, each
// created beneath `to` without following a link.
std::expected<void, std::string> copy_extension_tree(const std::filesystem::path& from,
                                                     const pelto::files::Dir& to);
// The target folder, nothing when the resources hold no extension, or the error. The copy is
// made and put in place through the data folder's descriptor; what stands in its place (a
// link included) is removed without being followed, and another user's folder there is
// refused.
std::expected<std::optional<std::filesystem::path>, std::string> unpack_extension_resources(
    const std::filesystem::path& resource_dir, const std::filesystem::path& data_dir);

std::string pairing_record(std::uint16_t port, const std::string& token);
std::expected<void, std::string> write_pairing_file(const std::filesystem::path& data_dir,
                                                    std::uint16_t port, const std::string& token);

std::string native_host_manifest(std::string_view host_name, const std::filesystem::path& exe,
                                 const std::vector<std::string>& allowed_ids);
// The browsers for which at least one manifest was written, once each, in table order.
std::vector<std::string> native_host_register(const LinkStartOptions& options);

// The start task; every outcome is logged. The accept loop it starts runs on `ex`.
pelto::async::Task<void> browser_link_start(std::shared_ptr<BrowserLinkHub> hub,
                                            LinkStartOptions options, pelto::async::Executor ex);

}  // namespace pelto::node_runtime::browser_runtime
