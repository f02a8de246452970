#pragma once
// The executable as the companion extension's native-messaging host: length-prefixed JSON
// on standard input and output, answering a pairing request with the running application's
// hub port and link token from its pairing file. Nothing of the application starts.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::node_runtime::browser_runtime {

// The two extensions built in: the companion's and a second channel's.
inline constexpr std::string_view kCompanionExtensionId = "dmncbhhbegmighkclbmmjmidnebemgpf";
inline constexpr std::string_view kSecondChannelExtensionId = "kipdofkjbgbiacimnnkglbehiniaecck";
inline constexpr std::size_t kMaxNativeMessage = 65536;

struct ExtensionIds {
  std::vector<std::string> allowed;    // the built-ins, then the setting's well-formed ids
  std::vector<std::string> malformed;  // entries of the setting that are not extension ids
};
// The built-ins plus PELTO_EXTRA_EXTENSION_IDS (comma-separated).
ExtensionIds allowed_extension_ids();

// 32 letters from "a" to "p".
bool is_extension_id(std::string_view id);
bool is_allowed_extension_origin(std::string_view origin, const std::vector<std::string>& allowed);

nlohmann::json native_host_error_reply(std::string reason, std::string message);

// The caller's origin when the arguments select host mode.
std::optional<std::string> native_host_origin(int argc, const char* const* argv);

// Serves one browser connection; answers the process's exit status (0 at the end of input,
// 1 after a failure of the channel).
int native_host_loop(const std::string& origin, int in_fd, int out_fd,
                     const std::filesystem::path& pairing_file);

}  // namespace pelto::node_runtime::browser_runtime
