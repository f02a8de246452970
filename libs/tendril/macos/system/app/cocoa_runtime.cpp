#include "tendril/macos/system/app/cocoa_runtime.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"

namespace tendril::macos {

using nlohmann::json;

namespace {

// The text a start status stands for; nothing for success.
std::optional<std::string> cocoa_failure_text(std::uint8_t status) {
  switch (status) {
    case kCocoaMultithreaded:
      return std::nullopt;
    case kCocoaNoThread:
      return "NSThread initialization returned null";
    case kCocoaThreadUnfinished:
      return "NSThread initialization did not finish within one second";
    case kCocoaStillSingleThreaded:
      return "Foundation did not enter multithreaded mode";
    case kCocoaException:
      return "Foundation raised an exception during multithreaded initialization";
    default:
      return "Foundation returned an invalid initialization status";
  }
}

}  // namespace

AdapterResult<void> ensure_cocoa_runtime() {
  // Filled at most once per process: concurrent first callers wait for the one start.
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] { failure = cocoa_failure_text(tendril_ensure_cocoa_multithreaded()); });
  if (!failure) return {};
  return std::unexpected(
      with_details(adapter_error(ErrorCode::AppUnresponsive, *failure),
                   json{{"kind", "cocoa_runtime_initialization"}, {"retryable", false}}));
}

AdapterResult<void> check_workspace_inventory_deadline(Instant until) {
  if (!exhausted(until)) return {};
  return std::unexpected(app_busy_timeout_error("NSWorkspace app inventory timed out"));
}

AdapterError bridge_status_error(std::string_view operation, std::uint8_t status,
                                 bool request_sent) {
  AdapterError e = with_suggestion(
      adapter_error(ErrorCode::AppUnresponsive,
                    fmt::format("The macOS AppKit bridge failed during {}", operation)),
      "Retry after macOS finishes updating application state");
  e = with_details(std::move(e), json{{"kind", "appkit_bridge"},
                                      {"operation", operation},
                                      {"status", status},
                                      {"retryable", !request_sent}});
  e.delivery =
      request_sent ? DispatchDisposition::DeliveryUncertain : DispatchDisposition::NotDelivered;
  return e;
}

}  // namespace tendril::macos
