#pragma once
// Windows: the window inventory as adapter operations, the accessibility window behind a record
// (by its number, only then by its verified title) and the live state of a saved window.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/window/cg_windows.hpp"

namespace tendril::macos {

// The windows front to back, the first of each application marked its main one.
AdapterResult<std::vector<WindowRecord>> list_windows(const Platform& p, const WindowQuery& query,
                                                      Deadline d);
// The accessibility window of a window-server record: by its number, else by its title.
AdapterResult<dt::AxRef> resolve_window_by_title(const Platform& p, const WindowRecord& record,
                                                 Instant until);
// The saved window as it is now, still owned by the saved process instance.
AdapterResult<WindowRecord> resolve_window_element(const Platform& p, const HeadedTarget& expected,
                                                   Deadline d);

}  // namespace tendril::macos
