#pragma once
// The self-update facility: checks one endpoint for a release description, downloads the
// artefact to a private temporary file, verifies its minisign signature with the configured key,
// and only then unpacks it (a gzip'd tar of the application folder) beside the installed folder
// and swaps the two.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/framework/result.hpp"

namespace pelto::app::update {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "tar.gz";

struct UpdaterOptions {
  std::string endpoint;  // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
  std::map<std::string, std::string> headers;  // sent with the check
  std::chrono::milliseconds timeout{30'000};
  bool no_proxy = false;
  std::string public_key;  // Base64 of a minisign public-key file
  std::string current_version;
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // as the pages show it
  std::string download_url;
  std::string signature;  // Base64 of the .minisig text
  nlohmann::json raw;
};

// Semantic-version precedence: negative, zero or positive.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// "2025-03-01T08:05:00Z" -> "2025-03-01 8:05:00.0 +00:00:00".
std::optional<std::string> display_date(std::string_view rfc3339);

// A release description's JSON text: nothing for a version not above `current_version`, the
// offer, or why it is refused.
framework::Result<std::optional<UpdateOffer>> read_release_description(
    std::string_view text, std::string_view current_version);

// Nothing (204, or a version not above the running one) or the offer.
framework::Result<std::optional<UpdateOffer>> check_for_update(const UpdaterOptions& o);

struct InstallRequest {
  std::string url;                             // the download, after any rebasing
  std::map<std::string, std::string> headers;  // sent with the download
  std::filesystem::path install_dir;
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_done;
};
// Nothing on disk changes unless the signature verifies; a refused archive leaves the installed
// folder as it was and no temporary behind.
framework::Result<> download_and_install(const UpdaterOptions& o, const UpdateOffer& offer,
                                         const InstallRequest& request);

// Unpacks a verified gzip'd tar, the very bytes that were verified, into `into` (which must
// not exist): only regular files, folders and symbolic links that stay inside it.
framework::Result<> extract_archive(std::string_view archive, const std::filesystem::path& into);

}  // namespace pelto::app::update
