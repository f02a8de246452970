#pragma once
// The permission guide: this process's own executable started in the guide role, detached from
// our input and output, holding the guide lock it inherits for as long as it runs, so that a
// second request while it is open answers that one is running.

#include <filesystem>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr const char* kPermissionGuideLockName = "tendril-permission-guide.lock";

// The application the guide shows: of this process and its ancestors (at most 64, while the
// pid is above 1), the first whose executable lies inside an ".app" bundle gives the outermost
// such bundle; else this process's executable.
std::filesystem::path permission_guide_host(dt::ProcessTable& processes);

// With the lock in `runtime_dir`, which is made private when missing.
AdapterResult<PermissionGuideOutcome> open_permission_guide_in(
    const Platform& p, const std::filesystem::path& runtime_dir);
// With the lock in the interaction runtime directory.
AdapterResult<PermissionGuideOutcome> open_permission_guide(const Platform& p);

}  // namespace tendril::macos
