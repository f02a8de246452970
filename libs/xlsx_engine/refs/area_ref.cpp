#include "xlsx_engine/refs/area_ref.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "formula/a1.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"

namespace xlsx_engine {

EngineResult<CellPosition> parse_cell_ref(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(
        EngineError::workbook("Invalid cell address " + std::string(text) + "."));
  };
  const auto letters = formula::a1::read_letters(text);
  if (letters.overflow) {
    return std::unexpected(EngineError::workbook("Cell column overflows."));
  }
  if (letters.length == 0) return invalid();
  const std::uint64_t column = letters.value;
  const std::size_t i = letters.length;
  // Rows of up to 19 digits cannot overflow: read in line, as for every cell.
  std::string_view digits = text.substr(i);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) {
    const auto row = parse_unsigned_text(text.substr(i));
    if (!row || *row == 0) return invalid();
    return CellPosition{*row - 1, column - 1};
  }
  const auto row = formula::a1::read_digits(digits);
  if (row.length != digits.size() || row.value == 0) return invalid();
  return CellPosition{row.value - 1, column - 1};
}

std::string without_dollars(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '$') cleaned.push_back(c);
  }
  return cleaned;
}

std::optional<CellRange> parse_area_ref(std::string_view text) {
  const std::string cleaned = without_dollars(text);
  const std::string_view rest(cleaned);
  const auto colon = rest.find(':');
  const std::string_view first_text = rest.substr(0, colon);
  const auto first = parse_cell_ref(first_text);
  if (!first) return std::nullopt;
  CellPosition second = *first;
  if (colon != std::string_view::npos) {
    std::string_view tail = rest.substr(colon + 1);
    tail = tail.substr(0, tail.find(':'));
    const auto parsed = parse_cell_ref(tail);
    if (!parsed) return std::nullopt;
    second = *parsed;
  }
  return CellRange{std::min(first->row, second.row), std::max(first->row, second.row),
                   std::min(first->column, second.column), std::max(first->column, second.column)};
}

std::optional<CellRange> parse_range_ref(std::string_view text) {
  const std::string cleaned = without_dollars(text);
  const std::string_view rest(cleaned);
  const auto colon = rest.find(':');
  const auto first = parse_cell_ref(rest.substr(0, colon));
  if (!first) return std::nullopt;
  if (colon == std::string_view::npos) {
    return CellRange{first->row, first->row, first->column, first->column};
  }
  const auto second = parse_cell_ref(rest.substr(colon + 1));
  if (!second || second->row < first->row || second->column < first->column) return std::nullopt;
  return CellRange{first->row, second->row, first->column, second->column};
}

std::vector<CellRange> parse_sqref(std::string_view text) {
  std::vector<CellRange> out;
  std::size_t piece_start = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) {
    if (end > piece_start) {
      if (auto range = parse_range_ref(text.substr(piece_start, end - piece_start))) {
        out.push_back(*range);
      }
    }
  };
  while (i < text.size()) {
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos,
            static_cast<std::int32_t>(text.size()), c);
    const auto next = static_cast<std::size_t>(pos);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush(i);
      piece_start = next;
    }
    i = next;
  }
  flush(text.size());
  return out;
}

}  // namespace xlsx_engine
