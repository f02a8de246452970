#include "tendril/macos/ax/renderer_attributes.hpp"

#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

AdapterResult<bool> probe_renderer_attribute(dt::Accessibility& ax, const AxRef& app,
                                             std::string_view attribute, Instant until) {
  if (auto armed = arm(ax, app, until, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  bool settable = false;
  AxError err = dt::kAXErrorCannotComplete;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (exhausted(until)) break;
    if (auto armed = arm(ax, app, until, CallPolicy::Read); !armed) {
      err = arming_error_ax_code(armed.error());
      break;
    }
    err = ax.is_attribute_settable(app, attribute, settable);
    if (exhausted(until)) err = dt::kAXErrorCannotComplete;
    if (err != dt::kAXErrorCannotComplete || attempt == 2) break;
    pause_within(until, Duration{0, 1'000'000});
  }
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (err == 0) return settable;
  if (err == dt::kAXErrorNoValue || err == dt::kAXErrorNotImplemented ||
      err == dt::kAXErrorAttributeUnsupported) {
    return false;
  }
  if (err == dt::kAXErrorAPIDisabled) {
    return std::unexpected(adapter_error(
        ErrorCode::PermDenied, "Accessibility API is disabled while probing renderer support"));
  }
  const ErrorCode code = err == dt::kAXErrorCannotComplete     ? ErrorCode::Timeout
                         : err == dt::kAXErrorInvalidUIElement ? ErrorCode::StaleRef
                                                               : ErrorCode::AppUnresponsive;
  return std::unexpected(with_details(
      with_suggestion(
          adapter_error(code, "Renderer accessibility capability probe was inconclusive"),
          "Retry after the renderer accessibility tree finishes updating"),
      json{{"ax_error", err},
           {"complete", false},
           {"kind", "renderer_capability_probe"},
           {"retryable", true}}));
}

}  // namespace tendril::macos
