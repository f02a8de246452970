#pragma once
// SpreadsheetML 2003, the single-file XML workbook, converted straight into
// the minimal xlsx package: values, R1C1 formulas as A1, merges, column
// widths, row heights, hidden rows, columns and sheets, and named ranges.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "xlsx_engine/convert/conversion_services.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

EngineResult<ConversionResult> read_spreadsheetml_2003(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);

// R1C1 references in `text` rewritten as A1 relative to (base_row0,
// base_col0); none when a reference cannot be written or is relative while
// relative references are refused.
std::optional<std::string> convert_r1c1_formula(std::string_view text, std::uint32_t base_row0,
                                                std::uint32_t base_col0, bool allow_relative);

// "$B$3" or "b3" to 0-based (row, column).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_a1_ref(std::string_view text);

}  // namespace xlsx_engine
