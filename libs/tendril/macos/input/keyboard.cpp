#include "tendril/macos/input/keyboard.hpp"

#include <optional>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/input/input_delivery.hpp"
#include "tendril/macos/input/key_names.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

namespace {

constexpr Duration kKeyHold{0, 4'000'000};

void post_to(dt::InputDevice& input, const dt::InputEvent& event, bool to_pid, pid_t pid) {
  if (to_pid)
    input.post_to_pid(pid, event);
  else
    input.post(event);
}

// Owns the key-up from the moment its key-down is posted until it is posted, and posts it
// itself when the chunk ends early.
class KeyReleaseGuard {
 public:
  KeyReleaseGuard(dt::InputDevice& input, dt::InputEvent up, bool to_pid, pid_t pid)
      : input_(input), up_(std::move(up)), to_pid_(to_pid), pid_(pid) {}
  ~KeyReleaseGuard() {
    if (up_) post_to(input_, *up_, to_pid_, pid_);
  }
  KeyReleaseGuard(const KeyReleaseGuard&) = delete;
  KeyReleaseGuard& operator=(const KeyReleaseGuard&) = delete;
  void post_now() {
    post_to(input_, *up_, to_pid_, pid_);
    up_.reset();
  }

 private:
  dt::InputDevice& input_;
  std::optional<dt::InputEvent> up_;
  bool to_pid_;
  pid_t pid_;
};

AdapterError unverified_unless_stronger(AdapterError e) {
  return e.delivery >= DispatchDisposition::DeliveryUncertain ? e : delivered_unverified(e);
}

}  // namespace

AdapterResult<void> post_key_combo_events(dt::InputDevice& input, const KeyCombo& combo,
                                          bool to_pid, pid_t pid, const Deadline& deadline) {
  auto code = resolve_key_code(input, combo.key);
  if (!code) return std::unexpected(std::move(code.error()));
  auto modifiers = modifiers_named(combo.modifiers);
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  const std::uint64_t flags = modifier_flags(*modifiers);
  std::uint64_t delivered = 0;
  if (auto ok = keyboard_deadline_error(deadline, 1, delivered); !ok) return ok;
  const dt::EventSource source = input.create_event_source(dt::EventSourceState::HidSystem);
  if (source.is_null())
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Failed to create keyboard CGEventSource"));
  auto down = input.create_keyboard_event(source, *code, true);
  auto up = input.create_keyboard_event(source, *code, false);
  if (!down || !up)
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "CGEvent::new_keyboard_event failed"));
  down->flags = up->flags = flags;
  return post_key_down_up(input, std::move(*down), std::move(*up), to_pid, pid, deadline, delivered,
                          1);
}

AdapterResult<void> post_key_down_up(dt::InputDevice& input, dt::InputEvent key_down,
                                     dt::InputEvent key_up, bool to_pid, pid_t pid,
                                     const Deadline& deadline, std::uint64_t& delivered,
                                     std::uint64_t total) {
  if (auto ok = keyboard_deadline_error(deadline, total, delivered); !ok) return ok;
  KeyReleaseGuard guard(input, std::move(key_up), to_pid, pid);
  post_to(input, key_down, to_pid, pid);
  count_delivered(delivered);
  auto hold = remaining_budget(deadline, kKeyHold);
  if (!hold) return std::unexpected(unverified_unless_stronger(std::move(hold.error())));
  sleep_for(*hold);
  if (*hold < kKeyHold) {
    if (auto ok = keyboard_deadline_error(deadline, total, delivered); !ok) return ok;
  }
  guard.post_now();
  return keyboard_deadline_error(deadline, total, delivered);
}

}  // namespace tendril::macos
