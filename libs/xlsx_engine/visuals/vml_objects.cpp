#include "xlsx_engine/visuals/vml_objects.hpp"

#include <unordered_map>

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/visuals/anchors.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

using pelto::encoding::trim_unicode_white_space;

std::optional<std::uint32_t> parse_u32(std::optional<std::string_view> text) {
  const auto n = parse_unsigned_text(text);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

struct VmlShape {
  std::optional<std::string> image_path;
  std::optional<std::string> stroke_color;
  std::optional<std::string> fill_color;
  std::optional<DrawingAnchor> anchor;
};

// Eight comma-separated numbers: columns, rows and pixel offsets.
std::optional<DrawingAnchor> read_vml_anchor(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = trim_unicode_white_space(text.substr(start, comma - start));
    const auto n = parse_plain_i64(piece);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 8) return std::nullopt;
  if (numbers[0] < 0 || numbers[2] < 0 || numbers[4] < 0 || numbers[6] < 0) return std::nullopt;
  constexpr std::int64_t kEmuPerPixel = 9525;
  DrawingAnchor a;
  a.from_column = static_cast<std::uint64_t>(numbers[0]);
  a.from_column_offset = numbers[1] * kEmuPerPixel;
  a.from_row = static_cast<std::uint64_t>(numbers[2]);
  a.from_row_offset = numbers[3] * kEmuPerPixel;
  a.to_column = static_cast<std::uint64_t>(numbers[4]);
  a.to_column_offset = numbers[5] * kEmuPerPixel;
  a.to_row = static_cast<std::uint64_t>(numbers[6]);
  a.to_row_offset = numbers[7] * kEmuPerPixel;
  a.explicit_to = true;
  return a;
}

std::optional<std::string_view> id_or_relid(const pugi::xml_node& element) {
  for (const pugi::xml_attribute& attr : element.attributes()) {
    const std::string_view local = xml_local_name(attr.name());
    if (local == "id" || local == "relid") return std::string_view(attr.value());
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> read_vml_bool(std::optional<std::string_view> value,
                                  std::optional<bool> fallback) {
  if (!value) return fallback;
  const std::string_view v = trim_unicode_white_space(*value);
  if (v == "false" || v == "0" || v == "f") return false;
  if (v == "true" || v == "1" || v == "t") return true;
  return fallback;
}

std::string normalize_vml_color(std::optional<std::string_view> value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  std::string_view text = trim_unicode_white_space(*value);
  text = text.substr(0, text.find(' '));
  if (text.size() != 7 || text[0] != '#') return std::string(fallback);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

VmlShapeTypeDefaults read_vml_shapetypes(const pugi::xml_node& document) {
  VmlShapeTypeDefaults defaults;
  for (const auto& type : descendants_named(document, "shapetype")) {
    const auto id = attribute_by_local_name(type, "id");
    if (!id) continue;
    defaults.insert_or_assign(
        "#" + std::string(*id),
        std::pair{read_vml_bool(attribute_by_local_name(type, "filled"), std::nullopt),
                  read_vml_bool(attribute_by_local_name(type, "stroked"), std::nullopt)});
  }
  return defaults;
}

EngineResult<std::vector<VmlObject>> read_vml_objects(Archive& archive, std::string_view skeleton,
                                                      std::string_view worksheet_part) {
  std::vector<VmlObject> objects;
  if (skeleton.find("oleObject") == std::string_view::npos) return objects;
  auto rels = read_part_relationships(archive, worksheet_part);
  if (!rels) return std::unexpected(std::move(rels.error()));
  auto sheet = parse_xml_part(skeleton, worksheet_part);
  if (!sheet) return std::unexpected(std::move(sheet.error()));

  std::unordered_map<std::uint32_t, std::size_t> by_shape;
  for (const auto& element : descendants_named(**sheet, "oleObject")) {
    const auto shape_id = parse_u32(attribute_by_local_name(element, "shapeId"));
    const auto prog_id = attribute_by_local_name(element, "progId");
    if (!shape_id || !prog_id) continue;
    std::optional<std::string> media;
    std::optional<DrawingAnchor> anchor;
    if (const pugi::xml_node properties = find_child_element(element, "objectPr")) {
      if (const auto id = find_rel_id_attr(properties)) {
        if (auto rel = rels->find(std::string(*id)); rel != rels->end()) {
          auto path = resolve_relationship_target(worksheet_part, rel->second.target);
          if (!path) return std::unexpected(std::move(path.error()));
          media = std::move(*path);
        }
      }
      if (const pugi::xml_node at = find_child_element(properties, "anchor")) {
        anchor = read_anchor_position(at);
      }
    }
    if (auto found = by_shape.find(*shape_id); found != by_shape.end()) {
      VmlObject& existing = objects[found->second];
      if (!existing.media_path) existing.media_path = std::move(media);
      if (!existing.anchor) existing.anchor = anchor;
      continue;
    }
    by_shape.emplace(*shape_id, objects.size());
    objects.push_back(VmlObject{std::string(*prog_id), std::move(media), std::nullopt, std::nullopt,
                                anchor, *shape_id});
  }

  const pugi::xml_node legacy = first_descendant_named(**sheet, "legacyDrawing");
  const auto legacy_id = legacy ? find_rel_id_attr(legacy) : std::nullopt;
  const auto legacy_rel = legacy_id ? rels->find(std::string(*legacy_id)) : rels->end();
  if (legacy_rel == rels->end()) return objects;
  auto vml_part = resolve_relationship_target(worksheet_part, legacy_rel->second.target);
  if (!vml_part) return std::unexpected(std::move(vml_part.error()));
  auto text = read_optional_metadata_part(archive, *vml_part);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return objects;
  auto vml = parse_xml_part(**text, *vml_part);
  if (!vml) return objects;
  auto vml_rels = read_part_relationships(archive, *vml_part);
  if (!vml_rels) return std::unexpected(std::move(vml_rels.error()));
  const VmlShapeTypeDefaults defaults = read_vml_shapetypes(**vml);

  std::unordered_map<std::uint32_t, VmlShape> shapes;
  for (const auto& element : descendants_named(**vml, "shape")) {
    const std::string_view id = attribute_by_local_name(element, "id").value_or("");
    const auto marker = id.rfind("_s");
    if (marker == std::string_view::npos) continue;
    const auto number = parse_u32(id.substr(marker + 2));
    if (!number) continue;
    std::pair<std::optional<bool>, std::optional<bool>> type_defaults;
    if (const auto type = attribute_by_local_name(element, "type")) {
      if (auto found = defaults.find(std::string(*type)); found != defaults.end()) {
        type_defaults = found->second;
      }
    }
    VmlShape shape;
    if (read_vml_bool(attribute_by_local_name(element, "filled"), type_defaults.first) != false) {
      shape.fill_color =
          normalize_vml_color(attribute_by_local_name(element, "fillcolor"), "#FFFFFF");
    }
    if (read_vml_bool(attribute_by_local_name(element, "stroked"), type_defaults.second) != false) {
      shape.stroke_color =
          normalize_vml_color(attribute_by_local_name(element, "strokecolor"), "#000000");
    }
    if (const pugi::xml_node anchor = first_descendant_named(element, "Anchor")) {
      shape.anchor = read_vml_anchor(anchor.text().get());
    }
    if (const pugi::xml_node image = first_descendant_named(element, "imagedata")) {
      if (const auto rel_id = id_or_relid(image)) {
        if (auto rel = vml_rels->find(std::string(*rel_id)); rel != vml_rels->end()) {
          auto path = resolve_relationship_target(*vml_part, rel->second.target);
          if (!path) return std::unexpected(std::move(path.error()));
          shape.image_path = std::move(*path);
        }
      }
    }
    shapes.insert_or_assign(*number, std::move(shape));
  }
  for (VmlObject& object : objects) {
    const auto found = shapes.find(object.shape_id);
    if (found == shapes.end()) continue;
    if (!object.anchor) object.anchor = found->second.anchor;
    if (!object.media_path) object.media_path = found->second.image_path;
    object.stroke_color = found->second.stroke_color;
    object.fill_color = found->second.fill_color;
  }
  return objects;
}

}  // namespace xlsx_engine
