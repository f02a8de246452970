#pragma once
// convert_workbook: an xls, xlsx/xlsm, xlsb, ods or SpreadsheetML 2003 file
// rewritten as a minimal xlsx package of its values and formulas.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/convert/conversion_services.hpp"
#include "xlsx_engine/convert/legacy_book.hpp"

namespace xlsx_engine {

EngineResult<ConversionResult> convert_workbook(const std::filesystem::path& source,
                                                const std::filesystem::path& target);

// The shared string table of the package written: each shared text once, numbered in the
// order it is first written, however many cells of however many sheets show it.
class SharedStringsOut {
 public:
  std::uint32_t index_of(const std::shared_ptr<const std::string>& text);
  // The xl/sharedStrings.xml text; empty when no cell shows a shared text.
  std::string part_xml() const;

 private:
  std::unordered_map<const std::string*, std::uint32_t> index_;
  std::vector<std::shared_ptr<const std::string>> texts_;
  std::uint64_t references_ = 0;
};

// The worksheet text of one sheet and the number of cells it holds.
struct ConvertedSheetXml {
  std::string xml;
  std::uint64_t cells = 0;
};
ConvertedSheetXml convert_sheet(LegacySheet sheet, const SheetExtras* extras,
                                SharedStringsOut& strings);

// The formula as the package stores it, or none when it is dropped.
std::optional<std::string> prepare_formula(std::string_view text);

}  // namespace xlsx_engine
