#pragma once
// The application probe (whether a process instance still runs, and whether it answers) and the
// waits for an application's context menu to open or close.

#include <optional>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// Exited once the instance is gone; unresponsive when two reads in a row cannot complete.
AdapterResult<ProcessProbe> probe_application(const Platform& p, const ProcessTarget& target,
                                              Deadline d);

// The first open menu of the application, read again while menus come and go under the read:
// none when no menu is open; STALE_REF "Menu application exited" once the process is gone.
AdapterResult<std::optional<dt::AxRef>> reacquire_menu_application_root(const Platform& p,
                                                                        std::int32_t pid,
                                                                        Instant until);
// Whether a menu of the application is open.
AdapterResult<bool> probe_menu_root(const Platform& p, std::int32_t pid, Instant until);
// Polls, at most 50 ms apart, until the menu state is the wanted one or the deadline passes.
AdapterResult<void> wait_context_menu_state(const Platform& p, const ProcessTarget& target,
                                            bool open, Deadline d);

}  // namespace tendril::macos
