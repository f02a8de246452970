#include "xlsx_engine/model/results.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const SharedFormulaGroup& v) {
  Object(j)
      .present("cells", v.cells)
      .always("column", v.column)
      .always("formula", v.formula)
      .present("range", v.range)
      .always("row", v.row)
      .always("si", v.si);
}

void to_json(nlohmann::json& j, const FindMatch& v) {
  Object(j)
      .always("column", v.column)
      .present("formulaText", v.formula_text)
      .always("row", v.row)
      .always("sheetId", v.sheet_id)
      .always("valueText", v.value_text);
  j["value"] = cell_value_to_json(v.value);
}

void to_json(nlohmann::json& j, const FindNextCursor& v) {
  Object(j).always("column", v.column).always("row", v.row).always("sheetId", v.sheet_id);
}

void to_json(nlohmann::json& j, const RowOutlineEntry& v) {
  Object(j)
      .if_true("collapsed", v.collapsed)
      .if_true("hidden", v.hidden)
      .always("level", v.level)
      .always("row", v.row);
}

void to_json(nlohmann::json& j, const ExtractedEntry& v) {
  Object(j).always("name", v.name).always("path", v.path);
}

void to_json(nlohmann::json& j, const CachedValue& v) {
  Object o(j);
  switch (v.kind) {
    case CachedValue::Kind::Number:
      o.always("kind", std::string("number")).always("value", v.number);
      break;
    case CachedValue::Kind::Text:
      o.always("kind", std::string("text")).always("value", v.text);
      break;
    case CachedValue::Kind::Bool:
      o.always("kind", std::string("bool")).always("value", v.boolean);
      break;
    case CachedValue::Kind::Error:
      o.always("kind", std::string("error")).always("value", v.text);
      break;
    case CachedValue::Kind::Missing:
      o.always("kind", std::string("missing"));
      break;
  }
}

void to_json(nlohmann::json& j, const LinkUsageCell& v) {
  Object(j)
      .always("column", v.column)
      .always("row", v.row)
      .always("sheet", v.sheet)
      .always("value", v.value);
}

void to_json(nlohmann::json& j, const ExternalLinkUsage& v) {
  Object(j).always("cells", v.cells).always("index", v.index);
}

void to_json(nlohmann::json& j, const UpdatedLinkCell& v) {
  Object(j)
      .always("column", v.column)
      .always("formatted", v.formatted)
      .always("formula", v.formula)
      .present("kind", v.kind)
      .always("number", v.number)
      .always("row", v.row)
      .always("sheet", v.sheet);
}

void to_json(nlohmann::json& j, const OpenResult& v) {
  Object(j)
      .always("activeTab", v.active_tab)
      .if_true("date1904", v.date1904)
      .always("definedNames", v.defined_names)
      .always("dxfStyles", v.dxf_styles)
      .always("entryCount", v.entry_count)
      .always("name", v.name)
      .present("normalFontName", v.normal_font_name)
      .always("sessionId", v.session_id)
      .always("sheets", v.sheets)
      .present("shortDateFormat", v.short_date_format)
      .always("styles", v.styles)
      .present("themeFonts", v.theme_fonts)
      .always("visuals", v.visuals)
      .present("workbookProtection", v.workbook_protection);
  // An empty theme colour list means the workbook has no theme colours.
  if (v.theme_colors && !v.theme_colors->empty()) j["themeColors"] = *v.theme_colors;
}

void to_json(nlohmann::json& j, const ReadRangeResult& v) {
  Object(j)
      .always("autoFilter", v.auto_filter)
      .always("autoFilterColumns", v.auto_filter_columns)
      .always("cells", v.cells)
      .always("colBreaks", v.col_breaks)
      .always("conditionalRules", v.conditional_rules)
      .always("dataValidations", v.data_validations)
      .always("hyperlinks", v.hyperlinks)
      .always("indexedThroughRow", v.indexed_through_row)
      .always("indexingComplete", v.indexing_complete)
      .always("merges", v.merges)
      .always("pageSetup", v.page_setup)
      .always("protectedRanges", v.protected_ranges)
      .always("rowBreaks", v.row_breaks)
      .always("rows", v.rows)
      .always("sheetProtection", v.sheet_protection);
}

void to_json(nlohmann::json& j, const ReadMediaResult& v) {
  Object(j).always("base64", v.base64).always("mediaType", v.media_type);
}

void to_json(nlohmann::json& j, const ReadFormulaCellsResult& v) {
  Object(j)
      .always("cells", v.cells)
      .always("indexingComplete", v.indexing_complete)
      .always("sharedGroups", v.shared_groups)
      .always("truncated", v.truncated);
}

void to_json(nlohmann::json& j, const FindCellsResult& v) {
  Object(j)
      .always("complete", v.complete)
      .always("indexingComplete", v.indexing_complete)
      .always("matches", v.matches)
      .present("nextCursor", v.next_cursor);
}

void to_json(nlohmann::json& j, const ReadRowOutlineResult& v) {
  Object(j).always("indexingComplete", v.indexing_complete).always("rows", v.rows);
}

void to_json(nlohmann::json& j, const ConvertWorkbookResult& v) {
  Object(j).always("cells", v.cells).always("sheets", v.sheets);
}

void to_json(nlohmann::json& j, const SaveArchiveResult& v) {
  Object(j).always("afterEntries", v.after_entries).always("beforeEntries", v.before_entries);
}

void to_json(nlohmann::json& j, const RecalcCellsResult& v) {
  Object(j)
      .always("cached", v.cached)
      .always("cells", v.cells)
      .present("stale", v.stale)
      .present("staleSpillCells", v.stale_spill_cells)
      .present("staleUnrefreshed", v.stale_unrefreshed);
  if (v.audit_skipped) j["auditSkipped"] = "date1904";
}

void to_json(nlohmann::json& j, const UpdateExternalLinksResult& v) {
  Object(j).always("cells", v.cells).always("links", v.links);
}

}  // namespace xlsx_engine
