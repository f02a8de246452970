#include "tendril/macos/actions/scroll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "tendril/core/model/records.hpp"
#include "tendril/macos/actions/hit_testing.hpp"
#include "tendril/macos/actions/physical_target.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/mutations.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"
#include "tendril/macos/ax/values.hpp"
#include "tendril/macos/input/mouse.hpp"

namespace tendril::macos {

using dt::AxError;
using dt::AxRef;
using dt::AxValue;
using nlohmann::json;

namespace {

constexpr int kScrollAreaAncestors = 5;
constexpr std::int64_t kBarChildLimit = 128;
constexpr double kMoved = 2.220446049250313e-16;  // 2^-52
constexpr double kBarStep = 0.1;
constexpr std::uint64_t kScrollToVisibleWindowMs = 800;
constexpr std::uint64_t kScrollToVisiblePollMs = 20;
constexpr int kAncestorPasses = 10;
constexpr std::string_view kInspectPosition =
    "Inspect the current scroll position before deciding whether to retry.";

struct DirectionNames {
  std::string_view bar;
  std::string_view bar_action;
  std::string_view page_part;
  std::string_view arrow_part;
  std::string_view page_action;
  bool toward_start;  // up and left lower the bar's value
};

DirectionNames names_for(ScrollDirection d) {
  switch (d) {
    case ScrollDirection::Up:
      return {"AXVerticalScrollBar", "AXDecrement",      "AXDecrementPage",
              "AXDecrementArrow",    "AXScrollUpByPage", true};
    case ScrollDirection::Down:
      return {"AXVerticalScrollBar", "AXIncrement",        "AXIncrementPage",
              "AXIncrementArrow",    "AXScrollDownByPage", false};
    case ScrollDirection::Left:
      return {"AXHorizontalScrollBar", "AXDecrement",        "AXDecrementPage",
              "AXDecrementArrow",      "AXScrollLeftByPage", true};
    case ScrollDirection::Right:
      break;
  }
  return {"AXHorizontalScrollBar", "AXIncrement",         "AXIncrementPage",
          "AXIncrementArrow",      "AXScrollRightByPage", false};
}

AdapterError scroll_read_error(std::string_view attribute, AxError err) {
  const ErrorCode code = err == dt::kAXErrorAPIDisabled        ? ErrorCode::PermDenied
                         : err == dt::kAXErrorInvalidUIElement ? ErrorCode::StaleRef
                         : err == dt::kAXErrorCannotComplete   ? ErrorCode::Timeout
                                                               : ErrorCode::ActionFailed;
  return not_delivered(with_details(
      adapter_error(code, fmt::format("Accessibility read failed for {} during scroll", attribute)),
      json{{"attribute", attribute}, {"ax_error", err}}));
}

// One attribute under the messaging time-out: its value, absent, or the scroll read error; an
// expired deadline fails even after a good read.
AdapterResult<std::optional<AxValue>> scroll_read(dt::Accessibility& ax, const AxRef& e,
                                                  std::string_view attribute, const Deadline& d) {
  const AxCopy copy = copy_ax_attribute_within_deadline(ax, e, attribute, d);
  std::optional<AxValue> value;
  if (copy.code == dt::kAXErrorSuccess) {
    if (!std::holds_alternative<std::monostate>(copy.value.v)) value = copy.value;
  } else if (copy.code != dt::kAXErrorNoValue && copy.code != dt::kAXErrorAttributeUnsupported) {
    return std::unexpected(scroll_read_error(attribute, copy.code));
  }
  if (deadline_is_expired(d)) return std::unexpected(not_delivered(deadline_exceeded_error(d)));
  return value;
}

AdapterResult<std::optional<AxRef>> scroll_read_element(dt::Accessibility& ax, const AxRef& e,
                                                        std::string_view attribute,
                                                        const Deadline& d) {
  auto value = scroll_read(ax, e, attribute, d);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<AxRef>();
  return as_element(**value);
}

AdapterResult<std::optional<std::string>> scroll_read_text(dt::Accessibility& ax, const AxRef& e,
                                                           std::string_view attribute,
                                                           const Deadline& d) {
  auto value = scroll_read(ax, e, attribute, d);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return as_text(**value);
}

AdapterResult<std::optional<double>> scroll_read_number(dt::Accessibility& ax, const AxRef& e,
                                                        const Deadline& d) {
  auto value = scroll_read(ax, e, "AXValue", d);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<double>();
  const auto& v = (*value)->v;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  if (const auto* n = std::get_if<double>(&v)) return *n;
  return std::optional<double>();
}

AdapterResult<std::optional<Rect>> strict_frame(dt::Accessibility& ax, const AxRef& e,
                                                const Deadline& d) {
  if (auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Read); !armed)
    return std::unexpected(not_delivered(std::move(armed.error())));
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(not_delivered(std::move(until.error())));
  auto frame = read_element_frame_strict(ax, e, *until);
  if (!frame) return std::unexpected(not_delivered(std::move(frame.error())));
  return frame;
}

AdapterError stopped_error(std::string_view action, std::uint32_t done, std::uint32_t requested,
                           const AdapterError* source) {
  json details{{"action_may_have_completed", true},
               {"completed_steps", done},
               {"requested_steps", requested}};
  if (source) {
    details["source_code"] = error_code_name(source->code);
    details["source_message"] = source->message;
  }
  return delivered_unverified(with_suggestion(
      with_details(adapter_error(source ? source->code : ErrorCode::ActionFailed,
                                 fmt::format("{} stopped after {} of {} requested scroll steps",
                                             action, done, requested)),
                   std::move(details)),
      kInspectPosition));
}

// The action `amount` times: whether it was done. A first press the element does not offer
// is not done; presses that stop part way fail, since some may have moved the content.
AdapterResult<bool> repeated_press(dt::Accessibility& ax, const AxRef& e, std::string_view action,
                                   std::uint32_t amount, const Deadline& d) {
  for (std::uint32_t done = 0; done < amount; ++done) {
    auto armed = set_ax_messaging_deadline(ax, e, d, CallPolicy::Write);
    AdapterResult<bool> performed = armed ? perform_advertised_ax_action(ax, e, action, d)
                                          : std::unexpected(not_delivered(armed.error()));
    if (!performed) {
      AdapterError err = std::move(performed.error());
      if (deadline_is_expired(d) && err.code == ErrorCode::Timeout)
        return std::unexpected(done > 0 ? at_least_unverified(std::move(err)) : std::move(err));
      if (done == 0) return std::unexpected(std::move(err));
      return std::unexpected(stopped_error(action, done, amount, &err));
    }
    if (!*performed) {
      if (done == 0) return false;
      return std::unexpected(stopped_error(action, done, amount, nullptr));
    }
    if (deadline_is_expired(d))
      return std::unexpected(delivered_unverified(deadline_exceeded_error(d)));
  }
  return true;
}

// The bar's value moved one tenth of its range per step: whether it moved as asked (absent
// when there was nothing to write).
AdapterResult<bool> write_bar_value(dt::Accessibility& ax, const AxRef& bar,
                                    const DirectionNames& names, std::uint32_t amount,
                                    const Deadline& d) {
  auto value = scroll_read_number(ax, bar, d);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || !std::isfinite(**value)) return false;
  const double current = **value;
  const double step = amount * kBarStep;
  const double target =
      names.toward_start ? std::max(current - step, 0.0) : std::min(current + step, 1.0);
  if (std::fabs(target - current) <= kMoved) return false;
  auto err =
      set_ax_attribute_within_deadline(ax, bar, "AXValue", AxValue{static_cast<float>(target)}, d);
  if (!err) return std::unexpected(not_delivered(std::move(err.error())));
  auto written = map_ax_mutation_error("AXValue", "AXUIElementSetAttributeValue", *err);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written != Mutation::Done) return false;
  if (deadline_is_expired(d))
    return std::unexpected(delivered_unverified(deadline_exceeded_error(d)));
  auto after = scroll_read_number(ax, bar, d);
  auto unverified = [](AdapterError e) {
    return delivered_unverified(with_suggestion(std::move(e), kInspectPosition));
  };
  if (!after) return std::unexpected(unverified(std::move(after.error())));
  if (!*after)
    return std::unexpected(unverified(adapter_error(
        ErrorCode::ActionFailed, "Scrollbar AXValue disappeared after a successful write")));
  const double moved = names.toward_start ? current - **after : **after - current;
  if (moved > kMoved) return true;
  return std::unexpected(unverified(
      adapter_error(ErrorCode::ActionFailed,
                    "Scrollbar AXValue write completed without the requested movement")));
}

// The first arrow or page part of the bar for the direction that takes the presses.
AdapterResult<bool> press_bar_part(dt::Accessibility& ax, const AxRef& bar,
                                   const DirectionNames& names, std::uint32_t amount,
                                   const Deadline& d) {
  auto children = read_ax_element_array(ax, bar, "AXChildren", kBarChildLimit, d);
  if (!children) return std::unexpected(scroll_read_error("AXChildren", children.error()));
  if (deadline_is_expired(d)) return std::unexpected(not_delivered(deadline_exceeded_error(d)));
  if (!*children) return false;
  if (static_cast<std::int64_t>((*children)->size()) == kBarChildLimit)
    return std::unexpected(not_delivered(
        with_details(adapter_error(ErrorCode::AppUnresponsive,
                                   "Scroll sub-element lookup reached its bounded child limit"),
                     json{{"complete", false}})));
  for (const AxRef& child : **children) {
    auto subrole = scroll_read_text(ax, child, "AXSubrole", d);
    if (!subrole) return std::unexpected(std::move(subrole.error()));
    if (!*subrole || (**subrole != names.page_part && **subrole != names.arrow_part)) continue;
    auto done = repeated_press(ax, child, "AXPress", amount, d);
    if (!done || *done) return done;
  }
  return false;
}

AdapterResult<ScrollResult> wheel_scroll(const Platform& p, const AxRef& target,
                                         ScrollDirection direction, std::uint32_t amount,
                                         const Deadline& d) {
  auto checked = verify_physical_input_target(p, target, d);
  if (!checked) return std::unexpected(not_delivered(std::move(checked.error())));
  auto area = visible_area(p.desktop, target, d);
  if (!area) return std::unexpected(not_delivered(std::move(area.error())));
  if (!*area)
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::ActionFailed, "Scroll target has no visible delivery area")));
  const double x = (*area)->x + (*area)->width / 2;
  const double y = (*area)->y + (*area)->height / 2;
  if (auto clear = check_input_point_occlusion(p, *checked, target, d, x, y); !clear)
    return std::unexpected(not_delivered(std::move(clear.error())));
  const auto lines = static_cast<std::int32_t>(amount);
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  switch (direction) {
    case ScrollDirection::Up:
      vertical = lines;
      break;
    case ScrollDirection::Down:
      vertical = -lines;
      break;
    case ScrollDirection::Left:
      horizontal = -lines;
      break;
    case ScrollDirection::Right:
      horizontal = lines;
      break;
  }
  if (auto posted = post_scroll_wheel(p.desktop, vertical, horizontal, {}, d, x, y); !posted)
    return std::unexpected(std::move(posted.error()));
  return ScrollResult{StepMechanism::PhysicalSynthetic, false};
}

AdapterResult<ScrollResult> semantic_scroll(dt::Accessibility& ax, const AxRef& target,
                                            ScrollDirection direction, std::uint32_t amount,
                                            const Deadline& d) {
  const DirectionNames names = names_for(direction);
  constexpr ScrollResult kActed{StepMechanism::SemanticApi, false};
  auto bar = scroll_read_element(ax, target, names.bar, d);
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (*bar) {
    auto pressed = repeated_press(ax, **bar, names.bar_action, amount, d);
    if (!pressed) return std::unexpected(std::move(pressed.error()));
    if (*pressed) return kActed;
    auto written = write_bar_value(ax, **bar, names, amount, d);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) return ScrollResult{StepMechanism::SemanticApi, true};
    auto part = press_bar_part(ax, **bar, names, amount, d);
    if (!part) return std::unexpected(std::move(part.error()));
    if (*part) return kActed;
  }
  auto paged = repeated_press(ax, target, names.page_action, amount, d);
  if (!paged) return std::unexpected(std::move(paged.error()));
  if (*paged) return kActed;
  return std::unexpected(not_delivered(with_suggestion(
      with_details(adapter_error(ErrorCode::ActionNotSupported,
                                 "Element advertises Scroll but no scroll mechanism moved its "
                                 "content"),
                   json{{"kind", "scroll_advertised_but_inert"}}),
      "The application publishes the scroll actions without implementing them. Try the parent "
      "container, or use '--headed' for a physical wheel scroll.")));
}

enum class Placement { Inside, Up, Down, Left, Right };

Placement placement(const Rect& e, const Rect& viewport) {
  if (e.y < viewport.y) return Placement::Up;
  if (e.y + e.height > viewport.y + viewport.height) return Placement::Down;
  if (e.x < viewport.x) return Placement::Left;
  if (e.x + e.width > viewport.x + viewport.width) return Placement::Right;
  return Placement::Inside;
}

// The scroll area the element lies in (the one around it when it is one itself), else its
// window.
AdapterResult<AxRef> viewport_of(dt::Accessibility& ax, const AxRef& e, const Deadline& d) {
  auto area = find_scroll_area(ax, e, d);
  if (!area) return std::unexpected(std::move(area.error()));
  if (*area && !(**area == e)) return std::move(**area);
  if (*area) {
    auto parent = scroll_read_element(ax, e, "AXParent", d);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (*parent) {
      auto outer = find_scroll_area(ax, **parent, d);
      if (!outer) return std::unexpected(std::move(outer.error()));
      if (*outer) return std::move(**outer);
    }
  }
  auto window = scroll_read_element(ax, e, "AXWindow", d);
  if (!window) return std::unexpected(std::move(window.error()));
  if (!*window)
    return std::unexpected(not_delivered(adapter_error(
        ErrorCode::ActionFailed, "Target window is unavailable; visibility cannot be verified")));
  return std::move(**window);
}

AdapterResult<ChainStepOutcome> scroll_ancestors(const Platform& p, const AxRef& e,
                                                 const Deadline& d) {
  dt::Accessibility& ax = p.desktop;
  bool scrolled = false;
  auto fail = [&](AdapterError err) -> AdapterResult<ChainStepOutcome> {
    if (scrolled) return std::unexpected(at_least_unverified(std::move(err)));
    if (err.delivery == DispatchDisposition::Unknown) err = not_delivered(std::move(err));
    return std::unexpected(std::move(err));
  };
  for (int pass = 0; pass < kAncestorPasses; ++pass) {
    auto frame = strict_frame(ax, e, d);
    if (!frame) return fail(std::move(frame.error()));
    if (!*frame) return fail(adapter_error(ErrorCode::ActionFailed, "Target has no bounds"));
    auto viewport = viewport_of(ax, e, d);
    if (!viewport) return fail(std::move(viewport.error()));
    auto bounds = strict_frame(ax, *viewport, d);
    if (!bounds) return fail(std::move(bounds.error()));
    if (!*bounds)
      return fail(adapter_error(ErrorCode::ActionFailed, "Target viewport has no bounds"));
    const Placement where = placement(**frame, **bounds);
    if (where == Placement::Inside) {
      auto visible = target_visible(ax, e, d);
      if (!visible) return fail(std::move(visible.error()));
      if (*visible)
        return scrolled ? ChainStepOutcome::Verified : ChainStepOutcome::AlreadySatisfied;
      return fail(adapter_error(ErrorCode::ActionFailed,
                                "Target remains clipped or its visible bounds are unknown"));
    }
    auto parent = scroll_read_element(ax, e, "AXParent", d);
    if (!parent) return fail(std::move(parent.error()));
    if (!*parent)
      return fail(adapter_error(ErrorCode::ActionNotSupported, "Target has no ancestor to scroll"));
    const ScrollDirection direction = where == Placement::Up     ? ScrollDirection::Up
                                      : where == Placement::Down ? ScrollDirection::Down
                                      : where == Placement::Left ? ScrollDirection::Left
                                                                 : ScrollDirection::Right;
    auto moved = scroll_element(p, **parent, direction, 1, false, false, d);
    if (!moved) return fail(std::move(moved.error()));
    scrolled = true;
  }
  return std::unexpected(delivered_unverified(adapter_error(
      ErrorCode::ActionFailed, "Semantic ancestor scrolling did not bring the target into view")));
}

std::optional<std::uint64_t> hash_of(const std::optional<Rect>& frame) {
  return frame ? bounds_hash(*frame) : std::nullopt;
}

}  // namespace

AdapterResult<std::optional<AxRef>> find_scroll_area(dt::Accessibility& ax, const AxRef& e,
                                                     const Deadline& deadline) {
  AxRef current = e;
  for (int level = 0; level <= kScrollAreaAncestors; ++level) {
    auto role = scroll_read_text(ax, current, "AXRole", deadline);
    if (!role) return std::unexpected(std::move(role.error()));
    if (*role && **role == "AXScrollArea") return std::optional<AxRef>(std::move(current));
    if (level == kScrollAreaAncestors) break;
    auto parent = scroll_read_element(ax, current, "AXParent", deadline);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) break;
    current = std::move(**parent);
  }
  return std::optional<AxRef>();
}

AdapterResult<ScrollResult> scroll_element(const Platform& p, const AxRef& e,
                                           ScrollDirection direction, std::uint32_t amount,
                                           bool headed, bool allow_cursor_move,
                                           const Deadline& deadline) {
  if (amount < 1 || amount > kMaxScrollAmount)
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::InvalidArgs, "Scroll amount must be between 1 and 1000")));
  auto area = find_scroll_area(p.desktop, e, deadline);
  if (!area) return std::unexpected(std::move(area.error()));
  const AxRef target = area->value_or(e);
  if (headed && allow_cursor_move) return wheel_scroll(p, target, direction, amount, deadline);
  return semantic_scroll(p.desktop, target, direction, amount, deadline);
}

AdapterResult<bool> target_visible(dt::Accessibility& ax, const AxRef& e,
                                   const Deadline& deadline) {
  auto window = scroll_read_element(ax, e, "AXWindow", deadline);
  if (!window) return std::unexpected(std::move(window.error()));
  if (!*window) return false;
  auto area = visible_area(ax, e, deadline);
  if (!area) return std::unexpected(std::move(area.error()));
  if (!*area) return false;
  const Rect& r = **area;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && r.width > 0 && r.height > 0;
}

AdapterResult<ChainStepOutcome> scroll_target_into_view(const Platform& p, const AxRef& e,
                                                        const Deadline& deadline) {
  dt::Accessibility& ax = p.desktop;
  auto before = strict_frame(ax, e, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  auto shown = perform_advertised_ax_action(ax, e, "AXScrollToVisible", deadline);
  if (!shown) return std::unexpected(std::move(shown.error()));
  if (*shown) {
    const Deadline window = deadline_capped(deadline, Duration::from_ms(kScrollToVisibleWindowMs));
    while (true) {
      auto visible = target_visible(ax, e, deadline);
      if (!visible) return std::unexpected(at_least_unverified(std::move(visible.error())));
      if (*visible) return ChainStepOutcome::Verified;
      if (deadline_is_expired(deadline))
        return std::unexpected(delivered_unverified(
            with_details(deadline_exceeded_error(deadline),
                         json{{"verification", "scroll_visibility_not_observed"}})));
      if (deadline_is_expired(window)) {
        auto after = strict_frame(ax, e, deadline);
        if (!after) return std::unexpected(at_least_unverified(std::move(after.error())));
        if (before->has_value() != after->has_value() || hash_of(*before) != hash_of(*after))
          return std::unexpected(delivered_unverified(with_suggestion(
              adapter_error(ErrorCode::ActionFailed,
                            "AXScrollToVisible completed but target visibility was not verified"),
              "Inspect target visibility before deciding whether to scroll again.")));
        break;
      }
      sleep_for(std::min(deadline_remaining(window), Duration::from_ms(kScrollToVisiblePollMs)));
    }
  }
  return scroll_ancestors(p, e, deadline);
}

}  // namespace tendril::macos
