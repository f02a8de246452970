#include "xlsx_engine/refs/area_ref.hpp"

#include <algorithm>
#include <limits>

#include "xlsx_engine/refs/text_numbers.hpp"

namespace xlsx_engine {

EngineResult<CellPosition> parse_cell_ref(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected(
        EngineError::workbook("Invalid cell address " + std::string(text) + "."));
  };
  std::uint64_t column = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    std::uint64_t letter = 0;
    if (c >= 'A' && c <= 'Z') {
      letter = static_cast<std::uint64_t>(c - 'A' + 1);
    } else if (c >= 'a' && c <= 'z') {
      letter = static_cast<std::uint64_t>(c - 'a' + 1);
    } else {
      break;
    }
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (column > (kMax - letter) / 26) {
      return std::unexpected(EngineError::workbook("Cell column overflows."));
    }
    column = column * 26 + letter;
  }
  if (i == 0) return invalid();
  const auto row = parse_unsigned_text(text.substr(i));
  if (!row || *row == 0) return invalid();
  return CellPosition{*row - 1, column - 1};
}

std::optional<CellRange> parse_area_ref(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '$') cleaned.push_back(c);
  }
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

}  // namespace xlsx_engine
