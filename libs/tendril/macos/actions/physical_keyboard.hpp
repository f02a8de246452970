#pragma once
// Keys into one element: the element is focused, and its focus, its process instance and the
// application's frontmost state are checked again right before each combination goes to the
// process.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/process_identity.hpp"

namespace tendril::macos {

struct PhysicalKeyboardTarget {
  std::int32_t pid = 0;
  ProcessIdentity identity;
};

// Errors are marked by what went out: the focus write and every combination sent.
AdapterResult<void> send_key_combos_to_element(const Platform& p, const dt::AxRef& element,
                                               const std::vector<KeyCombo>& combos, bool headed,
                                               bool allow_cursor_move, const Deadline& deadline);
// Refused unless `headed`; the focus write, when done, adds one to `counter`.
AdapterResult<PhysicalKeyboardTarget> prepare_keyboard_target(const Platform& p,
                                                              const dt::AxRef& element, bool headed,
                                                              bool allow_cursor_move,
                                                              const Deadline& deadline,
                                                              std::uint64_t& counter);
AdapterResult<void> verify_keyboard_target_focus(const Platform& p, const dt::AxRef& element,
                                                 const PhysicalKeyboardTarget& target,
                                                 const Deadline& deadline);
// Polls for at most 500 ms, every 5 ms, until the element is the focused one.
AdapterResult<void> wait_for_keyboard_focus(const Platform& p, const dt::AxRef& element, pid_t pid,
                                            const Deadline& deadline);
AdapterResult<bool> is_element_focused(const Platform& p, const dt::AxRef& element, pid_t pid,
                                       const Deadline& deadline);

}  // namespace tendril::macos
