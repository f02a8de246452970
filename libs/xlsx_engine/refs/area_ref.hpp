#pragma once
// A1-style cell and area references.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/cell_range.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

struct CellPosition {
  std::uint64_t row = 0;
  std::uint64_t column = 0;

  friend bool operator==(const CellPosition&, const CellPosition&) = default;
};

// Letters then a row number above 0, as B3 -> row 2, column 1. No "$" and no
// upper bound. Fails with a workbook error: "Cell column overflows." or
// "Invalid cell address {text}.".
EngineResult<CellPosition> parse_cell_ref(std::string_view text);

// The text with every "$" removed: absolute markers change nothing about
// which cells a reference covers.
std::string without_dollars(std::string_view text);

// "$" removed, then one cell or two corners around ":" (a third piece is
// ignored); the corners are ordered, so B3:A1 equals A1:B3. A sheet prefix
// makes the reference unreadable.
std::optional<CellRange> parse_area_ref(std::string_view text);

// "$" removed, then one cell or two corners around the first ":"; a reversed
// range (end row or column before the start) is refused, never swapped.
std::optional<CellRange> parse_range_ref(std::string_view text);

// The ranges of a space-separated list (sqref), pieces that do not parse
// passed over.
std::vector<CellRange> parse_sqref(std::string_view text);

// The ranges of the records whose reference text parses, in record order.
template <class Records, class RefOf>
std::vector<CellRange> collect_area_refs(const Records& records, RefOf ref_of) {
  std::vector<CellRange> out;
  for (const auto& record : records) {
    if (auto range = parse_area_ref(ref_of(record))) out.push_back(*range);
  }
  return out;
}

}  // namespace xlsx_engine
