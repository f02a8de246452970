#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace xlsx_engine {

// A block of cells by 0-based positions (row 0 is the sheet's row 1, column 0
// is column A), both bounds inclusive.
struct CellRange {
  std::uint64_t start_row = 0;
  std::uint64_t end_row = 0;
  std::uint64_t start_column = 0;
  std::uint64_t end_column = 0;

  friend bool operator==(const CellRange&, const CellRange&) = default;
};

void to_json(nlohmann::json& j, const CellRange& range);

}  // namespace xlsx_engine
