#pragma once
// Cell values and formula texts of an xlsx or xlsm package, for conversion
// and for loading a workbook into the formula engine.
//
// Shared-string and inline texts come decoded; shared formulas are expanded
// onto every member cell and array formulas sit on their anchor; numbers
// whose cell format is a date or time format come as date-time serials in
// the 1900 system (a 1904-based workbook is moved to keep its dates).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "xlsx_engine/convert/legacy_book.hpp"

namespace xlsx_engine {

// True for a number format that shows a date or a time: the built-in ids
// 14-22, 27-36, 45-47 and 50-58, or a code with date or time letters outside
// quoted text, escapes and bracketed colours or conditions.
bool is_date_number_format(std::uint32_t id, const std::optional<std::string>& code);
bool is_date_format_code(std::string_view code);

}  // namespace xlsx_engine
