// Cell and area references, and moving formulas the way shared formulas move.

#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/refs/area_ref.hpp"

namespace {

using namespace xlsx_engine;

void check_ordered(const std::optional<CellRange>& range, std::string_view what) {
  if (range && (range->start_row > range->end_row || range->start_column > range->end_column)) {
    pelto::fuzz::fail(std::string(what) + " gave a reversed range");
  }
}

std::int64_t offset_from(std::uint8_t byte) {
  // Mostly small moves, sometimes one as wide as the sheet.
  const auto small = static_cast<std::int8_t>(byte);
  return (byte & 0x81) == 0x81 ? small * 8'192 : small;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::int64_t rows = offset_from(data[0]);
  const std::int64_t columns = offset_from(data[1]);
  const auto text = pelto::fuzz::as_text(data + 2, size - 2);

  (void)parse_cell_ref(text);
  (void)without_dollars(text);
  check_ordered(parse_area_ref(text), "parse_area_ref");
  check_ordered(parse_range_ref(text), "parse_range_ref");
  for (const auto& range : parse_sqref(text)) check_ordered(range, "parse_sqref");
  (void)parse_row_token(text);
  (void)shift_column_token(text, columns);

  if (auto number = column_letters_to_number(text)) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (column_number_to_letters(*number) != upper) pelto::fuzz::fail("column letters round trip");
  }

  // A move there and back lands where the first move's text, moved again, lands.
  if (auto moved = translate_formula(text, rows, columns)) {
    if (auto back = translate_formula(*moved, -rows, -columns)) {
      auto again = translate_formula(*back, rows, columns);
      if (!again || *again != *moved) pelto::fuzz::fail("a formula moved back and forth drifts");
    }
  }

  // The same text as the anchor of a small shared group.
  SharedFormulaMap groups;
  const std::uint64_t anchor_row = 1 + (data[0] & 0x0f);
  const std::uint64_t anchor_column = 1 + (data[1] & 0x0f);
  register_shared_group(groups, 0, parse_area_ref(text), std::string(text), anchor_row,
                        anchor_column);
  for (std::uint64_t r = 0; r < 3; ++r) {
    for (std::uint64_t c = 0; c < 2; ++c) {
      (void)expand_shared_formulas(groups, 0, anchor_row + r, anchor_column + c);
    }
  }
  (void)expand_shared_formulas(groups, 1, anchor_row, anchor_column);
  (void)collect_shared_groups(std::move(groups));
  return 0;
}
