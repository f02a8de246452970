#include "tendril/macos/input/mouse.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using Type = dt::InputEvent::Type;
using nlohmann::json;

namespace {

constexpr double kMaxCoordinate = 1'000'000;
constexpr std::uint32_t kMaxClicks = 100;
constexpr std::int32_t kMaxWheelLines = 1000;
constexpr std::int32_t kWheelChunk = 10;
constexpr Duration kMoveSettle{0, 10'000'000};
constexpr Duration kHold{0, 10'000'000};
constexpr Duration kBetweenClicks{0, 30'000'000};
constexpr Duration kBetweenReads{0, 5'000'000};
constexpr Duration kBetweenWheelEvents{0, 5'000'000};
constexpr Duration kVerifyWindow{0, 100'000'000};
constexpr double kPositionTolerance = 0.5;

// Owns a posted mouse-down's mouse-up until it is posted, and posts it itself when the click
// ends early, so a button is never left pressed.
class ReleaseGuard {
 public:
  ReleaseGuard(dt::InputDevice& input, dt::InputEvent up) : input_(input), up_(std::move(up)) {}
  ~ReleaseGuard() {
    if (up_) input_.post(*up_);
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  dt::InputEvent take() {
    dt::InputEvent up = std::move(*up_);
    up_.reset();
    return up;
  }

 private:
  dt::InputDevice& input_;
  std::optional<dt::InputEvent> up_;
};

Type down_type(MouseButton b) {
  return b == MouseButton::Left    ? Type::LeftMouseDown
         : b == MouseButton::Right ? Type::RightMouseDown
                                   : Type::OtherMouseDown;
}

Type up_type(MouseButton b) {
  return b == MouseButton::Left    ? Type::LeftMouseUp
         : b == MouseButton::Right ? Type::RightMouseUp
                                   : Type::OtherMouseUp;
}

std::uint32_t cg_button(MouseButton b) {
  return b == MouseButton::Left    ? dt::kMouseButtonLeft
         : b == MouseButton::Right ? dt::kMouseButtonRight
                                   : dt::kMouseButtonCenter;
}

AdapterError internal(std::string_view message) {
  return adapter_error(ErrorCode::Internal, message);
}

AdapterError marked_unverified(AdapterError e) {
  return e.delivery >= DispatchDisposition::DeliveryUncertain ? e : delivered_unverified(e);
}

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

// Reads the pointer back for at most 100 ms until it lies within half a point of (x, y).
AdapterResult<void> verify_pointer_position(dt::InputDevice& input, const dt::EventSource& source,
                                            const Deadline& deadline, std::uint64_t counter,
                                            double x, double y) {
  const Instant until = checked_add(monotonic_now(), kVerifyWindow).value_or(Instant{});
  for (;;) {
    const auto at = input.pointer_location(source);
    if (!at)
      return std::unexpected(
          marked_unverified(internal("Failed to read the current pointer position")));
    if (std::fabs(at->x - x) <= kPositionTolerance && std::fabs(at->y - y) <= kPositionTolerance)
      return {};
    if (monotonic_now() >= until) {
      return std::unexpected(marked_unverified(with_details(
          adapter_error(ErrorCode::ActionFailed,
                        "Physical pointer did not reach the requested position"),
          json{{"observed", point_json(at->x, at->y)}, {"requested", point_json(x, y)}})));
    }
    if (auto paused = pause_within_deadline(deadline, kBetweenReads, counter); !paused)
      return paused;
  }
}

AdapterResult<void> post_one_click(dt::InputDevice& input, const MouseInput& in,
                                   std::uint64_t flags, std::uint32_t number,
                                   const Deadline& deadline, std::uint64_t& counter,
                                   const PreClickCheck& pre_click) {
  if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
  // A fresh source for each event.
  auto make = [&](Type type) -> AdapterResult<dt::InputEvent> {
    auto source = create_mouse_event_source(input);
    if (!source) return std::unexpected(std::move(source.error()));
    auto event = new_mouse_event(input, *source, type, in.button, flags, in.x, in.y);
    if (event) event->click_state = number;
    return event;
  };
  auto down = make(down_type(in.button));
  if (!down) return std::unexpected(std::move(down.error()));
  auto up = make(up_type(in.button));
  if (!up) return std::unexpected(std::move(up.error()));
  if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
  if (auto ok = pre_click(); !ok)
    return std::unexpected(mark_by_count(std::move(ok.error()), counter));
  input.post(*down);
  count_delivered(counter);
  ReleaseGuard guard(input, std::move(*up));
  if (auto held = pause_within_deadline(deadline, kHold, counter); !held) return held;
  input.post(guard.take());
  return check_input_deadline(deadline, counter);
}

AdapterResult<void> post_click(dt::InputDevice& input, const MouseInput& in, std::uint64_t flags,
                               const Deadline& deadline, std::uint64_t& counter,
                               const PreClickCheck& pre_click) {
  if (in.count < 1 || in.count > kMaxClicks) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::InvalidArgs, "Mouse click count must be between 1 and 100")));
  }
  if (auto moved = move_pointer_verified(input, in.button, flags, deadline, counter, in.x, in.y);
      !moved)
    return moved;
  for (std::uint32_t i = 1; i <= in.count; ++i) {
    if (auto ok = post_one_click(input, in, flags, i, deadline, counter, pre_click); !ok) return ok;
    if (i < in.count) {
      if (auto ok = pause_within_deadline(deadline, kBetweenClicks, counter); !ok) return ok;
    }
  }
  return {};
}

AdapterResult<void> deliver(dt::InputDevice& input, const MouseInput& in, const Deadline& deadline,
                            const PreClickCheck& pre_click, std::uint64_t& counter) {
  if (auto ok = check_mouse_coordinates(in.x, in.y); !ok) return ok;
  if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
  const std::uint64_t flags = modifier_flags(in.modifiers);
  switch (in.kind) {
    case MouseInput::Kind::Move:
      return move_pointer_verified(input, in.button, flags, deadline, counter, in.x, in.y);
    case MouseInput::Kind::Down:
    case MouseInput::Kind::Up:
      return std::unexpected(with_details(
          with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                        "Standalone mouse-down/mouse-up is unavailable in "
                                        "stateless mode"),
                          "Use atomic 'mouse-click' or 'drag'; spanning holds require a "
                          "daemon-owned session that can release buttons after disconnect"),
          json{{"raw_input_emitted", false}, {"requires_daemon_owned_transaction", true}}));
    case MouseInput::Kind::Click:
      return post_click(input, in, flags, deadline, counter, pre_click);
    case MouseInput::Kind::Wheel: {
      auto vertical = wheel_line_delta(in.wheel_dy);
      if (!vertical) return std::unexpected(std::move(vertical.error()));
      auto horizontal = wheel_line_delta(in.wheel_dx);
      if (!horizontal) return std::unexpected(std::move(horizontal.error()));
      return post_scroll_wheel(input, *vertical, *horizontal, in.modifiers, deadline, in.x, in.y);
    }
  }
  return {};
}

// The wheel's events once the pointer is at the point.
AdapterResult<void> post_wheel_chunks(dt::InputDevice& input, std::int32_t vertical,
                                      std::int32_t horizontal, std::uint64_t flags,
                                      const Deadline& deadline, std::uint64_t& counter, double x,
                                      double y) {
  auto source = create_mouse_event_source(input);
  if (!source) return std::unexpected(std::move(source.error()));
  while (vertical != 0 || horizontal != 0) {
    const std::int32_t v = std::clamp(vertical, -kWheelChunk, kWheelChunk);
    const std::int32_t h = std::clamp(horizontal, -kWheelChunk, kWheelChunk);
    vertical -= v;
    horizontal -= h;
    if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
    auto event = input.create_scroll_wheel_event(*source, v, h, 0);
    if (!event) return std::unexpected(internal("CGEvent::new_scroll_event failed"));
    event->location = dt::AxPoint{x, y};
    event->flags = flags;
    input.post(*event);
    count_delivered(counter);
    if (vertical != 0 || horizontal != 0) {
      if (auto ok = pause_within_deadline(deadline, kBetweenWheelEvents, counter); !ok) return ok;
    }
  }
  return check_input_deadline(deadline, counter);
}

}  // namespace

AdapterResult<void> check_mouse_coordinates(double x, double y) {
  auto ok = [](double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; };
  if (ok(x) && ok(y)) return {};
  return std::unexpected(adapter_error(
      ErrorCode::InvalidArgs, "Mouse coordinates must be finite and within -1000000..=1000000"));
}

AdapterResult<void> post_mouse_input(dt::InputDevice& input, const MouseInput& in,
                                     const Deadline& deadline, const PreClickCheck& pre_click) {
  std::uint64_t counter = 0;
  auto done = deliver(input, in, deadline, pre_click, counter);
  if (!done) return std::unexpected(mark_by_count(std::move(done.error()), counter));
  return done;
}

AdapterResult<void> move_pointer_verified(dt::InputDevice& input, MouseButton button,
                                          std::uint64_t flags, const Deadline& deadline,
                                          std::uint64_t& counter, double x, double y) {
  auto source = create_mouse_event_source(input);
  if (!source) return std::unexpected(mark_by_count(std::move(source.error()), counter));
  // Approach from beside the point, so the last move is a real one even when the pointer is
  // there already.
  const double first_x = x <= -999'999 ? x + 1 : x - 1;
  for (const double at_x : {first_x, x}) {
    if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
    auto event = new_mouse_event(input, *source, Type::MouseMoved, button, flags, at_x, y);
    if (!event) return std::unexpected(mark_by_count(std::move(event.error()), counter));
    input.post(*event);
    count_delivered(counter);
    if (auto ok = pause_within_deadline(deadline, kMoveSettle, counter); !ok) return ok;
  }
  return verify_pointer_position(input, *source, deadline, counter, x, y);
}

AdapterResult<std::int32_t> wheel_line_delta(double value) {
  if (!std::isfinite(value) || value > 2'147'483'647.0 || value < -2'147'483'648.0) {
    return std::unexpected(
        adapter_error(ErrorCode::InvalidArgs, "Wheel line delta must be a finite 32-bit value"));
  }
  const double rounded = std::round(value);
  if (rounded == 0 && value != 0) return value > 0 ? 1 : -1;
  return static_cast<std::int32_t>(rounded);
}

AdapterResult<void> post_scroll_wheel(dt::InputDevice& input, std::int32_t vertical_lines,
                                      std::int32_t horizontal_lines,
                                      const std::vector<Modifier>& modifiers,
                                      const Deadline& deadline, double x, double y) {
  if (auto ok = check_mouse_coordinates(x, y); !ok) return ok;
  if (vertical_lines == 0 && horizontal_lines == 0)
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs, "Wheel delta must be non-zero"));
  auto beyond = [](std::int32_t lines) {
    return lines > kMaxWheelLines || lines < -kMaxWheelLines;
  };
  if (beyond(vertical_lines) || beyond(horizontal_lines)) {
    return std::unexpected(adapter_error(ErrorCode::InvalidArgs,
                                         "Wheel delta must be within -1000..=1000 lines per axis"));
  }
  std::uint64_t counter = 0;
  auto done = [&]() -> AdapterResult<void> {
    if (auto ok = check_input_deadline(deadline, counter); !ok) return ok;
    const std::uint64_t flags = modifier_flags(modifiers);
    if (auto moved =
            move_pointer_verified(input, MouseButton::Left, flags, deadline, counter, x, y);
        !moved)
      return moved;
    return post_wheel_chunks(input, vertical_lines, horizontal_lines, flags, deadline, counter, x,
                             y);
  }();
  if (!done) return std::unexpected(mark_by_count(std::move(done.error()), counter));
  return done;
}

AdapterResult<dt::EventSource> create_mouse_event_source(dt::InputDevice& input) {
  const dt::EventSource source = input.create_event_source(dt::EventSourceState::HidSystem);
  if (source.is_null()) return std::unexpected(internal("Failed to create CGEventSource"));
  return source;
}

AdapterResult<dt::InputEvent> new_mouse_event(dt::InputDevice& input, const dt::EventSource& source,
                                              Type type, MouseButton button, std::uint64_t flags,
                                              double x, double y) {
  auto event = input.create_mouse_event(source, type, dt::AxPoint{x, y}, cg_button(button));
  if (!event) return std::unexpected(internal("CGEvent::new_mouse_event failed"));
  event->flags = flags;
  return std::move(*event);
}

}  // namespace tendril::macos
