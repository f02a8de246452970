#pragma once
// Launching an application, or attaching to its one running instance, and handing back the
// exact process that answered: the request is checked before anything is asked, the running
// instances are captured until two captures agree, the workspace's answer is held against
// libproc's record and against what ran before, and a first window is waited for under the
// launch's own deadline.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// A name with a ".", no space and no ".app" ending is a bundle identifier.
bool is_bundle_identifier_form(std::string_view identifier);

// The identifier and the options as the launch accepts them (every refusal not_delivered).
AdapterResult<void> validate_launch_request(std::string_view identifier,
                                            const LaunchOptions& options);

// The first window of a launched process, waited for until the deadline, or, for a background
// launch, until 500 ms after it finished launching; none when no single window came.
AdapterResult<std::optional<WindowRecord>> wait_for_first_window(
    const Platform& p, std::int32_t pid, std::string_view token, std::uint64_t timeout_ms,
    bool activates, const Deadline& launch);

AdapterResult<LaunchedApplication> launch_application(const Platform& p,
                                                      std::string_view identifier,
                                                      const LaunchOptions& options, Deadline d);

}  // namespace tendril::macos
