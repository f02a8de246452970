#include "xlsx_engine/visuals/sheet_visuals.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>

#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/visuals/anchors.hpp"
#include "xlsx_engine/visuals/chart_part.hpp"
#include "xlsx_engine/visuals/chart_sources.hpp"
#include "xlsx_engine/visuals/groups.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool zero_size(const DrawingAnchor& a) {
  return a.from_row == a.to_row && a.from_row_offset == a.to_row_offset &&
         a.from_column == a.to_column && a.from_column_offset == a.to_column_offset;
}

std::vector<pugi::xml_node> anchor_elements(const pugi::xml_node& document) {
  std::vector<pugi::xml_node> anchors;
  find_in_subtree_if(document, [&](const pugi::xml_node& node) {
    if (is_drawing_anchor(node)) anchors.push_back(node);
    return false;
  });
  return anchors;
}

std::map<std::string, std::string> read_slicer_captions(Archive& archive,
                                                        std::string_view worksheet_part,
                                                        const RelationshipList& rels) {
  std::map<std::string, std::string> captions;
  for (const auto& [id, rel] : rels) {
    if (!rel.type.ends_with("/slicer") && !rel.type.ends_with("/timeline")) continue;
    auto part = resolve_relationship_target(worksheet_part, rel.target);
    if (!part) continue;
    auto doc = read_optional_part_tree(archive, *part, *part);
    if (!doc || !*doc) continue;
    find_in_subtree_if(**doc, [&](const pugi::xml_node& node) {
      if (has_local_name(node, "slicer") || has_local_name(node, "timeline")) {
        const auto name = attribute_by_local_name(node, "name");
        const auto caption = attribute_by_local_name(node, "caption");
        if (name && caption) captions.insert_or_assign(std::string(*name), std::string(*caption));
      }
      return false;
    });
  }
  return captions;
}

struct DrawingContext {
  Archive& archive;
  const DrawingTheme& theme;
  ChartSources& sources;
  const std::string& sheet_id;
  const std::string& drawing_path;
  const RelationshipMap& rels;
  const std::set<std::uint32_t>& vml_shape_ids;
  const std::map<std::string, std::string>& slicer_captions;
};

// The relationship target of an element's id, resolved; none for a missing id or relationship.
EngineResult<std::optional<std::string>> element_target(const pugi::xml_node& element,
                                                        const DrawingContext& c) {
  const auto id = element ? find_rel_id_attr(element) : std::nullopt;
  if (!id) return std::optional<std::string>{};
  const auto rel = c.rels.find(std::string(*id));
  if (rel == c.rels.end()) return std::optional<std::string>{};
  auto path = resolve_relationship_target(c.drawing_path, rel->second.target);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional<std::string>{std::move(*path)};
}

pugi::xml_node slicer_frame(const pugi::xml_node& anchor) {
  return find_in_subtree_if(anchor, [](const pugi::xml_node& node) {
    if (!has_local_name(node, "graphicData")) return false;
    const auto uri = attribute_by_local_name(node, "uri");
    return uri && (uri->ends_with("/slicer") || uri->ends_with("/timeslicer"));
  });
}

EngineResult<void> read_anchor(const pugi::xml_node& element, std::uint64_t k,
                               const std::string& id, const DrawingContext& c,
                               std::vector<Visual>& out) {
  const auto position = read_anchor_position(element);
  if (!position) return {};
  bool hidden = false, placeholder = false;
  if (const pugi::xml_node properties = first_descendant_named(element, "cNvPr")) {
    const auto flag = attribute_by_local_name(properties, "hidden");
    hidden = flag && (*flag == "true" || *flag == "1");
    const auto number = parse_unsigned_text(attribute_by_local_name(properties, "id"));
    placeholder = number && *number <= UINT32_MAX &&
                  c.vml_shape_ids.contains(static_cast<std::uint32_t>(*number));
  }
  if (hidden && !placeholder) return {};
  const auto name = read_shape_name(element);
  auto visual = [&](std::string kind) {
    Visual v;
    v.id = id;
    v.sheet_id = c.sheet_id;
    v.kind = std::move(kind);
    v.anchor = *position;
    v.name = name;
    return v;
  };

  if (const pugi::xml_node group = find_child_element(element, "grpSp")) {
    const pugi::xml_node xfrm = find_group_xfrm(group);
    const double cx = read_child_attr_f64(xfrm, "ext", "cx").value_or(0.0);
    const double cy = read_child_attr_f64(xfrm, "ext", "cy").value_or(0.0);
    if (!(cx > 0 && cy > 0)) return {};
    std::uint64_t counter = 0;
    return read_group_transform(
        group, GroupFrame{0, 0, cx, cy},
        GroupContext{*position, id, &counter, c.sheet_id, c.drawing_path, &c.theme, &c.rels}, out);
  }
  if (const pugi::xml_node shape = find_in_subtree_if(element, [&](const pugi::xml_node& node) {
        return node != element && (has_local_name(node, "sp") || has_local_name(node, "cxnSp"));
      })) {
    Visual v = read_drawing_shape(
        shape, *position, ShapeContext{id, c.sheet_id, name, c.drawing_path, k}, c.theme, c.rels);
    if (!(hidden && placeholder)) v.placeholder_shape_id.reset();
    out.push_back(std::move(v));
    return {};
  }
  if (const pugi::xml_node chart = first_descendant_named(element, "chart")) {
    auto target = element_target(chart, c);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return {};
    auto spec = load_chart_part(c.archive, **target, c.theme, &c.sources);
    if (!spec) return std::unexpected(std::move(spec.error()));
    Visual v = visual("chart");
    v.chart_path = std::move(**target);
    v.chart = std::move(*spec);
    v.drawing_path = c.drawing_path;
    v.drawing_index = k;
    out.push_back(std::move(v));
    return {};
  }
  if (const pugi::xml_node picture = first_descendant_named(element, "pic")) {
    const pugi::xml_node blip = first_descendant_named(picture, "blip");
    const auto rel_id = blip ? find_rel_id_attr(blip) : std::nullopt;
    if (!rel_id || !c.rels.contains(std::string(*rel_id)) || zero_size(*position)) return {};
    auto target = element_target(blip, c);
    if (!target) return std::unexpected(std::move(target.error()));
    Visual v = visual("image");
    if (auto type = media_type_for_path(**target)) v.media_type = std::string(*type);
    v.media_path = std::move(**target);
    v.opacity = read_alpha_mod_fix(blip);
    v.crop = read_src_rect(picture);
    v.drawing_path = c.drawing_path;
    v.drawing_index = k;
    out.push_back(std::move(v));
    return {};
  }
  if (const pugi::xml_node frame = slicer_frame(element)) {
    const pugi::xml_node first = frame.find_child(
        [](const pugi::xml_node& node) { return node.type() == pugi::node_element; });
    const auto slicer_name = first ? attribute_by_local_name(first, "name") : std::nullopt;
    if (!slicer_name) return {};
    Visual v = visual("slicer");
    v.name = std::string(*slicer_name);
    const auto caption = c.slicer_captions.find(*v.name);
    v.text = caption != c.slicer_captions.end() ? caption->second : *v.name;
    out.push_back(std::move(v));
  }
  return {};
}

// Embedded objects take the place of their hidden placeholder shapes, or are appended.
void place_ole_objects(const SheetVisualSource& sheet, const std::set<std::uint32_t>& vml_shape_ids,
                       std::size_t sheet_start, std::uint64_t& ole_counter,
                       std::vector<Visual>& visuals) {
  auto is_placeholder = [&](const Visual& v) {
    return v.kind == "shape" && v.placeholder_shape_id &&
           vml_shape_ids.contains(*v.placeholder_shape_id);
  };
  std::unordered_map<std::uint32_t, std::size_t> placeholders;
  for (std::size_t i = sheet_start; i < visuals.size(); ++i) {
    if (is_placeholder(visuals[i])) placeholders.try_emplace(*visuals[i].placeholder_shape_id, i);
  }
  for (const VmlObject& object : sheet.vml_objects) {
    const auto placeholder = placeholders.find(object.shape_id);
    std::optional<DrawingAnchor> anchor = object.anchor;
    if (!anchor && placeholder != placeholders.end()) anchor = visuals[placeholder->second].anchor;
    if (!anchor || zero_size(*anchor)) continue;
    Visual v;
    v.id = "ole-" + std::to_string(++ole_counter);
    v.sheet_id = sheet.sheet_id;
    v.kind = "ole";
    v.anchor = *anchor;
    if (object.media_path) {
      if (auto type = media_type_for_path(*object.media_path)) v.media_type = std::string(*type);
    }
    v.media_path = object.media_path;
    v.fill_color = object.fill_color;
    v.line_color = object.stroke_color;
    v.prog_id = object.prog_id;
    if (placeholder != placeholders.end()) {
      visuals[placeholder->second] = std::move(v);
    } else {
      visuals.push_back(std::move(v));
    }
  }
  std::vector<Visual> kept(std::make_move_iterator(visuals.begin()),
                           std::make_move_iterator(visuals.begin() + sheet_start));
  for (std::size_t i = sheet_start; i < visuals.size(); ++i) {
    if (!is_placeholder(visuals[i])) kept.push_back(std::move(visuals[i]));
  }
  visuals = std::move(kept);
}

}  // namespace

EngineResult<std::vector<Visual>> collect_sheet_visuals(
    Archive& archive, const std::vector<SheetVisualSource>& sheets, const DrawingTheme& theme,
    SourceFormatContext& source_formats) {
  std::vector<Visual> visuals;
  warm_source_format_cache(archive, source_formats, list_chart_parts(archive));
  ChartSources sources{archive, source_formats};
  std::uint64_t ole_counter = 0;
  // Ids count the anchors of earlier sheets' drawings, so they stay unique in the workbook.
  std::uint64_t anchors_before = 0;
  for (const SheetVisualSource& sheet : sheets) {
    auto rels = read_part_relationship_list(archive, sheet.path);
    if (!rels) return std::unexpected(std::move(rels.error()));
    std::set<std::uint32_t> vml_shape_ids;
    for (const auto& object : sheet.vml_objects) vml_shape_ids.insert(object.shape_id);
    const auto captions = read_slicer_captions(archive, sheet.path, *rels);
    const std::size_t sheet_start = visuals.size();

    if (const Relationship* drawing_rel = first_relationship_of_kind(*rels, "/drawing")) {
      auto drawing_path = resolve_relationship_target(sheet.path, drawing_rel->target);
      if (!drawing_path) return std::unexpected(std::move(drawing_path.error()));
      auto text = read_optional_metadata_part(archive, *drawing_path);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) {
        return std::unexpected(
            EngineError::workbook(fmt::format("Workbook is missing {}.", *drawing_path)));
      }
      auto doc = parse_xml_part(**text, *drawing_path);
      if (!doc) return std::unexpected(std::move(doc.error()));
      auto drawing_rels = read_part_relationships(archive, *drawing_path);
      if (!drawing_rels) return std::unexpected(std::move(drawing_rels.error()));

      const DrawingContext context{archive,       theme,         sources,       sheet.sheet_id,
                                   *drawing_path, *drawing_rels, vml_shape_ids, captions};
      const auto anchors = anchor_elements(**doc);
      std::vector<Visual> sheet_visuals;
      for (std::uint64_t k = 0; k < anchors.size(); ++k) {
        const std::string id = "visual-" + std::to_string(anchors_before + 1 + k);
        auto read = read_anchor(anchors[k], k, id, context, sheet_visuals);
        if (!read) return std::unexpected(std::move(read.error()));
      }
      anchors_before += anchors.size();
      for (Visual& v : sheet_visuals) {
        if (v.drawing_index && *v.drawing_index < anchors.size()) {
          read_drawing_anchor(v, anchors[*v.drawing_index], *drawing_rels);
        }
        if (v.kind == "chart" && v.chart_path && !v.chart) {
          auto spec = load_chart_part(archive, *v.chart_path, theme, &sources);
          if (!spec) return std::unexpected(std::move(spec.error()));
          v.chart = std::move(*spec);
        }
      }
      for (Visual& v : sheet_visuals) visuals.push_back(std::move(v));
    }
    place_ole_objects(sheet, vml_shape_ids, sheet_start, ole_counter, visuals);
  }
  return visuals;
}

std::optional<std::string> match_comment_picture(std::string_view requested_id,
                                                 const CommentInfo& comment) {
  if (comment.image && comment.image->id == requested_id) return comment.image->path;
  return std::nullopt;
}

}  // namespace xlsx_engine
