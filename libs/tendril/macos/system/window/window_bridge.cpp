#include "tendril/macos/system/window/window_bridge.hpp"

#include <fmt/format.h>

#include <limits>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/platform_lookup.hpp"
#include "tendril/macos/ax/surface_reads.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using nlohmann::json;

namespace {

constexpr std::string_view kBridgeSymbol = "_AXUIElementGetWindow";
OncePerPlatform bridge_lookup;

// Whether the private call is among the loaded images; looked up once.
bool window_bridge_found(dt::Accessibility& ax) {
  return bridge_lookup.get(ax, [&] { return ax.lookup_symbol({}, kBridgeSymbol) != nullptr; });
}

}  // namespace

AdapterError window_not_found_error(std::string_view window) {
  return with_suggestion(
      adapter_error(ErrorCode::WindowNotFound, fmt::format("Window '{}' not found", window)),
      "Run 'list-windows' to see available windows and their IDs.");
}

AdapterResult<std::optional<std::uint32_t>> bridge_ax_window_to_cg(dt::Accessibility& ax,
                                                                   const AxRef& window,
                                                                   Instant until) {
  if (exhausted(until)) return std::unexpected(locator_budget_exhausted_error());
  if (auto armed = arm(ax, window, until, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  if (!window_bridge_found(ax)) {
    return std::unexpected(with_details(
        with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                      "The optional AX-to-CG window bridge is unavailable on "
                                      "this macOS version"),
                        "Target the uniquely titled verified window, or refresh the window "
                        "inventory"),
        json{{"complete", false},
             {"kind", "resolution_window_bridge_unavailable"},
             {"retryable", false},
             {"symbol", kBridgeSymbol}}));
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

bool is_window_bridge_unavailable(const AdapterError& error) {
  return error.details && error.details->is_object() &&
         error.details->value("kind", json()) == "resolution_window_bridge_unavailable";
}

AdapterResult<std::optional<std::vector<AxRef>>> read_app_window_elements(dt::Accessibility& ax,
                                                                          std::int32_t pid,
                                                                          Instant until) {
  auto windows = read_surface_array(ax, ax.create_application(pid), "AXWindows", until);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (windows->empty()) return std::optional<std::vector<AxRef>>{};
  return std::optional(std::move(*windows));
}

AdapterResult<std::optional<FocusedWindowReading>> read_frontmost_focused_window(
    dt::Accessibility& ax, const AxRef& app, Instant until) {
  const SurfaceReader r{ax, until};
  auto frontmost = read_surface_bool_attribute(ax, app, "AXFrontmost", until);
  if (!frontmost && frontmost.error().code == ErrorCode::PermDenied)
    return std::unexpected(std::move(frontmost.error()));
  if (!frontmost || *frontmost != true) return std::optional<FocusedWindowReading>{};
  auto focused = r.element(app, "AXFocusedWindow");
  if (!focused) return std::unexpected(std::move(focused.error()));
  if (!*focused) return std::optional<FocusedWindowReading>{};
  auto role = r.text(**focused, "AXRole");
  if (!role) return std::unexpected(std::move(role.error()));
  std::optional<AxRef> window;
  if (*role == "AXWindow") {
    window = std::move(**focused);
  } else if (*role == "AXSheet" || *role == "AXAlert" || *role == "AXPopover" ||
             *role == "AXDialog") {
    auto owner = r.element(**focused, "AXWindow");
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner) {
      auto owner_role = r.text(**owner, "AXRole");
      if (!owner_role) return std::unexpected(std::move(owner_role.error()));
      if (*owner_role == "AXWindow") window = std::move(**owner);
    }
  }
  if (!window) return std::optional<FocusedWindowReading>{};
  FocusedWindowReading reading;
  auto title = r.text(*window, "AXTitle");
  if (!title) return std::unexpected(std::move(title.error()));
  reading.title = std::move(*title);
  auto number = bridge_ax_window_to_cg(ax, *window, until);
  if (number) {
    if (*number) reading.window_number = **number;
  } else if (!is_window_bridge_unavailable(number.error())) {
    return std::unexpected(std::move(number.error()));
  }
  return std::optional(std::move(reading));
}

AdapterResult<std::optional<CgWindowEntry>> read_exact_cg_window(const Platform& p,
                                                                 std::int64_t number,
                                                                 Instant until) {
  if (auto ok = check_cg_inventory_deadline(until); !ok) return std::unexpected(ok.error());
  const auto source_error = [&](std::string_view message) {
    return std::unexpected(with_details(
        with_suggestion(adapter_error(ErrorCode::AppUnresponsive, message),
                        "Retry after WindowServer finishes updating the window inventory"),
        json{{"complete", false},
             {"kind", "exact_window_inventory_source"},
             {"retryable", true},
             {"source", "core_graphics_exact_window"},
             {"window_id", format_window_id(number)}}));
  };
  if (number < 1 || number > std::int64_t{std::numeric_limits<dt::CGWindowID>::max()})
    return source_error("Window ID is outside the CoreGraphics range");
  auto records = p.desktop.create_window_description({static_cast<dt::CGWindowID>(number)});
  if (!records) return source_error("CGWindowListCreateDescriptionFromArray returned null");
  auto entries = read_cg_window_entries(*records, CgWindowScope::of_window(number));
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (auto filled = fill_owner_instance_tokens(p.processes, *entries, until); !filled)
    return std::unexpected(std::move(filled.error()));
  if (auto ok = check_cg_inventory_deadline(until); !ok) return std::unexpected(ok.error());
  if (entries->empty()) return std::optional<CgWindowEntry>{};
  if (entries->size() > 1)
    return source_error("CoreGraphics returned multiple records for one exact window ID");
  return std::optional(std::move(entries->front()));
}

AdapterResult<ResolvedWindow> resolve_window_id(const Platform& p, const WindowRecord& record,
                                                Instant until) {
  const auto number = parse_window_id(record.id);
  if (!number) {
    return std::unexpected(with_suggestion(
        adapter_error(ErrorCode::InvalidArgs, fmt::format("Invalid window id: '{}'", record.id)),
        "Window ids come from 'list-windows' (format w-<number>)."));
  }
  auto entry = read_exact_cg_window(p, *number, until);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::unexpected(window_not_found_error(record.id));
  if (auto ok = match_window_record(p, record, **entry); !ok)
    return std::unexpected(std::move(ok.error()));
  return ResolvedWindow{*number, std::move(**entry)};
}

AdapterResult<void> match_window_record(const Platform& p, const WindowRecord& record,
                                        const CgWindowEntry& entry) {
  if (auto pid = pid_to_i32(static_cast<std::uint32_t>(record.pid)); !pid)
    return std::unexpected(std::move(pid.error()));
  const auto mismatch = [&] {
    return std::unexpected(
        with_suggestion(adapter_error(ErrorCode::WindowNotFound,
                                      fmt::format("Window '{}' identity mismatch", record.id)),
                        "Run 'list-windows' to refresh window IDs, then retry."));
  };
  if (entry.owner_pid != record.pid) return mismatch();
  if (!record.app_name.empty() && entry.owner_name != record.app_name) return mismatch();
  if (!record.process_instance || !entry.process_instance ||
      *record.process_instance != *entry.process_instance)
    return mismatch();
  auto live = check_process_instance_token(p.processes, record.pid, *record.process_instance);
  if (!live) return std::unexpected(std::move(live.error()));
  if (!*live) return mismatch();
  return {};
}

AdapterResult<void> verify_source_window_record(const Platform& p, const RefEntry& entry,
                                                Instant until) {
  const std::string& id = *entry.source_window_id;
  if (!parse_window_id(id)) {
    return std::unexpected(with_details(element_not_found_error("saved source window"),
                                        json{{"complete", true},
                                             {"kind", "source_window_identity_invalid"},
                                             {"retryable", false},
                                             {"source_window_id", id}}));
  }
  auto pid = pid_to_i32(entry.pid);
  if (!pid) return std::unexpected(std::move(pid.error()));
  WindowRecord saved;
  saved.id = id;
  saved.pid = *pid;
  saved.app_name = entry.source_app.value_or("");
  saved.process_instance = entry.process_instance;
  auto resolved = resolve_window_id(p, saved, until);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return {};
}

}  // namespace tendril::macos
