#include "tendril/macos/actions/hit_testing.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "tendril/macos/ax/accessors.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tendril/macos/ax/node_properties.hpp"
#include "tendril/macos/ax/role_mapping.hpp"
#include "tendril/macos/ax/strict_reads.hpp"
#include "tendril/macos/ax/typed_reads.hpp"

namespace tendril::macos {

using dt::AxRef;
using nlohmann::json;
using Kind = HitTestOutcome::Kind;

namespace {

constexpr int kClipAncestry = 50;
const HitTestOutcome kUnknown{Kind::Unknown, std::nullopt};

enum class Relation : std::uint8_t { SameOrInside, Ancestor, Unrelated, Undetermined };

Relation relate_hit_element(dt::Accessibility& ax, const AxRef& target, const AxRef& hit,
                            Instant until) {
  if (target == hit) return Relation::SameOrInside;
  auto inside = is_descendant_of(ax, hit, target, until);
  if (!inside) return Relation::Undetermined;
  if (*inside) return Relation::SameOrInside;
  auto above = is_descendant_of(ax, target, hit, until);
  if (!above) return Relation::Undetermined;
  return *above ? Relation::Ancestor : Relation::Unrelated;
}

std::optional<AxRef> copy_element_at_position(dt::Accessibility& ax, const AxRef& asked, double x,
                                              double y, Instant until) {
  if (!arm_ax_messaging_timeout(ax, asked, until)) return std::nullopt;
  AxRef out;
  if (ax.copy_element_at_position(asked, static_cast<float>(x), static_cast<float>(y), out) != 0 ||
      out.is_null()) {
    return std::nullopt;
  }
  return out;
}

// The part of the element's frame visible through its clipping ancestors, up to the
// application; none when the walk cannot tell or nothing is left. Only a failed frame read
// fails it.
AdapterResult<std::optional<Rect>> hit_test_clip_ancestry(dt::Accessibility& ax, const AxRef& e,
                                                          Instant until) {
  auto frame = read_element_frame_strict(ax, e, until);
  if (!frame || !*frame) return frame;
  Rect clip = **frame;
  NodeReadBudget budget;
  std::set<std::uint64_t> seen;
  AxRef current = e;
  for (int step = 0; step < kClipAncestry; ++step) {
    if (!seen.insert(current.id()).second) return std::optional<Rect>{};
    auto role = read_hit_test_text(ax, current, "AXRole", until, budget, "hit_test.clip_role");
    if (!role) return std::optional<Rect>{};
    if (*role == "AXApplication") return std::optional<Rect>(clip);
    if (*role && is_clipping_role(**role)) {
      auto outer = read_element_frame_strict(ax, current, until);
      if (!outer) return std::unexpected(std::move(outer.error()));
      if (!*outer) return std::optional<Rect>{};
      const Rect& o = **outer;
      const double left = std::max(clip.x, o.x);
      const double top = std::max(clip.y, o.y);
      const double right = std::min(clip.x + clip.width, o.x + o.width);
      const double bottom = std::min(clip.y + clip.height, o.y + o.height);
      if (!(right - left > 0) || !(bottom - top > 0)) return std::optional<Rect>{};
      clip = Rect{left, top, right - left, bottom - top};
    }
    auto parent = read_element_attribute_strict(ax, current, "AXParent", until);
    if (!parent) return std::optional<Rect>{};
    if (!*parent) return std::optional<Rect>(clip);
    current = std::move(**parent);
  }
  return std::optional<Rect>{};
}

// What covers the point: its role, its name as the node reader reads it alone, and its frame;
// unknown when one of them cannot be read whole.
HitTestOutcome describe_hit_element(dt::Accessibility& ax, const AxRef& hit, Instant until) {
  NodeReadBudget budget;
  auto role = read_hit_test_text(ax, hit, "AXRole", until, budget, "hit_test.role");
  if (!role) return kUnknown;
  auto subrole = read_hit_test_text(ax, hit, "AXSubrole", until, budget, "hit_test.subrole");
  if (!subrole) return kUnknown;
  TreeLimits limits;
  limits.max_depth = 0;
  QueryStats stats;
  ReadContext context{ax, limits, until, stats, std::nullopt};
  context.budget = budget;
  EvidenceSwitches name_only{};
  name_only.description = name_only.value = name_only.identifiers = name_only.states =
      name_only.bounds = name_only.actions = false;
  auto node = read_node_properties(context, hit, name_only, 0, 0);
  if (!node || node->invalid ||
      node->node.properties.name.kind() == TriState<std::string>::Kind::Unknown) {
    return kUnknown;
  }
  auto bounds = read_element_frame_strict(ax, hit, until);
  if (!bounds) return kUnknown;
  Occluder occluder;
  occluder.role = std::string(
      *role ? role_name_for(**role,
                            *subrole ? std::optional<std::string_view>(**subrole) : std::nullopt)
            : std::string_view("unknown"));
  if (const std::string* name = node->node.properties.name.get()) occluder.name = *name;
  occluder.bounds = *bounds;
  return HitTestOutcome{Kind::Occluded, std::move(occluder)};
}

AdapterResult<HitTestOutcome> hit_test_target_at_point(dt::Accessibility& ax, const AxRef& t,
                                                       Instant until, double x, double y) {
  auto frame = read_element_frame_strict(ax, t, until);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame || !((*frame)->width > 0) || !((*frame)->height > 0)) return kUnknown;
  auto clip = hit_test_clip_ancestry(ax, t, until);
  if (!clip) return std::unexpected(std::move(clip.error()));
  if (!*clip) return kUnknown;
  const Rect& c = **clip;
  // The right and bottom edges belong to the visible part.
  if (!(x >= c.x && x <= c.x + c.width && y >= c.y && y <= c.y + c.height)) return kUnknown;

  auto hit = copy_element_at_position(ax, ax.create_system_wide(), x, y, until);
  if (!hit) return kUnknown;
  switch (relate_hit_element(ax, t, *hit, until)) {
    case Relation::SameOrInside:
      return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
    case Relation::Undetermined:
      return kUnknown;
    case Relation::Ancestor: {
      // The system-wide answer stopped at a container; the application itself may look deeper.
      auto pid = read_element_pid(ax, t, until);
      if (!pid) return kUnknown;
      auto inner = copy_element_at_position(ax, ax.create_application(*pid), x, y, until);
      if (inner && relate_hit_element(ax, t, *inner, until) == Relation::SameOrInside)
        return HitTestOutcome{Kind::ReceivesEvents, std::nullopt};
      return kUnknown;
    }
    case Relation::Unrelated:
      break;
  }
  return describe_hit_element(ax, *hit, until);
}

}  // namespace

AdapterResult<std::optional<std::string>> read_hit_test_text(dt::Accessibility& ax, const AxRef& e,
                                                             std::string_view attribute,
                                                             Instant until, NodeReadBudget& budget,
                                                             std::string_view phase) {
  if (auto armed = arm_ax_messaging_timeout(ax, e, until); !armed)
    return std::unexpected(std::move(armed.error()));
  auto text = read_string_attribute_with_budget(ax, e, attribute, until, budget);
  if (!text) return std::unexpected(observation_read_error(text.error(), phase));
  if (!*text) return std::optional<std::string>{};
  if (!(*text)->complete) {
    return std::unexpected(with_details(
        adapter_error(ErrorCode::AppUnresponsive,
                      "Hit-test text evidence exceeded its observation budget"),
        json{{"attribute", attribute}, {"complete", false}, {"kind", "hit_test_text_incomplete"}}));
  }
  return std::optional<std::string>(std::move((*text)->text));
}

AdapterResult<std::optional<Rect>> visible_area(dt::Accessibility& ax, const AxRef& e, Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto frame = read_element_frame_strict(ax, e, *until);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame || !((*frame)->width > 0) || !((*frame)->height > 0)) return std::optional<Rect>();
  return hit_test_clip_ancestry(ax, e, *until);
}

AdapterResult<HitTestOutcome> hit_test(const Platform& p, const NativeHandle& h, double x, double y,
                                       Deadline d) {
  auto until = ax_deadline_from_budget(d);
  if (!until) return std::unexpected(std::move(until.error()));
  auto held = require_element(h);
  if (!held) return std::unexpected(std::move(held.error()));
  return hit_test_target_at_point(p.desktop, **held, *until, x, y);
}

}  // namespace tendril::macos
