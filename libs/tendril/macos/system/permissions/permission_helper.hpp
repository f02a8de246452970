#pragma once
// Prompting through the permission helper: this process's own executable started in the helper
// role with the protocol's six variables and a fresh correlation token, its one reply read and
// checked against the request; nothing it says is taken for a grant.

#include <array>
#include <string>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr std::array<std::string_view, 3> kPermissionOperations = {
    "accessibility", "screen_recording", "automation"};
inline constexpr std::size_t kMaxPermissionReplyBytes = 4096;

// APP_UNRESPONSIVE "macOS permission prompt helper returned an invalid response", the reason as
// its platform text.
AdapterError invalid_permission_helper_response(std::string_view reason);
// The reply's diagnostic grant flag, once it is exactly the answer to this request.
AdapterResult<bool> parse_permission_helper_response(std::string_view reply, std::string_view token,
                                                     std::string_view operation);
AdapterResult<bool> run_permission_helper(const Platform& p, std::string_view operation,
                                          const Deadline& d);
// The helper for each permission in turn, then the status read afresh.
AdapterResult<PermissionStatus> request_permission(const Platform& p, const Deadline& d);

}  // namespace tendril::macos
