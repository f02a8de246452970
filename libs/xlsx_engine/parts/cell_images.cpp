#include "xlsx_engine/parts/cell_images.hpp"

#include <array>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

// The parsed part, or none for an absent, unreadable or malformed one.
XmlDocument read_tree(Archive& archive, const std::string& path) {
  auto doc = read_optional_part_tree(archive, path, path);
  return doc ? std::move(*doc) : nullptr;
}

std::vector<pugi::xml_node> children_named(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && has_local_name(child, name)) found.push_back(child);
  }
  return found;
}

std::vector<std::optional<std::uint64_t>> read_rich_value_structures(const pugi::xml_node& doc) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const pugi::xml_node& s : descendants_named(doc, "s")) {
    std::optional<std::uint64_t> position;
    if (attribute_by_local_name(s, "t") == std::optional<std::string_view>("_localImage")) {
      std::uint64_t k = 0;
      for (const pugi::xml_node& key : children_named(s, "k")) {
        if (attribute_by_local_name(key, "n") ==
            std::optional<std::string_view>("_rvRel:LocalImageIdentifier")) {
          position = k;
          break;
        }
        ++k;
      }
    }
    out.push_back(position);
  }
  return out;
}

std::vector<std::optional<std::uint64_t>> read_rich_values(
    const pugi::xml_node& doc, const std::vector<std::optional<std::uint64_t>>& structures) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const pugi::xml_node& rv : descendants_named(doc, "rv")) {
    std::optional<std::uint64_t> entry;
    const auto s = parse_unsigned_text(attribute_by_local_name(rv, "s"));
    if (s && *s < structures.size() && structures[*s]) {
      const auto values = children_named(rv, "v");
      if (*structures[*s] < values.size()) {
        entry = parse_unsigned_text(trim_xml_text(values[*structures[*s]].text().get(), false));
      }
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::optional<std::string>> read_rich_value_rel_targets(const pugi::xml_node& doc,
                                                                    const std::string& part_path,
                                                                    const RelationshipMap& rels) {
  std::vector<std::optional<std::string>> out;
  for (const pugi::xml_node& rel : descendants_named(doc, "rel")) {
    std::optional<std::string> path;
    if (const auto id = attribute_by_local_name(rel, "id")) {
      if (auto found = rels.find(std::string(*id)); found != rels.end()) {
        if (auto resolved = resolve_relationship_target(part_path, found->second.target)) {
          path = std::move(*resolved);
        }
      }
    }
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> read_metadata_type_names(const pugi::xml_node& doc) {
  std::vector<std::string> names;
  for (const pugi::xml_node& type : descendants_named(doc, "metadataType")) {
    names.emplace_back(attribute_by_local_name(type, "name").value_or(""));
  }
  return names;
}

}  // namespace

CellImageMap read_cell_images(Archive& archive) {
  CellImageMap images;
  const std::string part = "xl/cellimages.xml";
  XmlDocument doc = read_tree(archive, part);
  if (!doc) return images;
  auto rels = read_part_relationships(archive, part);
  if (!rels) return images;
  for (const pugi::xml_node& cell_image : descendants_named(*doc, "cellImage")) {
    const pugi::xml_node nv = first_descendant_named(cell_image, "cNvPr");
    const auto name = nv ? attribute_by_local_name(nv, "name") : std::nullopt;
    const pugi::xml_node blip = first_descendant_named(cell_image, "blip");
    const auto embed = blip ? attribute_by_local_name(blip, "embed") : std::nullopt;
    if (!embed || !name) continue;
    auto rel = rels->find(std::string(*embed));
    if (rel == rels->end() || !rel->second.type.ends_with("/image")) continue;
    auto path = resolve_relationship_target(part, rel->second.target);
    if (!path) continue;
    if (!open_entry_by_name(archive, *path)) continue;
    images.insert_or_assign(std::string(*name), std::move(*path));
  }
  return images;
}

pugi::xml_node find_rich_value_future_metadata(const pugi::xml_node& metadata) {
  for (const pugi::xml_node& fm : descendants_named(metadata, "futureMetadata")) {
    if (attribute_by_local_name(fm, "name") == std::optional<std::string_view>("XLRICHVALUE"))
      return fm;
  }
  return {};
}

std::vector<std::optional<std::uint64_t>> future_metadata_rich_value_indices(
    const pugi::xml_node& future_metadata) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const pugi::xml_node& bk : descendants_named(future_metadata, "bk")) {
    const pugi::xml_node rvb = first_descendant_named(bk, "rvb");
    out.push_back(rvb ? parse_unsigned_text(attribute_by_local_name(rvb, "i")) : std::nullopt);
  }
  return out;
}

pugi::xml_node find_value_metadata(const pugi::xml_node& metadata) {
  return first_descendant_named(metadata, "valueMetadata");
}

std::vector<pugi::xml_node> value_metadata_blocks(const pugi::xml_node& value_metadata) {
  return children_named(value_metadata, "bk");
}

pugi::xml_node rich_value_record_of_block(const pugi::xml_node& block,
                                          const std::vector<std::string>& type_names) {
  for (const pugi::xml_node& rc : children_named(block, "rc")) {
    const auto t = parse_unsigned_text(attribute_by_local_name(rc, "t"));
    if (t && *t >= 1 && *t <= type_names.size() && type_names[*t - 1] == "XLRICHVALUE") return rc;
  }
  return {};
}

RichValuePictureMap read_rich_value_pictures(Archive& archive) {
  RichValuePictureMap pictures;
  auto workbook_rels = read_part_relationships(archive, "xl/workbook.xml");
  if (!workbook_rels) return pictures;
  constexpr std::array<std::string_view, 4> kEndings = {"/sheetMetadata", "/richValueRel",
                                                        "/rdRichValue", "/rdRichValueStructure"};
  std::array<std::string, 4> paths;
  for (std::size_t i = 0; i < kEndings.size(); ++i) {
    // Relationships are visited in Id order so the same package always picks the same part.
    std::optional<std::string> chosen_id;
    for (const auto& [id, rel] : *workbook_rels) {
      if (rel.type.ends_with(kEndings[i]) && (!chosen_id || id < *chosen_id)) chosen_id = id;
    }
    if (!chosen_id) return pictures;
    auto resolved =
        resolve_relationship_target("xl/workbook.xml", workbook_rels->at(*chosen_id).target);
    if (!resolved) return pictures;
    paths[i] = std::move(*resolved);
  }
  XmlDocument metadata = read_tree(archive, paths[0]);
  XmlDocument rel_doc = read_tree(archive, paths[1]);
  XmlDocument values_doc = read_tree(archive, paths[2]);
  XmlDocument structures_doc = read_tree(archive, paths[3]);
  if (!metadata || !rel_doc || !values_doc || !structures_doc) return pictures;
  auto rel_rels = read_part_relationships(archive, paths[1]);
  if (!rel_rels) return pictures;

  const auto structures = read_rich_value_structures(*structures_doc);
  const auto values = read_rich_values(*values_doc, structures);
  const auto targets = read_rich_value_rel_targets(*rel_doc, paths[1], *rel_rels);
  const auto type_names = read_metadata_type_names(*metadata);
  std::optional<std::vector<std::optional<std::uint64_t>>> future;
  if (const pugi::xml_node fm = find_rich_value_future_metadata(*metadata)) {
    future = future_metadata_rich_value_indices(fm);
  }
  const pugi::xml_node value_metadata = find_value_metadata(*metadata);
  if (!value_metadata) return pictures;
  std::uint64_t n = 0;
  for (const pugi::xml_node& block : value_metadata_blocks(value_metadata)) {
    const std::uint64_t position = n++;
    const pugi::xml_node rc = rich_value_record_of_block(block, type_names);
    if (!rc) continue;
    const auto v = parse_unsigned_text(attribute_by_local_name(rc, "v"));
    if (!v) continue;
    std::uint64_t index = *v;
    if (future && *v < future->size() && (*future)[*v]) index = *(*future)[*v];
    if (index >= values.size() || !values[index]) continue;
    const std::uint64_t r = *values[index];
    if (r >= targets.size() || !targets[r]) continue;
    pictures.insert_or_assign(position + 1, *targets[r]);
  }
  return pictures;
}

}  // namespace xlsx_engine
