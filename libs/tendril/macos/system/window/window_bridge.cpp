#include "tendril/macos/system/window/window_bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/system/process/process_identity.hpp"
#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

AdapterResult<std::optional<std::uint32_t>> bridge_ax_window_to_cg(dt::Accessibility& ax,
                                                                   const AxRef& window,
                                                                   Instant until) {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (auto armed = arm(ax, window, until, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  if (!ax.window_number_call_available()) {
    return std::unexpected(with_details(
        with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                      "The optional AX-to-CG window bridge is unavailable on "
                                      "this macOS version"),
                        "Target the uniquely titled verified window, or refresh the window "
                        "inventory"),
        json{{"complete", false},
             {"kind", "resolution_window_bridge_unavailable"},
             {"retryable", false},
             {"symbol", "_AXUIElementGetWindow"}}));
  }
  std::uint32_t number = 0;
  const AxError err = ax.get_window_number(window, number);
  std::optional<std::uint32_t> answer;
  if (err == 0) {
    answer = number;
  } else if (err == dt::kAXErrorAPIDisabled) {
    return std::unexpected(
        with_details(accessibility_permission_error(), json{{"ax_error", err},
                                                            {"complete", false},
                                                            {"kind", "resolution_window_bridge"},
                                                            {"retryable", false}}));
  } else if (err != dt::kAXErrorNoValue && err != dt::kAXErrorAttributeUnsupported &&
             err != dt::kAXErrorIllegalArgument) {
    const std::string_view name = err == dt::kAXErrorCannotComplete     ? "kAXErrorCannotComplete"
                                  : err == dt::kAXErrorInvalidUIElement ? "kAXErrorInvalidUIElement"
                                                                        : "unclassified AXError";
    return std::unexpected(with_details(
        with_suggestion(
            adapter_error(ErrorCode::AppUnresponsive,
                          fmt::format("Could not bridge AXWindow to CGWindow: {}", name)),
            "Retry after the application finishes updating its window inventory"),
        json{{"ax_error", err},
             {"complete", false},
             {"kind", "resolution_window_bridge"},
             {"retryable", true}}));
  }
  // The answer counts only while the deadline holds.
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  return answer;
}

AdapterResult<void> verify_source_window_record(const Platform& p, const RefEntry& entry) {
  const std::string& id = *entry.source_window_id;
  // "w-" and a decimal number above 0 that fits 64 signed bits, an optional plus sign first.
  std::string_view digits = std::string_view(id).substr(std::min<std::size_t>(2, id.size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!id.starts_with("w-") || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || number <= 0) {
    return std::unexpected(with_details(element_not_found_error("saved source window"),
                                        json{{"complete", true},
                                             {"kind", "source_window_identity_invalid"},
                                             {"retryable", false},
                                             {"source_window_id", id}}));
  }
  std::optional<dt::WindowInfo> record;
  for (auto& w : p.desktop.window_list()) {
    if (w.number == static_cast<std::uint64_t>(number)) record = std::move(w);
  }
  if (!record) {
    return std::unexpected(window_not_found_error(id));
  }
  const auto mismatch = [&] {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' identity mismatch", id)),
        "Run 'list-windows' to refresh window IDs, then retry."));
  };
  if (record->pid != static_cast<pid_t>(entry.pid)) return mismatch();
  if (entry.source_app && !entry.source_app->empty() && record->owner != *entry.source_app)
    return mismatch();
  auto live = process_instance_token(p.processes, record->pid);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!entry.process_instance || !*live || **live != *entry.process_instance) return mismatch();
  auto same = check_process_instance_token(p.processes, record->pid, *entry.process_instance);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return mismatch();
  return {};
}

}  // namespace tendril::macos
