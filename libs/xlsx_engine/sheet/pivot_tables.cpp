#include "xlsx_engine/sheet/pivot_tables.hpp"

#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool flag_text(std::optional<std::string_view> value) {
  return value && (*value == "true" || *value == "1");
}

std::vector<pugi::xml_node> children_named(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element && has_local_name(child, name)) out.push_back(child);
  }
  return out;
}

}  // namespace

std::optional<PivotRecord> read_pivot_definition(const pugi::xml_document& document) {
  const pugi::xml_node root = document.document_element();
  const pugi::xml_node location = first_descendant_named(document, "location");
  if (!location) return std::nullopt;
  const auto ref = attribute_by_local_name(location, "ref");
  if (!ref) return std::nullopt;
  PivotRecord record;
  record.location_ref = std::string(*ref);
  record.first_data_row =
      parse_unsigned_text(attribute_by_local_name(location, "firstDataRow")).value_or(1);
  record.first_data_col =
      parse_unsigned_text(attribute_by_local_name(location, "firstDataCol")).value_or(1);
  const auto grand = attribute_by_local_name(root, "rowGrandTotals");
  record.row_grand_totals = !grand || flag_text(grand);
  if (const pugi::xml_node style = first_descendant_named(document, "pivotTableStyleInfo")) {
    if (const auto name = attribute_by_local_name(style, "name")) {
      record.style_name = std::string(*name);
    }
    record.row_stripes = flag_text(attribute_by_local_name(style, "showRowStripes"));
    record.column_stripes = flag_text(attribute_by_local_name(style, "showColStripes"));
  }
  std::vector<pugi::xml_node> fields;
  if (const pugi::xml_node list = find_child_element(root, "pivotFields")) {
    fields = children_named(list, "pivotField");
  }
  std::vector<bool> outline;
  if (const pugi::xml_node row_fields = find_child_element(root, "rowFields")) {
    outline = pivot_row_field_outline_flags(row_fields, fields);
  }
  if (const pugi::xml_node row_items = find_child_element(root, "rowItems")) {
    record.row_kinds = read_pivot_row_kinds(row_items, outline.size(), outline);
  }
  return record;
}

EngineResult<std::vector<PivotRecord>> read_pivot_tables(Archive& archive,
                                                         std::string_view worksheet_part) {
  auto rels = read_part_relationship_list(archive, worksheet_part);
  if (!rels) return std::unexpected(std::move(rels.error()));
  std::vector<PivotRecord> records;
  for (const auto& [id, rel] : *rels) {
    if (!rel.type.ends_with("/pivotTable")) continue;
    auto part = resolve_relationship_target(worksheet_part, rel.target);
    if (!part) return std::unexpected(std::move(part.error()));
    auto document = read_optional_part_tree(archive, *part, *part);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!*document) continue;
    auto record = read_pivot_definition(**document);
    if (!record) continue;
    record->path = *part;
    auto part_rels = read_part_relationship_list(archive, *part);
    if (!part_rels) return std::unexpected(std::move(part_rels.error()));
    if (const Relationship* cache =
            first_relationship_of_kind(*part_rels, "/pivotCacheDefinition")) {
      auto cache_path = resolve_relationship_target(*part, cache->target);
      if (!cache_path) return std::unexpected(std::move(cache_path.error()));
      record->cache_path = std::move(*cache_path);
    }
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace xlsx_engine
