#pragma once
// What the chart reader needs to find the number format of a chart's source
// cells: the sheets by lower-cased name, the number format of every cell
// format, and a cache filled as cells are looked up.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xlsx_engine/model/workbook_records.hpp"

namespace xlsx_engine {

struct SourceFormatContext {
  std::vector<std::pair<std::string, std::string>> sheets;  // lower-cased name, part path
  std::vector<std::optional<std::string>> format_codes;     // by cell format index
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> cache;  // (part, cell)
};

// Full Unicode lower-casing, as sheet names are compared.
std::string lower_case_sheet_name(const std::string& name);

// Names are lower-cased with full Unicode case mapping.
SourceFormatContext build_source_format_context(
    const std::vector<std::pair<std::string, std::string>>& sheets,
    const std::vector<CellStyle>& cell_formats);

}  // namespace xlsx_engine
