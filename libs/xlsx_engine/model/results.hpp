#pragma once
// The result records of the commands, written as the replies' result objects
// with keys in byte order at every level; result_builders.hpp builds the replies.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xlsx_engine/model/archive_records.hpp"
#include "xlsx_engine/model/cell_range.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/model/rule_records.hpp"
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

struct OpenResult {
  std::string session_id;
  std::string name;
  std::uint64_t entry_count = 0;
  std::uint64_t active_tab = 0;
  bool date1904 = false;
  std::vector<SheetInfo> sheets;
  std::vector<CellStyle> styles;
  std::vector<CellStyle> dxf_styles;
  std::vector<DefinedNameInfo> defined_names;
  std::optional<std::vector<std::string>> theme_colors;
  std::optional<ThemeFonts> theme_fonts;
  std::optional<WorkbookProtectionInfo> workbook_protection;
  std::optional<std::string> normal_font_name;
  std::optional<std::string> short_date_format;
  std::vector<Visual> visuals;
};

// The records a worksheet reader stores once it has read the whole part.
struct SheetRecords {
  std::vector<CellRange> merges;
  std::vector<HyperlinkInfo> hyperlinks;
  std::vector<ConditionalRule> conditional_rules;
  std::optional<CellRange> auto_filter;
  std::vector<AutoFilterColumn> auto_filter_columns;
  std::vector<DataValidationRule> data_validations;
  std::optional<SheetProtectionInfo> sheet_protection;
  std::vector<std::uint64_t> row_breaks;
  std::vector<std::uint64_t> col_breaks;
  std::vector<ProtectedRangeInfo> protected_ranges;
  std::optional<PageSetupInfo> page_setup;
};

struct ReadRangeResult : SheetRecords {
  std::vector<CellRecord> cells;
  std::vector<RowProperty> rows;
  std::optional<std::uint64_t> indexed_through_row;
  bool indexing_complete = false;
};

struct ReadMediaResult {
  std::string base64;
  std::string media_type;
};

struct SharedFormulaGroup {
  std::uint32_t si = 0;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string formula;
  std::optional<CellRange> range;                                             // dense groups only
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> cells;  // (row, column)
};

struct ReadFormulaCellsResult {
  std::vector<CellRecord> cells;
  std::vector<SharedFormulaGroup> shared_groups;
  bool indexing_complete = false;
  bool truncated = false;
};

struct FindMatch {
  std::string sheet_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::optional<CellValue> value;
  std::optional<std::string> value_text;
  std::optional<std::string> formula_text;
};

// Where a search resumes; the shape of the request's resumeAt.
struct FindNextCursor {
  std::string sheet_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
};

struct FindCellsResult {
  std::vector<FindMatch> matches;
  bool complete = false;
  bool indexing_complete = false;
  std::optional<FindNextCursor> next_cursor;
};

struct RowOutlineEntry {
  std::uint64_t row = 0;
  std::uint8_t level = 0;
  bool hidden = false;
  bool collapsed = false;
};

struct ReadRowOutlineResult {
  std::vector<RowOutlineEntry> rows;
  bool indexing_complete = false;
};

struct ExtractedEntry {
  std::string name;
  std::string path;
};

struct ConvertWorkbookResult {
  std::uint64_t sheets = 0;
  std::uint64_t cells = 0;
};

struct SaveArchiveResult {
  std::vector<ManifestEntry> before_entries;
  std::vector<ManifestEntry> after_entries;
};

// The cached value of a cell that refers to an external link.
struct CachedValue {
  enum class Kind { Number, Text, Bool, Error, Missing };
  Kind kind = Kind::Missing;
  double number = 0.0;
  std::string text;  // the text, or the error text
  bool boolean = false;
};

struct LinkUsageCell {
  std::string sheet;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  CachedValue value;
};

struct ExternalLinkUsage {
  std::uint64_t index = 0;
  std::vector<LinkUsageCell> cells;
};

struct RecalcCellsResult {
  std::vector<RecalcCell> cells;
  bool cached = false;
  std::optional<std::vector<RecalcCell>> stale;
  std::optional<std::vector<RecalcCell>> stale_spill_cells;
  std::optional<std::vector<RecalcCell>> stale_unrefreshed;
  bool audit_skipped = false;  // written as auditSkipped "date1904"
};

struct UpdatedLinkCell {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string formatted;
  std::optional<double> number;
  std::optional<ValueKind> kind;
  std::string formula;
};

struct UpdateExternalLinksResult {
  std::vector<ExternalLinkInfo> links;
  std::vector<UpdatedLinkCell> cells;
};

void to_json(nlohmann::json& j, const SharedFormulaGroup& v);
void to_json(nlohmann::json& j, const FindMatch& v);
void to_json(nlohmann::json& j, const FindNextCursor& v);
void to_json(nlohmann::json& j, const RowOutlineEntry& v);
void to_json(nlohmann::json& j, const ExtractedEntry& v);
void to_json(nlohmann::json& j, const CachedValue& v);
void to_json(nlohmann::json& j, const LinkUsageCell& v);
void to_json(nlohmann::json& j, const ExternalLinkUsage& v);
void to_json(nlohmann::json& j, const UpdatedLinkCell& v);

void to_json(nlohmann::json& j, const OpenResult& v);
void to_json(nlohmann::json& j, const ReadRangeResult& v);
void to_json(nlohmann::json& j, const ReadMediaResult& v);
void to_json(nlohmann::json& j, const ReadFormulaCellsResult& v);
void to_json(nlohmann::json& j, const FindCellsResult& v);
void to_json(nlohmann::json& j, const ReadRowOutlineResult& v);
void to_json(nlohmann::json& j, const ConvertWorkbookResult& v);
void to_json(nlohmann::json& j, const SaveArchiveResult& v);
void to_json(nlohmann::json& j, const RecalcCellsResult& v);
void to_json(nlohmann::json& j, const UpdateExternalLinksResult& v);

}  // namespace xlsx_engine
