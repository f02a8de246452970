#pragma once
// The pivot tables placed on a worksheet, from the pivot table definition
// parts its relationships name.

#include <string_view>
#include <vector>

#include "xlsx_engine/parts/pivot_styles.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

// In relationship order. A missing part, or one without a location ref, is
// passed over; an unsafe target, an oversized part or malformed XML fails.
EngineResult<std::vector<PivotRecord>> read_pivot_tables(Archive& archive,
                                                         std::string_view worksheet_part);

// One parsed pivot table definition; none without a location ref.
std::optional<PivotRecord> read_pivot_definition(const pugi::xml_document& document);

}  // namespace xlsx_engine
