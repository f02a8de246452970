#pragma once
// The two application attributes that switch a renderer's accessibility on, and the probe of
// whether the application lets them be set.

#include <string_view>

#include "tendril/macos/ax/call.hpp"

namespace tendril::macos {

inline constexpr std::string_view kManualAccessibility = "AXManualAccessibility";
inline constexpr std::string_view kEnhancedUserInterface = "AXEnhancedUserInterface";

// Whether the application element's attribute is settable: up to three asks while the
// application cannot complete, each answer taken only while the deadline holds.
AdapterResult<bool> probe_renderer_attribute(dt::Accessibility& ax, const dt::AxRef& app,
                                             std::string_view attribute, Instant until);

}  // namespace tendril::macos
