#pragma once
// Text helpers for file names: lossy UTF-8 display and full lower-casing (ICU underneath).

#include <filesystem>
#include <string>
#include <string_view>

namespace pelto::node_runtime::policy {

// Invalid sequences become U+FFFD, as paths are shown in messages and results.
std::string lossy_utf8(std::string_view bytes);
inline std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// Full Unicode lower-case mapping of (lossy) UTF-8 text; ASCII takes a fast path.
std::string to_lower_full(std::string_view text);

}  // namespace pelto::node_runtime::policy
