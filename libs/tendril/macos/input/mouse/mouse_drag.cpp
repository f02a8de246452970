#include "tendril/macos/input/mouse/mouse_drag.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "tendril/core/cursor/motion.hpp"
#include "tendril/macos/ax/errors.hpp"

namespace tendril::macos {

using Type = dt::InputEvent::Type;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultTravelMs = 300;
constexpr std::uint64_t kDefaultDropDelayMs = 500;
constexpr std::uint64_t kHoldMs = 200;
constexpr std::uint64_t kStepMs = 16;
constexpr std::uint64_t kMaxSteps = 4096;
constexpr Duration kDropRefresh{0, 16'000'000};

constexpr const char* kBusy = "The target application may be busy or unresponsive";

OperationStep physical_step(std::string_view label) {
  OperationStep step = succeeded_step(label);
  step.mechanism = StepMechanism::PhysicalSynthetic;
  return step;
}

AdapterError invalid(std::string_view message) {
  return not_delivered(adapter_error(ErrorCode::InvalidArgs, message));
}

// Owns the release from the mouse-down on: the destination mouse-up until it is posted, and
// the source's dragged event and mouse-up, posted when the drag ends still armed.
class DragReleaseGuard {
 public:
  DragReleaseGuard(dt::InputDevice& input, dt::InputEvent destination_up,
                   dt::InputEvent source_dragged, dt::InputEvent source_up)
      : input_(input),
        destination_up_(std::move(destination_up)),
        source_dragged_(std::move(source_dragged)),
        source_up_(std::move(source_up)) {}
  ~DragReleaseGuard() {
    if (!armed_) return;
    input_.post(source_dragged_);
    input_.post(source_up_);
  }
  DragReleaseGuard(const DragReleaseGuard&) = delete;
  DragReleaseGuard& operator=(const DragReleaseGuard&) = delete;

  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  std::uint64_t& delivered() { return delivered_; }
  std::optional<dt::InputEvent> take_destination_up() {
    auto up = std::move(destination_up_);
    destination_up_.reset();
    return up;
  }

 private:
  dt::InputDevice& input_;
  std::optional<dt::InputEvent> destination_up_;
  dt::InputEvent source_dragged_;
  dt::InputEvent source_up_;
  std::uint64_t delivered_ = 0;
  bool armed_ = false;
};

// The required time in ms: the travel and hold (or 500 ms) and the drop delay (or 500 ms).
AdapterResult<std::uint64_t> required_drag_ms(const PointerDrag& drag) {
  std::uint64_t motion = kDefaultTravelMs + kHoldMs;
  if (drag.duration_ms && __builtin_add_overflow(*drag.duration_ms, kHoldMs, &motion))
    return std::unexpected(invalid("Drag timing is too large"));
  std::uint64_t required = 0;
  if (__builtin_add_overflow(motion, drag.drop_delay_ms.value_or(kDefaultDropDelayMs), &required))
    return std::unexpected(invalid("Drag timing is too large"));
  return required;
}

AdapterResult<void> check_drag_request(const PointerDrag& drag, const Deadline& deadline) {
  for (const Point& p : {drag.from, drag.to}) {
    if (auto ok = check_mouse_coordinates(p.x, p.y); !ok)
      return std::unexpected(not_delivered(std::move(ok.error())));
  }
  if (drag.duration_ms.value_or(0) > kMaxDragDurationMs)
    return std::unexpected(invalid("Drag duration must not exceed 60000ms"));
  if (drag.drop_delay_ms.value_or(0) > kMaxDragDropDelayMs)
    return std::unexpected(invalid("Drag drop delay must not exceed 30000ms"));
  auto required = required_drag_ms(drag);
  if (!required) return std::unexpected(std::move(required.error()));
  const Duration left = deadline_remaining(deadline);
  const std::uint64_t left_ms = left.secs * 1000 + left.nanos / 1'000'000;
  if (left_ms >= *required) return {};
  return std::unexpected(not_delivered(with_details(
      with_suggestion(
          adapter_error(ErrorCode::Timeout, "Drag cannot complete within the remaining deadline"),
          kBusy),
      json{{"physical_delivery_started", false},
           {"required_ms", *required},
           {"remaining_ms", left_ms}})));
}

Duration duration_of_ms(double ms) {
  const auto ns = static_cast<std::uint64_t>(ms * 1e6);
  return Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

AdapterResult<void> post_dragged(dt::InputDevice& input, const dt::EventSource& source,
                                 const Deadline& deadline, std::uint64_t& delivered, Point at) {
  if (auto ok = check_input_deadline(deadline, delivered); !ok) return ok;
  auto event =
      new_mouse_event(input, source, Type::LeftMouseDragged, MouseButton::Left, 0, at.x, at.y);
  if (!event) return std::unexpected(std::move(event.error()));
  input.post(*event);
  count_delivered(delivered);
  return check_input_deadline(deadline, delivered);
}

// Everything from the mouse-down to the release; the caller owns the guard, so the error can
// still tell whether the emergency release is pending.
AdapterResult<void> run_drag(dt::InputDevice& input, const dt::EventSource& source,
                             DragReleaseGuard& guard, dt::InputEvent down, const PointerDrag& drag,
                             const Deadline& deadline) {
  std::uint64_t& delivered = guard.delivered();
  const CursorMotionPlan plan = plan_cursor_motion(CursorMotionProfile{}, 0, drag.from, drag.to);
  const std::uint64_t travel = drag.duration_ms.value_or(kDefaultTravelMs);
  const std::uint64_t steps = drag_step_count(travel);
  const Duration interval = duration_of_ms(static_cast<double>(travel) / steps);

  if (auto ok = check_input_deadline(deadline, delivered); !ok) return ok;
  guard.arm();
  input.post(down);
  count_delivered(delivered);
  if (auto ok = check_input_deadline(deadline, delivered); !ok) return ok;
  if (auto ok = pause_within_deadline(deadline, Duration::from_ms(kHoldMs), delivered); !ok)
    return ok;

  for (std::uint64_t i = 1; i <= steps; ++i) {
    const Point at = cursor_motion_point_at(plan, i * plan.duration_ms / steps);
    if (auto ok = post_dragged(input, source, deadline, delivered, at); !ok) return ok;
    if (auto ok = pause_within_deadline(deadline, interval, delivered); !ok) return ok;
  }

  const auto drop_until = checked_add(
      monotonic_now(), Duration::from_ms(drag.drop_delay_ms.value_or(kDefaultDropDelayMs)));
  for (Instant now = monotonic_now(); drop_until && now < *drop_until; now = monotonic_now()) {
    if (auto ok = post_dragged(input, source, deadline, delivered, drag.to); !ok) return ok;
    const Duration pause = std::min(saturating_sub(*drop_until, now), kDropRefresh);
    if (auto ok = pause_within_deadline(deadline, pause, delivered); !ok) return ok;
  }

  if (auto ok = check_input_deadline(deadline, delivered); !ok) return ok;
  auto up = guard.take_destination_up();
  if (!up)
    return std::unexpected(
        adapter_error(ErrorCode::Internal, "Drag release guard lost its destination event"));
  input.post(*up);
  guard.disarm();
  return check_input_deadline(deadline, delivered);
}

// Once anything went out: the count, whether the emergency release is still to come, and
// what to look at before a retry.
AdapterError drag_error(AdapterError error, std::uint64_t delivered, bool emergency_pending) {
  if (delivered == 0) return error;
  error = mark_by_count(std::move(error), delivered);
  if (!error.details || error.details->is_null()) error.details = json::object();
  if (error.details->is_object()) {
    (*error.details)["delivered_events"] = delivered;
    if (emergency_pending) {
      (*error.details)["emergency_release_posted"] = true;
      (*error.details)["emergency_release_acknowledged"] = false;
    }
  }
  return with_suggestion(std::move(error),
                         emergency_pending
                             ? "Inspect the source and destination before retrying; the "
                               "emergency release was posted without an OS acknowledgement"
                             : "Inspect the source and destination before retrying; the normal "
                               "release was posted without an OS acknowledgement");
}

}  // namespace

std::uint64_t drag_step_count(std::uint64_t travel_ms) {
  if (travel_ms == 0) return 1;
  return std::min(travel_ms / kStepMs + (travel_ms % kStepMs != 0), kMaxSteps);
}

AdapterResult<OperationReport> perform_pointer_input(dt::InputDevice& input, const MouseInput& in,
                                                     const Deadline& deadline) {
  struct Names {
    const char* action;
    const char* step;
  };
  Names names{"mouse-move", "pointer_move"};
  switch (in.kind) {
    case MouseInput::Kind::Move:
      break;
    case MouseInput::Kind::Down:
      names = {"mouse-down", "pointer_down"};
      break;
    case MouseInput::Kind::Up:
      names = {"mouse-up", "pointer_up"};
      break;
    case MouseInput::Kind::Click:
      names = {"mouse-click", "pointer_click"};
      break;
    case MouseInput::Kind::Wheel:
      names = {"mouse-wheel", "pointer_wheel"};
      break;
  }
  OperationReport report = operation_report_new(names.action);
  OperationStep step = physical_step(names.step);
  if (in.kind == MouseInput::Kind::Move) {
    // The move reads the pointer back before it succeeds.
    step.verified = true;
    report.details = json{{"verification_scope", "pointer_position"}};
    report.disposition = DispatchDisposition::DeliveredVerified;
  }
  report.steps = {std::move(step)};
  report.target = PointerTarget{Point{in.x, in.y}};
  auto posted = post_mouse_input(input, in, deadline, [] { return AdapterResult<void>{}; });
  if (!posted) return std::unexpected(std::move(posted.error()));
  return report;
}

AdapterResult<void> post_raw_key_transition() {
  return std::unexpected(with_details(
      with_suggestion(adapter_error(ErrorCode::ActionNotSupported,
                                    "Standalone key-down/key-up is unavailable in stateless mode"),
                      "Use the atomic 'press' command; spanning key holds require a "
                      "daemon-owned session that can release keys after disconnect"),
      json{{"raw_input_emitted", false}, {"requires_daemon_owned_transaction", true}}));
}

AdapterResult<OperationReport> drag_pointer(dt::InputDevice& input, const PointerDrag& drag,
                                            const Deadline& deadline) {
  OperationReport report = operation_report_new("drag");
  report.steps = {physical_step("pointer_drag")};
  report.target = DragTarget{drag.from, drag.to};
  if (auto ok = check_drag_request(drag, deadline); !ok) return std::unexpected(ok.error());

  auto source = create_mouse_event_source(input);
  if (!source) return std::unexpected(not_delivered(std::move(source.error())));
  auto make = [&](Type type, Point at) {
    return new_mouse_event(input, *source, type, MouseButton::Left, 0, at.x, at.y);
  };
  auto down = make(Type::LeftMouseDown, drag.from);
  if (!down) return std::unexpected(not_delivered(std::move(down.error())));
  auto source_dragged = make(Type::LeftMouseDragged, drag.from);
  if (!source_dragged) return std::unexpected(not_delivered(std::move(source_dragged.error())));
  auto source_up = make(Type::LeftMouseUp, drag.from);
  if (!source_up) return std::unexpected(not_delivered(std::move(source_up.error())));
  auto destination_up = make(Type::LeftMouseUp, drag.to);
  if (!destination_up) return std::unexpected(not_delivered(std::move(destination_up.error())));

  DragReleaseGuard guard(input, std::move(*destination_up), std::move(*source_dragged),
                         std::move(*source_up));
  auto done = run_drag(input, *source, guard, std::move(*down), drag, deadline);
  if (!done)
    return std::unexpected(drag_error(std::move(done.error()), guard.delivered(), guard.armed()));
  return report;
}

}  // namespace tendril::macos
