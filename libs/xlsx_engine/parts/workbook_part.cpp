#include "xlsx_engine/parts/workbook_part.hpp"

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

// Calls `on_tag` for every start and empty-element tag in document order.
template <class OnTag>
EngineResult<void> for_each_tag(std::string_view text, OnTag&& on_tag) {
  XmlReader reader(text);
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    if (event->kind == XmlEventKind::Eof) return {};
    if (event->kind != XmlEventKind::Start && event->kind != XmlEventKind::Empty) continue;
    if (auto done = on_tag(event->tag()); !done) return done;
  }
}

#define PARTS_TRY_ATTR(var, tag, name)       \
  auto var = read_start_tag_attr(tag, name); \
  if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

EngineResult<WorkbookPart> parse_workbook_xml(std::string_view text) {
  WorkbookPart part;
  auto walked = for_each_tag(text, [&](const XmlTag& tag) -> EngineResult<void> {
    const std::string_view name = tag.local_name();
    if (name == "workbookPr") {
      PARTS_TRY_ATTR(date1904, tag, "date1904");
      part.date1904 = attr_flag(*date1904);
    } else if (name == "workbookView") {
      PARTS_TRY_ATTR(active, tag, "activeTab");
      if (*active) part.active_tab = parse_unsigned_decimal(**active).value_or(0);
    } else if (name == "workbookProtection") {
      PARTS_TRY_ATTR(lock, tag, "lockStructure");
      PARTS_TRY_ATTR(password, tag, "workbookPassword");
      bool has_password = password->has_value();
      if (!has_password) {
        PARTS_TRY_ATTR(hash, tag, "workbookHashValue");
        has_password = hash->has_value();
      }
      part.protection = WorkbookProtectionInfo{attr_flag(*lock), has_password};
    } else if (name == "sheet") {
      PARTS_TRY_ATTR(sheet_name, tag, "name");
      PARTS_TRY_ATTR(sheet_id, tag, "sheetId");
      PARTS_TRY_ATTR(rel_id, tag, "id");
      PARTS_TRY_ATTR(state, tag, "state");
      if (!*sheet_name) return std::unexpected(EngineError::workbook("Sheet has no name."));
      if (!*sheet_id) return std::unexpected(EngineError::workbook("Sheet has no sheetId."));
      if (!*rel_id) return std::unexpected(EngineError::workbook("Sheet has no relationship id."));
      WorkbookSheetEntry entry{std::move(**sheet_name), std::move(**sheet_id), std::move(**rel_id)};
      entry.very_hidden = *state == "veryHidden";
      entry.hidden = entry.very_hidden || *state == "hidden";
      part.sheets.push_back(std::move(entry));
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // A tab past the last sheet would point the pages at nothing.
  if (part.active_tab >= part.sheets.size()) part.active_tab = 0;
  return part;
}

EngineResult<WorkbookRelationships> parse_workbook_rels(std::string_view text) {
  WorkbookRelationships rels;
  auto walked = for_each_tag(text, [&](const XmlTag& tag) -> EngineResult<void> {
    if (tag.local_name() != "Relationship") return {};
    PARTS_TRY_ATTR(id, tag, "Id");
    PARTS_TRY_ATTR(target, tag, "Target");
    if (*id && *target) rels.insert_or_assign(std::move(**id), std::move(**target));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return rels;
}

EngineResult<WorkbookPart> read_workbook_xml(Archive& archive) {
  auto text = read_metadata_part(archive, "xl/workbook.xml");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_workbook_xml(*text);
}

EngineResult<WorkbookRelationships> read_workbook_rels(Archive& archive) {
  auto text = read_metadata_part(archive, "xl/_rels/workbook.xml.rels");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_workbook_rels(*text);
}

EngineResult<std::string> resolve_workbook_target(std::string_view target) {
  // Trim as the relationship resolver does, so a no-break space cannot hide the "xl/" prefix.
  target = pelto::encoding::trim_unicode_white_space(target);
  if (target.starts_with("xl/") || target.starts_with("xl\\")) target.remove_prefix(3);
  return resolve_relationship_target("xl/workbook.xml", target);
}

}  // namespace xlsx_engine
