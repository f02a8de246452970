#include "xlsx_engine/model/results.hpp"

#include <exception>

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

namespace {

// Passes the handler's error on; a fault while converting becomes io_error
// with the JSON library's description.
template <class T, class Write>
JsonResult build(EngineResult<T>&& outcome, Write write) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  try {
    nlohmann::json j = nlohmann::json::object();
    if constexpr (std::is_void_v<T>) {
      write(j);
    } else {
      write(j, *outcome);
    }
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(EngineError::io(e.what()));
  }
}

}  // namespace

JsonResult build_open_response(EngineResult<OpenResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const OpenResult& r) {
    Object(j)
        .always("activeTab", r.active_tab)
        .if_true("date1904", r.date1904)
        .always("definedNames", r.defined_names)
        .always("dxfStyles", r.dxf_styles)
        .always("entryCount", r.entry_count)
        .always("name", r.name)
        .present("normalFontName", r.normal_font_name)
        .always("sessionId", r.session_id)
        .always("sheets", r.sheets)
        .present("shortDateFormat", r.short_date_format)
        .always("styles", r.styles)
        .present("themeFonts", r.theme_fonts)
        .always("visuals", r.visuals)
        .present("workbookProtection", r.workbook_protection);
    // An empty theme colour list means the workbook has no theme colours.
    if (r.theme_colors && !r.theme_colors->empty()) j["themeColors"] = *r.theme_colors;
  });
}

JsonResult build_read_range_response(EngineResult<ReadRangeResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const ReadRangeResult& r) {
    Object(j)
        .always("autoFilter", r.auto_filter)
        .always("autoFilterColumns", r.auto_filter_columns)
        .always("cells", r.cells)
        .always("colBreaks", r.col_breaks)
        .always("conditionalRules", r.conditional_rules)
        .always("dataValidations", r.data_validations)
        .always("hyperlinks", r.hyperlinks)
        .always("indexedThroughRow", r.indexed_through_row)
        .always("indexingComplete", r.indexing_complete)
        .always("merges", r.merges)
        .always("pageSetup", r.page_setup)
        .always("protectedRanges", r.protected_ranges)
        .always("rowBreaks", r.row_breaks)
        .always("rows", r.rows)
        .always("sheetProtection", r.sheet_protection);
  });
}

JsonResult build_read_media_response(EngineResult<ReadMediaResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const ReadMediaResult& r) {
    Object(j).always("base64", r.base64).always("mediaType", r.media_type);
  });
}

JsonResult build_read_formula_cells_response(EngineResult<ReadFormulaCellsResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const ReadFormulaCellsResult& r) {
    Object(j)
        .always("cells", r.cells)
        .always("indexingComplete", r.indexing_complete)
        .always("sharedGroups", r.shared_groups)
        .always("truncated", r.truncated);
  });
}

JsonResult build_find_cells_response(EngineResult<FindCellsResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const FindCellsResult& r) {
    Object(j)
        .always("complete", r.complete)
        .always("indexingComplete", r.indexing_complete)
        .always("matches", r.matches)
        .present("nextCursor", r.next_cursor);
  });
}

JsonResult build_read_row_outline_response(EngineResult<ReadRowOutlineResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const ReadRowOutlineResult& r) {
    Object(j).always("indexingComplete", r.indexing_complete).always("rows", r.rows);
  });
}

JsonResult build_close_response(EngineResult<void> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j) { j["closed"] = true; });
}

JsonResult build_archive_manifest_response(EngineResult<std::vector<ManifestEntry>> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const std::vector<ManifestEntry>& r) {
    Object(j).always("entries", r);
  });
}

JsonResult build_read_entries_response(EngineResult<std::vector<ExtractedEntry>> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const std::vector<ExtractedEntry>& r) {
    Object(j).always("entries", r);
  });
}

JsonResult build_scan_entries_response(EngineResult<std::vector<std::string>> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const std::vector<std::string>& r) {
    Object(j).always("matches", r);
  });
}

JsonResult build_convert_workbook_response(EngineResult<ConvertWorkbookResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const ConvertWorkbookResult& r) {
    Object(j).always("cells", r.cells).always("sheets", r.sheets);
  });
}

JsonResult build_save_archive_response(EngineResult<SaveArchiveResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const SaveArchiveResult& r) {
    Object(j).always("afterEntries", r.after_entries).always("beforeEntries", r.before_entries);
  });
}

JsonResult build_read_external_link_usage_response(
    EngineResult<std::vector<ExternalLinkUsage>> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const std::vector<ExternalLinkUsage>& r) {
    Object(j).always("links", r);
  });
}

JsonResult build_recalc_cells_response(EngineResult<RecalcCellsResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const RecalcCellsResult& r) {
    Object(j)
        .always("cached", r.cached)
        .always("cells", r.cells)
        .present("stale", r.stale)
        .present("staleSpillCells", r.stale_spill_cells)
        .present("staleUnrefreshed", r.stale_unrefreshed);
    if (r.audit_skipped) j["auditSkipped"] = "date1904";
  });
}

JsonResult build_update_external_links_response(EngineResult<UpdateExternalLinksResult> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const UpdateExternalLinksResult& r) {
    Object(j).always("cells", r.cells).always("links", r.links);
  });
}

JsonResult build_list_external_links_response(EngineResult<std::vector<ExternalLinkInfo>> outcome) {
  return build(std::move(outcome), [](nlohmann::json& j, const std::vector<ExternalLinkInfo>& r) {
    Object(j).always("links", r);
  });
}

}  // namespace xlsx_engine
