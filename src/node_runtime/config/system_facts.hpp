#pragma once
// This machine's operating-system and processor names in the vocabulary the
// gateway knows ("macos", "linux", "windows"; "aarch64", "x86_64").

#include <string>
#include <string_view>

namespace pelto::node_runtime {

// Read from the running kernel once and cached.
const std::string& os_name();
const std::string& arch_name();

// The mapping from the kernel's own names ("Darwin", "Linux", "arm64", ...).
std::string normalize_os_name(std::string_view sysname);
std::string normalize_arch_name(std::string_view machine);

}  // namespace pelto::node_runtime
