#include "xlsx_engine/formula/shared_formulas.hpp"

#include <charconv>
#include <limits>

#include "formula/a1.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_mark(std::string_view token, bool& marked) {
  marked = !token.empty() && token.front() == '$';
  return marked ? token.substr(1) : token;
}

std::optional<std::int64_t> parse_positive(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool in_rows(std::int64_t row) { return row >= 1 && row <= kSheetRows; }
bool in_columns(std::int64_t column) { return column >= 1 && column <= kSheetColumns; }

// Offsets stay far below the sheet's size, so a sum only overflows for a
// reference that is off the sheet anyway.
std::optional<std::int64_t> add_offset(std::int64_t value, std::int64_t offset) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(value, offset, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> shift_row_token(std::string_view token, std::int64_t row_offset) {
  bool marked = false;
  const auto rest = strip_mark(token, marked);
  const auto row = parse_row_token(rest);
  if (!row) return std::nullopt;
  if (marked) {
    if (!in_rows(*row)) return std::nullopt;
    return "$" + std::to_string(*row);
  }
  const auto moved = add_offset(*row, row_offset);
  if (!moved || !in_rows(*moved)) return std::nullopt;
  return std::to_string(*moved);
}

bool is_column_token(std::string_view token) {
  bool marked = false;
  return column_letters_to_number(strip_mark(token, marked)).has_value();
}

bool is_row_token(std::string_view token) {
  bool marked = false;
  return parse_row_token(strip_mark(token, marked)).has_value();
}

enum class CellShift { NotACell, Shifted, Failed };

// A cell reference run ($A$1, b7): the moved text, or why there is none.
CellShift shift_cell_run(std::string_view run, std::int64_t row_offset, std::int64_t column_offset,
                         std::string& out) {
  std::size_t i = 0;
  const bool column_marked = i < run.size() && run[i] == '$';
  if (column_marked) ++i;
  const auto letters = formula::a1::read_letters(run.substr(i));
  if (letters.length < 1 || letters.length > 3) return CellShift::NotACell;
  i += letters.length;
  const bool row_marked = i < run.size() && run[i] == '$';
  if (row_marked) ++i;
  const std::size_t digits_start = i;
  while (i < run.size() && is_digit(run[i])) ++i;
  if (i == digits_start || i != run.size()) return CellShift::NotACell;

  auto column = static_cast<std::int64_t>(letters.value);
  const auto row_written = parse_positive(run.substr(digits_start));
  if (!row_written || *row_written < 1) return CellShift::Failed;
  std::int64_t row = *row_written;
  if (!column_marked) {
    auto moved = add_offset(column, column_offset);
    if (!moved) return CellShift::Failed;
    column = *moved;
  }
  if (!row_marked) {
    auto moved = add_offset(row, row_offset);
    if (!moved) return CellShift::Failed;
    row = *moved;
  }
  if (!in_columns(column) || !in_rows(row)) return CellShift::Failed;
  if (column_marked) out.push_back('$');
  out += column_number_to_letters(column);
  if (row_marked) out.push_back('$');
  out += std::to_string(row);
  return CellShift::Shifted;
}

// End of a quoted run that starts at `start` (a doubled quote stays inside);
// the text's end when it is never closed.
std::size_t quoted_end(std::string_view text, std::size_t start) {
  const char quote = text[start];
  std::size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

// End of a bracketed run (structured reference or external book index),
// nested brackets counted and an apostrophe escaping the next character.
std::size_t bracket_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  std::size_t i = start;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      i += 2;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

}  // namespace

std::optional<std::int64_t> column_letters_to_number(std::string_view text) {
  // Three letters at most; whether the column lies on the sheet is for the
  // caller, which may still shift it there.
  const auto column = formula::a1::parse_column(text, {.columns = UINT64_MAX});
  if (!column) return std::nullopt;
  return static_cast<std::int64_t>(*column);
}

std::string column_number_to_letters(std::int64_t number) {
  if (number < 1) return {};
  return formula::a1::column_letters(static_cast<std::uint64_t>(number - 1));
}

std::optional<std::string> shift_column_token(std::string_view token, std::int64_t column_offset) {
  bool marked = false;
  const auto rest = strip_mark(token, marked);
  const auto column = column_letters_to_number(rest);
  if (!column) return std::nullopt;
  if (marked) {
    if (!in_columns(*column)) return std::nullopt;
    return "$" + column_number_to_letters(*column);
  }
  const auto moved = add_offset(*column, column_offset);
  if (!moved || !in_columns(*moved)) return std::nullopt;
  return column_number_to_letters(*moved);
}

std::optional<std::int64_t> parse_row_token(std::string_view token) {
  auto value = parse_positive(token);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

std::optional<std::string> translate_formula(std::string_view f, std::int64_t row_offset,
                                             std::int64_t column_offset) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      const auto end = quoted_end(f, i);
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '[') {
      // A structured reference names table parts, not cells: never shifted.
      const auto end = bracket_end(f, i);
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    const auto end = scan_name_run(f, i);
    if (end == i) {
      const auto n = utf8_char_length(f, i);
      out.append(f.substr(i, n));
      i += n;
      continue;
    }
    const auto run = f.substr(i, end - i);
    if (end < f.size() && f[end] == '(') {
      out.append(run);
      i = end;
      continue;
    }
    if (end < f.size() && f[end] == ':') {
      const auto second_start = end + 1;
      const auto second_end = scan_name_run(f, second_start);
      const auto second = f.substr(second_start, second_end - second_start);
      const bool second_is_call = second_end < f.size() && f[second_end] == '(';
      if (!second.empty() && !second_is_call) {
        if (auto a = shift_column_token(run, column_offset)) {
          if (auto b = shift_column_token(second, column_offset)) {
            out += *a + ":" + *b;
            i = second_end;
            continue;
          }
        }
        if (auto a = shift_row_token(run, row_offset)) {
          if (auto b = shift_row_token(second, row_offset)) {
            out += *a + ":" + *b;
            i = second_end;
            continue;
          }
        }
        // A whole-column or whole-row range pushed off the sheet has no
        // right text; copying it unchanged would point at other cells.
        if ((is_column_token(run) && is_column_token(second)) ||
            (is_row_token(run) && is_row_token(second))) {
          return std::nullopt;
        }
      }
    }
    switch (shift_cell_run(run, row_offset, column_offset, out)) {
      case CellShift::NotACell:
        out.append(run);
        break;
      case CellShift::Shifted:
        break;
      case CellShift::Failed:
        return std::nullopt;
    }
    i = end;
  }
  return out;
}

void register_shared_group(SharedFormulaMap& groups, std::uint32_t si,
                           std::optional<CellRange> declared_range, std::string anchor_formula,
                           std::uint64_t anchor_row, std::uint64_t anchor_column) {
  if (groups.contains(si)) return;
  groups.emplace(si,
                 SharedFormulaState{
                     si, declared_range, std::move(anchor_formula), anchor_row, anchor_column, {}});
}

std::optional<std::string> expand_shared_formulas(SharedFormulaMap& groups, std::uint32_t si,
                                                  std::uint64_t row, std::uint64_t column) {
  const auto it = groups.find(si);
  if (it == groups.end()) return std::nullopt;
  auto& group = it->second;
  const auto d_row = static_cast<std::int64_t>(row) - static_cast<std::int64_t>(group.anchor_row);
  const auto d_col =
      static_cast<std::int64_t>(column) - static_cast<std::int64_t>(group.anchor_column);
  std::optional<std::string> text;
  if (d_row == 0 && d_col == 0) {
    text = group.anchor_formula;
  } else {
    text = translate_formula(group.anchor_formula, d_row, d_col);
  }
  if (text) group.members.emplace_back(row, column);
  return text;
}

namespace {

bool inside(const CellRange& r, std::uint64_t row, std::uint64_t column) {
  return row >= r.start_row && row <= r.end_row && column >= r.start_column &&
         column <= r.end_column;
}

bool is_dense(const SharedFormulaState& g) {
  if (!g.declared_range) return false;
  const auto& r = *g.declared_range;
  const auto rows = r.end_row - r.start_row + 1;
  const auto columns = r.end_column - r.start_column + 1;
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, columns, &cells)) return false;
  if (g.members.size() != cells - 1) return false;
  if (!inside(r, g.anchor_row, g.anchor_column)) return false;
  for (const auto& [row, column] : g.members) {
    if (!inside(r, row, column)) return false;
  }
  return true;
}

}  // namespace

std::vector<SharedFormulaGroup> collect_shared_groups(SharedFormulaMap&& groups) {
  std::vector<SharedFormulaGroup> out;
  out.reserve(groups.size());
  for (auto& [si, g] : groups) {
    SharedFormulaGroup record;
    record.si = si;
    record.row = g.anchor_row;
    record.column = g.anchor_column;
    record.formula = "=" + normalize_formula_text(g.anchor_formula);
    if (is_dense(g)) {
      record.range = g.declared_range;
    } else {
      record.cells = std::move(g.members);
    }
    out.push_back(std::move(record));
  }
  groups.clear();
  return out;
}

}  // namespace xlsx_engine
