#include "tendril/macos/actions/physical_target.hpp"

#include <nlohmann/json.hpp>

#include "tendril/macos/actions/hit_testing.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_reads.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/system/app/workspace_snapshot.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;

namespace {

const json kNotStarted = json{{"physical_delivery_started", false}};

PhysicalInputTarget target_without_window(const ProcessIdentity& identity, bool frontmost) {
  return PhysicalInputTarget{std::nullopt, identity, frontmost};
}

// Whether the workspace lists the process as an application other than a regular one; a
// workspace that cannot be read says nothing.
bool is_non_regular_application(std::int32_t pid, Instant until) {
  auto owners = appkit_frontmost_window_owner(until);
  if (!owners) return false;
  for (const auto& owner : owners->owners) {
    if (owner.pid == pid) return owner.activation_policy != BridgedActivationPolicy::Regular;
  }
  return false;
}

AdapterResult<PhysicalInputTarget> window_target(const Platform& p, const AxRef& element,
                                                 const ProcessIdentity& identity,
                                                 const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(p.desktop, element, d, CallPolicy::Read); !armed)
    return std::unexpected(std::move(armed.error()));
  auto window = read_element_attribute(p.desktop, element, "AXWindow", d);
  if (auto ok = check_deadline(d); !ok) return std::unexpected(std::move(ok.error()));
  if (!window) {
    return std::unexpected(with_details(
        adapter_error(ErrorCode::ActionFailed, "Could not verify the physical input target window"),
        json{{"ax_error", window.error()}, {"physical_delivery_started", false}}));
  }
  if (*window) return PhysicalInputTarget{std::move(**window), identity, true};
  // A status item of the menu bar has no window of its own.
  auto until = ax_deadline_from_budget(d);
  if (until && parent_is_extras_menu_bar(p.desktop, element, *until))
    return target_without_window(identity, false);
  return std::unexpected(with_details(
      adapter_error(ErrorCode::ActionFailed, "Physical input target has no verified owning window"),
      kNotStarted));
}

AdapterResult<PhysicalInputTarget> find_input_target(const Platform& p, const AxRef& element,
                                                     const Deadline& d) {
  auto pid = ax_element_pid(p.desktop, element, d);
  if (!pid)
    return std::unexpected(
        stale_ref_error("Physical input target no longer has an owning application"));
  auto identity = read_process_identity(p.processes, *pid);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) {
    return std::unexpected(
        stale_ref_error("Physical input target process exited before input preparation"));
  }
  auto menus = native_menu_ancestry(p.desktop, to_handle(element), d);
  if (!menus) return std::unexpected(std::move(menus.error()));
  if (!menus->empty()) return target_without_window(**identity, true);
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  // Such applications are not expected to be frontmost, nor to keep a main window.
  if (is_non_regular_application(*pid, *until)) return target_without_window(**identity, false);
  return window_target(p, element, **identity, d);
}

}  // namespace

AdapterResult<PhysicalInputTarget> verify_physical_input_target(const Platform& p,
                                                                const AxRef& element,
                                                                const Deadline& d) {
  auto target = find_input_target(p, element, d);
  if (!target) return target;
  if (auto ok = check_physical_preconditions(p, *target, d); !ok)
    return std::unexpected(std::move(ok.error()));
  return target;
}

AdapterResult<void> check_physical_preconditions(const Platform& p,
                                                 const PhysicalInputTarget& target,
                                                 const Deadline& d) {
  if (target.require_frontmost) {
    if (auto ok = verify_target_frontmost_for_input(p, target.process.pid, d); !ok) return ok;
  }
  if (target.window) return require_main_window(p, *target.window, d);
  return {};
}

AdapterResult<void> verify_target_frontmost_for_input(const Platform& p, std::int32_t pid,
                                                      const Deadline& d) {
  auto identity = live_process_identity(p.processes, pid);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return require_app_frontmost(p, *identity, d);
}

AdapterResult<void> require_main_window(const Platform& p, const AxRef& window, const Deadline& d) {
  auto main = read_ax_bool_attribute(p.desktop, window, "AXMain", d);
  if (!main) return std::unexpected(std::move(main.error()));
  if (*main) return {};
  return std::unexpected(with_details(
      with_suggestion(adapter_error(ErrorCode::ActionFailed,
                                    "Target window lost main-window status before physical input "
                                    "delivery"),
                      "Retry after bringing the target window to the front"),
      kNotStarted));
}

AdapterResult<void> check_input_point_occlusion(const Platform& p,
                                                const PhysicalInputTarget& target,
                                                const AxRef& element, const Deadline& d, double x,
                                                double y) {
  if (auto ok = check_physical_preconditions(p, target, d); !ok) return ok;
  if (auto until = ax_deadline_from_budget(d); !until)
    return std::unexpected(std::move(until.error()));
  auto hit = hit_test(p, to_handle(element), x, y, d);
  if (!hit) return std::unexpected(std::move(hit.error()));
  switch (hit->kind) {
    case HitTestOutcome::Kind::ReceivesEvents: {
      auto same = process_instance_unchanged(p.processes, target.process);
      if (!same) return std::unexpected(std::move(same.error()));
      if (*same) return {};
      return std::unexpected(with_details(
          stale_ref_error("Physical input target process instance changed at input delivery"),
          kNotStarted));
    }
    case HitTestOutcome::Kind::Occluded: {
      auto text = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
      const Occluder occluder = hit->occluder.value_or(Occluder{});
      return std::unexpected(
          with_details(adapter_error(ErrorCode::ActionFailed,
                                     "Physical input point is intercepted by another accessibility "
                                     "element"),
                       json{{"occluder_name", text(occluder.name)},
                            {"occluder_role", text(occluder.role)},
                            {"physical_delivery_started", false}}));
    }
    case HitTestOutcome::Kind::Unknown:
      break;
  }
  return std::unexpected(with_details(
      adapter_error(ErrorCode::ActionFailed,
                    "Physical input target could not be proven at the final input point"),
      kNotStarted));
}

AdapterResult<void> prepare_physical_click(const Platform& p, const AxRef& element,
                                           const PhysicalClickRequest& request, bool headed,
                                           bool allow_cursor_move, const Deadline& d) {
  if (!headed || !allow_cursor_move) {
    return std::unexpected(
        policy_denied_error("Physical click fallback is disabled by the current interaction policy",
                            headed, allow_cursor_move));
  }
  // Nothing has been sent before the click itself.
  auto before_input = [](AdapterError e) {
    return std::unexpected(mark_by_count(std::move(e), 0));
  };
  auto target = verify_physical_input_target(p, element, d);
  if (!target) return before_input(std::move(target.error()));
  auto frame = element_frame(p.desktop, to_handle(element), d);
  if (!frame && frame.error().code == ErrorCode::ActionNotSupported) {
    return before_input(
        with_suggestion(adapter_error(ErrorCode::ActionFailed, "Element has no readable bounds"),
                        "AX action failed and CGEvent fallback unavailable"));
  }
  if (!frame) return before_input(std::move(frame.error()));
  if (frame->width <= 0 || frame->height <= 0) {
    return before_input(
        with_suggestion(adapter_error(ErrorCode::ActionFailed, "Element has zero-size bounds"),
                        "Element may be hidden or off-screen. Try 'scroll-to' first."));
  }
  const Point at =
      request.point.value_or(Point{frame->x + frame->width * 0.5, frame->y + frame->height * 0.5});
  if (!(at.x >= frame->x && at.x <= frame->x + frame->width && at.y >= frame->y &&
        at.y <= frame->y + frame->height)) {
    return std::unexpected(
        stale_ref_error("Actionability-verified input point is outside the target's live bounds"));
  }
  if (auto ok = check_mouse_coordinates(at.x, at.y); !ok)
    return before_input(std::move(ok.error()));
  MouseInput click;
  click.kind = MouseInput::Kind::Click;
  click.count = static_cast<std::uint32_t>(request.count);
  click.button = request.button;
  click.x = at.x;
  click.y = at.y;
  return post_mouse_input(p.desktop, click, d, [&]() -> AdapterResult<void> {
    return check_input_point_occlusion(p, *target, element, d, at.x, at.y);
  });
}

}  // namespace tendril::macos
