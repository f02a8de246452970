#include "xlsx_engine/visuals/groups.hpp"

#include <cmath>
#include <limits>

#include "xlsx_engine/visuals/anchors.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

enum class MemberKind { Group, Shape, Picture, ChartFrame, Other };

MemberKind member_kind(const pugi::xml_node& child) {
  const std::string_view name = xml_local_name(child.name());
  if (name == "grpSp") return MemberKind::Group;
  if (name == "sp" || name == "cxnSp") return MemberKind::Shape;
  if (name == "pic") return MemberKind::Picture;
  if (name == "graphicFrame") return MemberKind::ChartFrame;
  return MemberKind::Other;
}

bool is_hidden(const pugi::xml_node& child) {
  const pugi::xml_node properties = find_in_subtree(child, "cNvPr");
  const auto hidden = properties ? attribute_by_local_name(properties, "hidden") : std::nullopt;
  return hidden && (*hidden == "true" || *hidden == "1");
}

std::int64_t add_offset(std::int64_t base, std::int64_t delta) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                   static_cast<std::uint64_t>(delta));
}

// The member's relationship target, resolved; none when the element, its id
// or the relationship is missing.
EngineResult<std::optional<std::string>> member_target(const pugi::xml_node& element,
                                                       const GroupContext& context) {
  if (!element) return std::optional<std::string>{};
  const auto id = find_rel_id_attr(element);
  if (!id) return std::optional<std::string>{};
  const auto rel = context.relationships->find(std::string(*id));
  if (rel == context.relationships->end()) return std::optional<std::string>{};
  auto path = resolve_relationship_target(context.drawing_path, rel->second.target);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional<std::string>{std::move(*path)};
}

}  // namespace

std::int64_t nearest_i64(double value) {
  const double r = std::round(value);
  if (!(r >= -9.2233720368547758e18)) return std::numeric_limits<std::int64_t>::min();
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

pugi::xml_node find_group_xfrm(const pugi::xml_node& group) {
  const pugi::xml_node properties = find_child_element(group, "grpSpPr");
  return properties ? find_child_element(properties, "xfrm") : pugi::xml_node{};
}

EngineResult<void> read_group_transform(const pugi::xml_node& group, const GroupFrame& frame,
                                        const GroupContext& context, std::vector<Visual>& out,
                                        std::size_t depth) {
  if (depth > kGroupDepthLimit) return {};
  const pugi::xml_node xfrm = find_group_xfrm(group);
  const double off_x = read_child_attr_f64(xfrm, "chOff", "x").value_or(0.0);
  const double off_y = read_child_attr_f64(xfrm, "chOff", "y").value_or(0.0);
  const auto ext_x = read_child_attr_f64(xfrm, "chExt", "cx");
  const auto ext_y = read_child_attr_f64(xfrm, "chExt", "cy");
  // Without a child extent the child space is the frame itself.
  const double sx = ext_x && *ext_x > 0 ? frame.cx / *ext_x : 1.0;
  const double sy = ext_y && *ext_y > 0 ? frame.cy / *ext_y : 1.0;

  for (const pugi::xml_node& child : group.children()) {
    if (child.type() != pugi::node_element) continue;
    const MemberKind kind = member_kind(child);
    if (kind == MemberKind::Other || is_hidden(child)) continue;
    const pugi::xml_node child_xfrm = find_in_subtree(child, "xfrm");
    const auto x = read_child_attr_f64(child_xfrm, "off", "x");
    const auto y = read_child_attr_f64(child_xfrm, "off", "y");
    const auto cx = read_child_attr_f64(child_xfrm, "ext", "cx");
    const auto cy = read_child_attr_f64(child_xfrm, "ext", "cy");
    if (!x || !y || !cx || !cy) continue;
    const GroupFrame placed{frame.x + sx * (*x - off_x), frame.y + sy * (*y - off_y), sx * *cx,
                            sy * *cy};
    if (kind == MemberKind::Group) {
      auto nested = read_group_transform(child, placed, context, out, depth + 1);
      if (!nested) return nested;
      continue;
    }
    ++*context.counter;
    const std::string id = context.id_prefix + "-" + std::to_string(*context.counter);
    DrawingAnchor anchor;
    anchor.from_row = anchor.to_row = context.anchor.from_row;
    anchor.from_column = anchor.to_column = context.anchor.from_column;
    const std::int64_t left = nearest_i64(placed.x), top = nearest_i64(placed.y);
    const std::int64_t right = nearest_i64(placed.x + placed.cx);
    const std::int64_t bottom = nearest_i64(placed.y + placed.cy);
    anchor.from_row_offset = add_offset(context.anchor.from_row_offset, top);
    anchor.from_column_offset = add_offset(context.anchor.from_column_offset, left);
    anchor.to_row_offset = add_offset(context.anchor.from_row_offset, bottom);
    anchor.to_column_offset = add_offset(context.anchor.from_column_offset, right);
    const auto name = read_shape_name(child);
    auto member = [&](std::string kind_text) {
      Visual v;
      v.id = id;
      v.sheet_id = context.sheet_id;
      v.kind = std::move(kind_text);
      v.anchor = anchor;
      v.name = name;
      v.drawing_path = context.drawing_path;
      return v;
    };

    if (kind == MemberKind::Shape) {
      Visual v = read_drawing_shape(
          child, anchor,
          ShapeContext{id, context.sheet_id, name, context.drawing_path, std::nullopt},
          *context.theme, *context.relationships);
      read_drawing_anchor(v, child, *context.relationships);
      out.push_back(std::move(v));
    } else if (kind == MemberKind::ChartFrame) {
      auto target = member_target(find_in_subtree(child, "chart"), context);
      if (!target) return std::unexpected(std::move(target.error()));
      if (!*target) continue;
      Visual v = member("chart");
      v.chart_path = std::move(**target);
      out.push_back(std::move(v));
    } else {
      const pugi::xml_node blip = find_in_subtree(child, "blip");
      if (!blip || !find_rel_id_attr(blip) ||
          !context.relationships->contains(std::string(*find_rel_id_attr(blip)))) {
        continue;
      }
      if (left == right && top == bottom) continue;
      auto target = member_target(blip, context);
      if (!target) return std::unexpected(std::move(target.error()));
      Visual v = member("image");
      if (auto type = media_type_for_path(**target)) v.media_type = std::string(*type);
      v.media_path = std::move(**target);
      v.opacity = read_alpha_mod_fix(blip);
      v.crop = read_src_rect(child);
      read_drawing_anchor(v, child, *context.relationships);
      if (v.rotation) {
        v.frame_width = placed.cx;
        v.frame_height = placed.cy;
      }
      out.push_back(std::move(v));
    }
  }
  return {};
}

}  // namespace xlsx_engine
