#pragma once
// Action dispatch: an action delivered as headed pointer input, or semantically through the
// element's own accessibility action or attribute.

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

AdapterResult<DispatchOutcome> perform_element_action(const Platform& p,
                                                      const DispatchRequest& request, Deadline d);
AdapterResult<ScrollOutcome> scroll_element_into_view(const Platform& p, const NativeHandle& h,
                                                      Deadline d);

}  // namespace tendril::macos
