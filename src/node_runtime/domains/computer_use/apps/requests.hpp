#pragma once
// The params of the waits and of the launch as records: an object by member name or an array in
// field order; members it does not name are ignored, one it names given twice is refused, and
// any other params value (null included) is refused. A member that is null keeps its default.

#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/apps/waits.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::computer_use {

// ValidationFailed "wait_for_app params: <reason>" (and likewise) when the params do not read.
NodeResult<WaitForAppRequest> read_wait_for_app_request(const MethodParams& params);
NodeResult<WaitForWindowRequest> read_wait_for_window_request(const MethodParams& params);
NodeResult<LaunchRequest> read_launch_request(const MethodParams& params);

}  // namespace pelto::node_runtime::computer_use
