#pragma once
// The window bridge: an accessibility window's window-server number through the optional
// private call, the frontmost application's focused window, and the exact read of one window
// number, by which a saved "w-" id is found again and checked against what was saved of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/window/cg_windows.hpp"

namespace tendril::macos {

// WINDOW_NOT_FOUND for a window named by its id or title.
AdapterError window_not_found_error(std::string_view window);

// The window-server number of an accessibility window, through the optional bridge call;
// none when the window has no number.
AdapterResult<std::optional<std::uint32_t>> bridge_ax_window_to_cg(dt::Accessibility& ax,
                                                                   const dt::AxRef& window,
                                                                   Instant until);
// The bridge's failure on a system without the call.
bool is_window_bridge_unavailable(const AdapterError& error);

// The application's "AXWindows", read completely; none when the list is empty.
AdapterResult<std::optional<std::vector<dt::AxRef>>> read_app_window_elements(dt::Accessibility& ax,
                                                                              std::int32_t pid,
                                                                              Instant until);

// The focused window of a frontmost application: its title, and its number unless the bridge is
// missing. A focused sheet, alert, popover or dialog stands for the window that owns it.
struct FocusedWindowReading {
  std::optional<std::string> title;
  std::optional<std::int64_t> window_number;
};
AdapterResult<std::optional<FocusedWindowReading>> read_frontmost_focused_window(
    dt::Accessibility& ax, const dt::AxRef& app, Instant until);

// The window server's one record of a window number; none when it has no such window.
AdapterResult<std::optional<CgWindowEntry>> read_exact_cg_window(const Platform& p,
                                                                 std::int64_t number,
                                                                 Instant until);

struct ResolvedWindow {
  std::int64_t number = 0;
  CgWindowEntry entry;
};
// The live window a record's id names, still owned by the record's process instance.
AdapterResult<ResolvedWindow> resolve_window_id(const Platform& p, const WindowRecord& record,
                                                Instant until);
// The entry is the record's window: same owner pid, owner name (when the record names one) and
// process instance, which still names the live process.
AdapterResult<void> match_window_record(const Platform& p, const WindowRecord& record,
                                        const CgWindowEntry& entry);

// The window-server record behind a saved window id still belongs to the saved process.
AdapterResult<void> verify_source_window_record(const Platform& p, const RefEntry& entry,
                                                Instant until);

}  // namespace tendril::macos
