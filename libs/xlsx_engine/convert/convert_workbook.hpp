#pragma once
// convert_workbook: an xls, xlsx/xlsm, xlsb, ods or SpreadsheetML 2003 file
// rewritten as a minimal xlsx package of its values and formulas.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx_engine/convert/conversion_services.hpp"
#include "xlsx_engine/convert/legacy_book.hpp"

namespace xlsx_engine {

EngineResult<ConversionResult> convert_workbook(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

// The worksheet text of one sheet and the number of cells it holds.
struct ConvertedSheetXml {
  std::string xml;
  std::uint64_t cells = 0;
};
ConvertedSheetXml convert_sheet(LegacySheet sheet, const SheetExtras* extras);

// The formula as the package stores it, or none when it is dropped.
std::optional<std::string> prepare_formula(std::string_view text);

}  // namespace xlsx_engine
