#pragma once
// Bringing an application and one of its windows to the front, and proving afterwards that it
// happened: the main window of a process, raising a window, focusing an application, the
// verification of the focused window, and the primitives the window operations share (the
// minimized state with its poll, and the judgement of a write against the deadline). Every
// failure says how far delivery got, so a caller knows whether a retry is free of effects.

#include <optional>
#include <string_view>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

struct ProcessIdentity;

// The main window's exact window-server record; nothing when the application has none.
AdapterResult<std::optional<WindowRecord>> main_window(const Platform& p,
                                                       const ProcessTarget& target, Deadline d);
// The application activated, then the window raised (or made main where raising is not
// supported) until it reads as main.
AdapterResult<void> raise_window(const Platform& p, const WindowRecord& window, Deadline d);
// The application's focused or main window restored if minimized, and the application brought
// to the front.
AdapterResult<void> focus_application_window(const Platform& p, const ProcessTarget& target,
                                             Deadline d);
// The frontmost application's focused window, marked focused, while the same application stays
// in front; nothing when no application or window has the focus.
AdapterResult<std::optional<WindowRecord>> focused_window_record(const Platform& p, Deadline d);
AdapterResult<std::optional<FocusedWindow>> verify_window_focus(const Platform& p, Deadline d);

// Whether anything was written ("changed"): false when the application was already in front.
AdapterResult<bool> activate_application(const Platform& p, const ProcessIdentity& identity,
                                         Deadline d);
// Writes the minimized state and waits, to the operation deadline, until it reads back.
AdapterResult<void> set_window_minimized(dt::Accessibility& ax, const dt::AxRef& window,
                                         bool minimized, Deadline d);
// TIMEOUT "Window operation did not reach its requested postcondition", delivered but
// unverified: the window took the write and never showed its effect by the deadline.
AdapterError postcondition_timeout_error();
// A write's raw answer judged: unsupported is ACTION_NOT_SUPPORTED "Accessibility does not
// support <verb>", and a success that came after the deadline is not a success.
AdapterResult<void> check_mutation_result(dt::AxError err, std::string_view verb, Deadline d);
// The accessibility window of a record, found under the whole remaining budget.
AdapterResult<dt::AxRef> resolve_raise_target_window(const Platform& p, const WindowRecord& window,
                                                     Deadline d);

}  // namespace tendril::macos
