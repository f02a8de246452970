#include "tendril/macos/actions/hit_testing.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_reads.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/values.hpp"

namespace tendril::macos {

using dt::AxRef;
using Kind = HitTestOutcome::Kind;

namespace {

enum class Relation : std::uint8_t { SameOrInside, Ancestor, Unrelated, Undetermined };

Relation relate_hit_element(dt::Accessibility& ax, const AxRef& target, const AxRef& hit,
                            Instant until) {
  if (target.id() == hit.id()) return Relation::SameOrInside;
  auto inside = is_descendant_of(ax, hit, target, until);
  if (!inside) return Relation::Undetermined;
  if (*inside) return Relation::SameOrInside;
  auto above = is_descendant_of(ax, target, hit, until);
  if (!above) return Relation::Undetermined;
  return *above ? Relation::Ancestor : Relation::Unrelated;
}

std::optional<AxRef> element_at_position(dt::Accessibility& ax, const AxRef& asked, double x,
                                         double y, Instant until) {
  if (!arm(ax, asked, until, CallPolicy::Read)) return std::nullopt;
  AxRef out;
  if (ax.copy_element_at_position(asked, static_cast<float>(x), static_cast<float>(y), out) != 0 ||
      out.is_null()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_text(dt::Accessibility& ax, const AxRef& e, std::string_view name,
                                     Instant until, bool& failed) {
  Read r = copy_until(ax, e, name, until);
  if (r.code != 0) failed = true;
  return r.code == 0 ? as_text(r.value) : std::nullopt;
}

// A frame the element does not report leaves the test undecided; a failed read is an error.
AdapterResult<std::optional<Rect>> strict_frame(dt::Accessibility& ax, const AxRef& e, Deadline d) {
  auto frame = element_frame(ax, to_handle(e), d);
  if (frame) return std::optional<Rect>(*frame);
  if (frame.error().code == ErrorCode::ActionNotSupported) return std::optional<Rect>();
  return std::unexpected(std::move(frame.error()));
}

// The part of the frame visible through the clipping ancestors, up to the application; none
// when the walk cannot tell or nothing is left.
AdapterResult<std::optional<Rect>> visible_part(dt::Accessibility& ax, const AxRef& target,
                                                Rect clip, Instant until, Deadline d) {
  std::set<std::uint64_t> seen;
  AxRef current = target;
  for (int step = 0; step < 50; ++step) {
    if (!seen.insert(current.id()).second) return std::nullopt;
    bool failed = false;
    const std::string role = read_text(ax, current, "AXRole", until, failed).value_or("");
    if (failed) return std::nullopt;
    if (role == "AXApplication") return clip;
    if (is_clipping_role(role)) {
      auto outer = strict_frame(ax, current, d);
      if (!outer) return std::unexpected(std::move(outer.error()));
      if (!*outer) return std::nullopt;
      const double left = std::max(clip.x, (*outer)->x);
      const double top = std::max(clip.y, (*outer)->y);
      const double right = std::min(clip.x + clip.width, (*outer)->x + (*outer)->width);
      const double bottom = std::min(clip.y + clip.height, (*outer)->y + (*outer)->height);
      if (!(right - left > 0) || !(bottom - top > 0)) return std::nullopt;
      clip = Rect{left, top, right - left, bottom - top};
    }
    Read parent = copy_until(ax, current, "AXParent", until);
    if (parent.code != 0) return std::nullopt;
    auto next = as_element(parent.value);
    if (!next) return clip;
    current = std::move(*next);
  }
  return std::nullopt;
}

// What covers the point: its role, name and frame; unknown when one of them cannot be read.
HitTestOutcome describe_occluder(dt::Accessibility& ax, const AxRef& hit, Instant until,
                                 Deadline d) {
  const HitTestOutcome unknown{Kind::Unknown, std::nullopt};
  bool failed = false;
  const auto role = read_text(ax, hit, "AXRole", until, failed);
  const auto subrole = read_text(ax, hit, "AXSubrole", until, failed);
  auto name = read_text(ax, hit, "AXTitle", until, failed);
  if (!name || name->empty()) name = read_text(ax, hit, "AXDescription", until, failed);
  if (failed) return unknown;
  auto bounds = strict_frame(ax, hit, d);
  if (!bounds) return unknown;
  Occluder occluder;
  occluder.role =
      std::string(role ? role_name_for(*role, subrole ? std::optional<std::string_view>(*subrole)
                                                      : std::nullopt)
                       : std::string_view("unknown"));
  if (name && !name->empty()) occluder.name = std::move(*name);
  occluder.bounds = *bounds;
  return HitTestOutcome{Kind::Occluded, std::move(occluder)};
}

}  // namespace

AdapterResult<std::optional<Rect>> visible_area(dt::Accessibility& ax, const AxRef& e, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto frame = strict_frame(ax, e, d);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame || !((*frame)->width > 0) || !((*frame)->height > 0)) return std::optional<Rect>();
  return visible_part(ax, e, **frame, *until, d);
}

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d) {
  dt::Accessibility& ax = p.desktop;
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  const AxRef& t = **held;
  const HitTestOutcome unknown{Kind::Unknown, std::nullopt};
  auto clip = visible_area(ax, t, d);
  if (!clip) return std::unexpected(std::move(clip.error()));
  if (!*clip) return unknown;
  const Rect& c = **clip;
  if (!(x >= c.x && x <= c.x + c.width && y >= c.y && y <= c.y + c.height)) return unknown;

  auto hit = element_at_position(ax, ax.create_system_wide(), x, y, *until);
  if (!hit) return unknown;
  switch (relate_hit_element(ax, t, *hit, *until)) {
    case Relation::SameOrInside:
      return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
    case Relation::Undetermined:
      return unknown;
    case Relation::Ancestor: {
      // The system-wide answer stopped at a container; the application itself may look deeper.
      pid_t pid = 0;
      if (ax.get_pid(t, pid) != 0) return unknown;
      auto inner = element_at_position(ax, ax.create_application(pid), x, y, *until);
      if (inner && relate_hit_element(ax, t, *inner, *until) == Relation::SameOrInside)
        return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
      return unknown;
    }
    case Relation::Unrelated:
      break;
  }
  return describe_occluder(ax, *hit, *until, d);
}

}  // namespace tendril::macos
