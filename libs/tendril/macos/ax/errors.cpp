#include "tendril/macos/ax/errors.hpp"

#include <fmt/format.h>

namespace tendril::macos {

namespace dt = pelto::desktop;
using dt::AxError;
using nlohmann::json;

AdapterError add_details(AdapterError e, const json& extra) {
  json details = e.details.value_or(json::object());
  if (!details.is_object()) details = json{{"error_details", details}};
  for (auto it = extra.begin(); it != extra.end(); ++it) details[it.key()] = it.value();
  return with_details(std::move(e), std::move(details));
}

AdapterError delivered_unverified(AdapterError e) {
  e.delivery = DispatchDisposition::DeliveredUnverified;
  e.retry = RetryDisposition::Unsafe;
  return e;
}

AdapterError at_least_unverified(AdapterError e) {
  if (e.delivery == DispatchDisposition::DeliveryUncertain ||
      e.delivery == DispatchDisposition::DeliveredUnverified ||
      e.delivery == DispatchDisposition::DeliveredVerified)
    return e;
  return delivered_unverified(std::move(e));
}

AdapterError locator_api_disabled_error(std::string_view phase) {
  return with_details(
      with_suggestion(
          adapter_error(ErrorCode::PermDenied,
                        "Accessibility API is disabled while reading live locator evidence"),
          "Grant Accessibility permission, then retry"),
      json{{"kind", "locator_api_disabled"}, {"phase", phase}});
}

ErrorCode read_failure_code(AxError code) {
  return code == dt::kAXErrorInvalidUIElement ? ErrorCode::StaleRef
         : code == dt::kAXErrorCannotComplete ? ErrorCode::Timeout
         : code == dt::kAXErrorAPIDisabled    ? ErrorCode::PermDenied
                                              : ErrorCode::ActionFailed;
}

AdapterError ax_read_error(std::string_view verb, AxError code) {
  return not_delivered(with_details(
      with_suggestion(adapter_error(read_failure_code(code),
                                    fmt::format("Could not {} through accessibility", verb)),
                      "Refresh the target and retry"),
      json{{"ax_error", code}}));
}

AdapterError observation_read_error(AxError code, std::string_view phase) {
  if (code == dt::kAXErrorAPIDisabled) {
    return with_details(
        with_suggestion(adapter_error(ErrorCode::PermDenied,
                                      "Accessibility API was disabled during observation"),
                        "Grant Accessibility permission, then retry"),
        json{{"ax_error", code}, {"kind", "observation_semantic_read"}, {"phase", phase}});
  }
  return with_details(with_suggestion(adapter_error(ErrorCode::AppUnresponsive,
                                                    "Accessibility evidence read did not complete"),
                                      "Retry within the existing operation deadline"),
                      json{{"ax_error", code},
                           {"complete", false},
                           {"kind", "observation_semantic_read"},
                           {"phase", phase},
                           {"retryable", true}});
}

AdapterError locator_budget_exhausted_error() {
  return with_details(
      with_suggestion(adapter_error(ErrorCode::Timeout, "Live locator deadline exhausted"),
                      "The target application may be busy or unresponsive"),
      json{{"kind", "locator_deadline_exhausted"}, {"retryable", true}});
}

bool is_invalid_element_error(const AdapterError& e) {
  return e.details && e.details->is_object() && e.details->contains("ax_error") &&
         e.details->at("ax_error") == dt::kAXErrorInvalidUIElement;
}

AdapterError surface_read_error(std::string_view attribute, AxError code) {
  const ErrorCode kind = code == dt::kAXErrorInvalidUIElement ? ErrorCode::AppUnresponsive
                         : code == dt::kAXErrorCannotComplete ? ErrorCode::Timeout
                         : code == dt::kAXErrorAPIDisabled    ? ErrorCode::PermDenied
                                                              : ErrorCode::ActionFailed;
  return with_details(
      with_suggestion(
          adapter_error(kind, fmt::format("Accessibility surface read failed for {}", attribute)),
          "Retry after the application finishes updating its accessibility surfaces"),
      json{{"attribute", attribute},
           {"ax_error", code},
           {"complete", false},
           {"kind", "surface_read"},
           {"retryable", code == dt::kAXErrorCannotComplete}});
}

}  // namespace tendril::macos
