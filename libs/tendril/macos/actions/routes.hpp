#pragma once
// Action routes: how an action would reach its target under the interaction policy, with the
// native-menu rule for clicks.

#include <optional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<ActionRoute> target_action_route(const Platform& p, const RefEntry& entry,
                                               const RefActionRequest& request, Deadline d);
AdapterResult<std::optional<ActionRoute>> element_action_route(const Platform& p,
                                                               const NativeHandle& h,
                                                               const RefActionRequest& request,
                                                               Deadline d);

}  // namespace tendril::macos
