#pragma once
// Windows: the window server's list as window records, "w-" ids, and the accessibility window
// behind a record, found by its number and only then by its title.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/platform.hpp"

namespace tendril::macos {

// "w-" and the window number.
std::optional<std::uint32_t> parse_window_id(std::string_view id);
// WINDOW_NOT_FOUND for a window named by its id or title.
AdapterError window_not_found_error(std::string_view window);

AdapterResult<std::vector<WindowRecord>> list_windows(const Platform& p, const WindowQuery& query,
                                                      Deadline d);
// The accessibility window of a window-server record: by its number, else by its title.
AdapterResult<dt::AxRef> resolve_window_by_title(const Platform& p, const WindowRecord& record,
                                                 Instant until);
// The live window with the expected window's id and pid, with the process instance it has now:
// the caller decides whether a changed instance still counts.
AdapterResult<WindowRecord> resolve_window_element(const Platform& p, const HeadedTarget& expected,
                                                   Deadline d);
AdapterResult<std::optional<FocusedWindow>> verify_window_focus(const Platform& p, Deadline d);

}  // namespace tendril::macos
