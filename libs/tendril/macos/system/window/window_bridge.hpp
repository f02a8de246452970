#pragma once
// The window bridge: an accessibility window's window-server number, and the window-server
// record behind a saved window id, checked against the saved process.

#include <cstdint>
#include <optional>

#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// The window-server number of an accessibility window, through the optional bridge call;
// none when the window has no number.
AdapterResult<std::optional<std::uint32_t>> bridge_ax_window_to_cg(dt::Accessibility& ax,
                                                                   const dt::AxRef& window,
                                                                   Instant until);
// The window-server record behind a saved window id still belongs to the saved process.
AdapterResult<void> verify_source_window_record(const Platform& p, const RefEntry& entry);

}  // namespace tendril::macos
