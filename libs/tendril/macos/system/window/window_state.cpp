#include "tendril/macos/system/window/window_state.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/bridge/tendril_bridge.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tendril/macos/system/window/displays.hpp"
#include "tendril/macos/system/window/focus.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

constexpr double kMaxSize = 1'000'000;
constexpr double kMaxCoordinate = 1'000'000;
constexpr double kTolerance = 2.0;
constexpr Duration kGeometryPoll = Duration{0, 10'000'000};

struct Names {
  WindowOperationKind kind;
  std::string_view label;
  std::optional<WindowVerification> verification;
};

Names names_of(const WindowOperation& operation) {
  const WindowVerification size{"window_size", kTolerance, "points"};
  const WindowVerification position{"window_position", kTolerance, "points"};
  const WindowVerification minimized{"window_minimized_state", std::nullopt, std::nullopt};
  switch (operation.index()) {
    case 0:
      return {WindowOperationKind::Resize, "window_resize", size};
    case 1:
      return {WindowOperationKind::Move, "window_move", position};
    case 2:
      return {WindowOperationKind::Minimize, "window_minimize", minimized};
    case 3:
      return {WindowOperationKind::Maximize, "window_maximize", std::nullopt};
    default:
      return {WindowOperationKind::Restore, "window_restore", minimized};
  }
}

AdapterResult<Instant> deadline_instant(const Deadline& d, std::string_view overflow) {
  const auto until = checked_add(monotonic_now(), deadline_remaining(d));
  if (!until) return std::unexpected(adapter_error(ErrorCode::Internal, overflow));
  return *until;
}

// Reads the frame until its position (or size) lies within the tolerance of what was asked,
// to the deadline. The write went out before, so every failure here is unverified.
AdapterResult<void> verify_window_geometry(dt::Accessibility& ax, const AxRef& window, double a,
                                           double b, bool position, const Deadline& d) {
  const auto not_reached = [] { return std::unexpected(postcondition_timeout_error()); };
  for (;;) {
    auto until = deadline_instant(d, "Window operation deadline is out of range");
    if (!until) return std::unexpected(delivered_unverified(std::move(until.error())));
    auto frame = read_element_frame_strict(ax, window, *until);
    if (!frame) return std::unexpected(delivered_unverified(std::move(frame.error())));
    if (*frame) {
      const double x = position ? (*frame)->x : (*frame)->width;
      const double y = position ? (*frame)->y : (*frame)->height;
      if (std::abs(x - a) <= kTolerance && std::abs(y - b) <= kTolerance) return {};
    }
    if (deadline_is_expired(d)) return not_reached();
    auto step = remaining_budget(d, kGeometryPoll);
    if (!step) return not_reached();
    sleep_for(*step);
    // A pause that ends at the deadline leaves no time for another read.
    if (deadline_is_expired(d)) return not_reached();
  }
}

// Writes the position or size and verifies it.
AdapterResult<void> write_geometry(dt::Accessibility& ax, const AxRef& window, double a, double b,
                                   bool position, const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(ax, window, d, CallPolicy::Write); !armed)
    return std::unexpected(std::move(armed.error()));
  const dt::AxValue value =
      position ? dt::AxValue{dt::AxPoint{a, b}} : dt::AxValue{dt::AxSize{a, b}};
  auto written =
      set_ax_attribute_within_deadline(ax, window, position ? "AXPosition" : "AXSize", value, d);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto ok = check_mutation_result(*written, position ? "move window" : "resize window", d);
      !ok) {
    return ok;
  }
  return verify_window_geometry(ax, window, a, b, position, d);
}

AdapterResult<void> check_size(double width, double height) {
  const auto fits = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxSize; };
  if (fits(width) && fits(height)) return {};
  return std::unexpected(
      adapter_error(ErrorCode::InvalidArgs,
                    "Window width and height must be finite, positive, and at most 1000000"));
}

AdapterResult<void> check_position(double x, double y) {
  const auto fits = [](double v) {
    return std::isfinite(v) && v >= -kMaxCoordinate && v <= kMaxCoordinate;
  };
  if (fits(x) && fits(y)) return {};
  return std::unexpected(adapter_error(
      ErrorCode::InvalidArgs, "Window coordinates must be finite and within -1000000..=1000000"));
}

AdapterResult<void> resize_window(dt::Accessibility& ax, const AxRef& window, const Deadline& d,
                                  double width, double height) {
  if (auto ok = check_size(width, height); !ok) return ok;
  return write_geometry(ax, window, width, height, false, d);
}

AdapterResult<void> move_window(dt::Accessibility& ax, const AxRef& window, const Deadline& d,
                                double x, double y) {
  if (auto ok = check_position(x, y); !ok) return ok;
  return write_geometry(ax, window, x, y, true, d);
}

// A display's name as its Core Graphics id: decimal digits with an optional leading "+".
std::optional<std::uint32_t> display_id_of(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
    if (id > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(id);
}

// Moves first, then resizes, so the window never grows past its display's edge on the way.
AdapterResult<void> maximize_window(const Platform& p, const AxRef& window, const Deadline& d) {
  auto until = deadline_instant(d, "Window deadline is out of range");
  if (!until) return std::unexpected(std::move(until.error()));
  auto frame = read_element_frame_strict(p.desktop, window, *until);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto displays = list_displays(p, d);
  if (!displays) return std::unexpected(std::move(displays.error()));
  WindowRecord placed;
  placed.bounds = *frame;
  auto chosen = window_display(*displays, placed);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const std::string& name = (*displays)[*chosen].name;
  const auto id = display_id_of(name);
  if (!id) {
    return std::unexpected(adapter_error(ErrorCode::AppUnresponsive,
                                         "CoreGraphics returned an invalid display identifier"));
  }
  if (auto ok = check_deadline(d); !ok) return ok;
  if (auto ok = ensure_cocoa_runtime(); !ok) return ok;
  double area[4] = {NAN, NAN, NAN, NAN};
  const bool returned = tendril_visible_frame(*id, area);
  if (auto ok = check_deadline(d); !ok) return ok;
  const bool finite = std::isfinite(area[0]) && std::isfinite(area[1]) && std::isfinite(area[2]) &&
                      std::isfinite(area[3]);
  if (!returned || !finite || !(area[2] > 0) || !(area[3] > 0)) {
    return std::unexpected(with_details(
        adapter_error(ErrorCode::AppUnresponsive,
                      "AppKit returned no valid visible work area for the target display"),
        json{{"complete", false}, {"display_id", name}}));
  }
  if (auto moved = move_window(p.desktop, window, d, area[0], area[1]); !moved) return moved;
  auto resized = resize_window(p.desktop, window, d, area[2], area[3]);
  if (!resized && (resized.error().delivery == DispatchDisposition::Unknown ||
                   resized.error().delivery == DispatchDisposition::NotDelivered)) {
    return std::unexpected(delivered_unverified(std::move(resized.error())));
  }
  return resized;
}

AdapterResult<void> change_window(const Platform& p, const WindowRecord& window,
                                  const WindowOperation& operation, const Deadline& d) {
  if (auto ok = check_deadline(d); !ok) return ok;
  // Values out of range are refused before the window is looked for.
  if (const auto* r = std::get_if<WindowResize>(&operation)) {
    if (auto ok = check_size(r->width, r->height); !ok) return ok;
  }
  if (const auto* m = std::get_if<WindowMove>(&operation)) {
    if (auto ok = check_position(m->x, m->y); !ok) return ok;
  }
  auto element = resolve_raise_target_window(p, window, d);
  if (!element) return std::unexpected(std::move(element.error()));
  dt::Accessibility& ax = p.desktop;
  if (const auto* r = std::get_if<WindowResize>(&operation))
    return resize_window(ax, *element, d, r->width, r->height);
  if (const auto* m = std::get_if<WindowMove>(&operation))
    return move_window(ax, *element, d, m->x, m->y);
  if (std::holds_alternative<WindowMinimize>(operation) ||
      std::holds_alternative<WindowRestore>(operation)) {
    return set_window_minimized(ax, *element, std::holds_alternative<WindowMinimize>(operation), d);
  }
  return maximize_window(p, *element, d);
}

}  // namespace

AdapterResult<OperationReport> window_state(const Platform& p, const WindowRecord& window,
                                            const WindowOperation& operation, Deadline d) {
  const Names names = names_of(operation);
  const std::string token = window.process_instance.value_or("");
  const ReportWindowTarget target{window.id, window.title,
                                  ProcessTarget{static_cast<std::uint32_t>(window.pid), token}};
  if (auto done = change_window(p, window, operation, d); !done) {
    if (token.empty()) return std::unexpected(std::move(done.error()));
    OperationStep step = succeeded_step(names.label);
    step.mechanism = StepMechanism::SemanticApi;
    return std::unexpected(dispatch_report_details(std::move(done.error()), target, step));
  }
  OperationReport report = window_operation_report(names.kind, names.verification);
  report.target = target;
  if (token.empty()) report = with_target_identity_unavailable(std::move(report));
  return report;
}

}  // namespace tendril::macos
