#pragma once
// The sparkline groups of a worksheet's extension list, read from the
// worksheet skeleton (the part without its sheetData).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kSparklinesPerGroup = 500;
inline constexpr std::size_t kSparklineGroupsPerSheet = 100;

// Malformed XML, or an attribute the reader needs that cannot be unescaped,
// fails; sparklines that do not fit are left out.
EngineResult<std::vector<SparklineGroup>> read_sheet_extensions(std::string_view skeleton);

// "#RRGGBB" of an rgb value of six digits, or eight with a leading alpha.
std::optional<std::string> parse_sparkline_rgb(const std::optional<std::string>& value);

// The text up to the first Unicode white space after any leading white space.
std::string_view first_word(std::string_view text);

}  // namespace xlsx_engine
