#pragma once
// xl/workbook.xml (sheets, active tab, 1904 dates, protection) and the
// workbook's relationship targets, both streamed within the metadata limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

struct WorkbookSheetEntry {
  std::string name;
  std::string sheet_id;  // as written
  std::string relationship_id;
  bool hidden = false;
  bool very_hidden = false;

  friend bool operator==(const WorkbookSheetEntry&, const WorkbookSheetEntry&) = default;
};

struct WorkbookPart {
  std::vector<WorkbookSheetEntry> sheets;
  // Always a position among the sheets: a tab at or past the count reads as 0.
  std::uint64_t active_tab = 0;
  std::optional<WorkbookProtectionInfo> protection;
  bool date1904 = false;
};

// Relationship Id -> Target as written.
using WorkbookRelationships = std::unordered_map<std::string, std::string>;

EngineResult<WorkbookPart> read_workbook_xml(Archive& archive);
EngineResult<WorkbookRelationships> read_workbook_rels(Archive& archive);

// The readers over texts already in memory.
EngineResult<WorkbookPart> parse_workbook_xml(std::string_view text);
EngineResult<WorkbookRelationships> parse_workbook_rels(std::string_view text);

// The package part a workbook relationship target designates: trimmed, a
// leading "xl/" or "xl\" dropped, then resolved against xl/workbook.xml.
EngineResult<std::string> resolve_workbook_target(std::string_view target);

}  // namespace xlsx_engine
