#include "xlsx_engine/formula/shared_formulas.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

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

bool in_columns(std::int64_t column) { return column >= 1 && column <= kSheetColumns; }

// Offsets stay far below the sheet's size, so a sum only overflows for a
// reference that is off the sheet anyway.
std::optional<std::int64_t> add_offset(std::int64_t value, std::int64_t offset) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(value, offset, &out)) return std::nullopt;
  return out;
}

bool is_column_token(std::string_view token) {
  bool marked = false;
  return column_letters_to_number(strip_mark(token, marked)).has_value();
}

bool is_row_token(std::string_view token) {
  bool marked = false;
  return parse_row_token(strip_mark(token, marked)).has_value();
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

namespace {

// What a move of `value` by an offset in [lo, hi] keeps on the sheet ([1, last]): an unmarked
// value moves, a marked one stays and must already be on it.
// Values are at least 1 and offsets take any value, so neither bound can overflow.
void bound_move(std::int64_t value, bool marked, std::int64_t last, std::int64_t& lo,
                std::int64_t& hi) {
  if (marked) {
    if (value < 1 || value > last) {
      lo = 1;
      hi = 0;
    }
    return;
  }
  lo = std::max(lo, 1 - value);
  hi = std::min(hi, last - value);
}

// Written in place, without a text of their own: a group's formula is moved to every member, so
// the writes go straight into room reserved once for the whole text.
constexpr std::size_t kMaxColumnBytes = 1 + 14;  // a mark and the letters of any int64 column
constexpr std::size_t kMaxRowBytes = 1 + 20;     // a mark and the digits of any int64 row

char* write_column(char* out, std::int64_t column, bool marked) {
  if (marked) *out++ = '$';
  char letters[16];
  char* at = letters + sizeof letters;
  for (auto n = static_cast<std::uint64_t>(column); n > 0; n = (n - 1) / 26) {
    *--at = static_cast<char>('A' + (n - 1) % 26);
  }
  const auto size = static_cast<std::size_t>(letters + sizeof letters - at);
  std::memcpy(out, at, size);
  return out + size;
}

char* write_row(char* out, std::int64_t row, bool marked) {
  if (marked) *out++ = '$';
  return std::to_chars(out, out + kMaxRowBytes, row).ptr;
}

}  // namespace

SharedFormulaTemplate::SharedFormulaTemplate(std::string_view f) : text_(f) {
  std::size_t literal_from = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t to) {
    if (to > literal_from) pieces_.push_back({Piece::Literal, literal_from, to - literal_from});
  };
  auto add = [&](Piece piece, std::size_t next) {
    pieces_.push_back(piece);
    literal_from = next;
  };
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      i = quoted_end(f, i);
      continue;
    }
    if (c == '[') {
      // A structured reference names table parts, not cells: never shifted.
      i = bracket_end(f, i);
      continue;
    }
    const auto end = scan_name_run(f, i);
    if (end == i) {
      i += utf8_char_length(f, i);
      continue;
    }
    const auto run = f.substr(i, end - i);
    if (end < f.size() && f[end] == '(') {
      i = end;
      continue;
    }
    if (end < f.size() && f[end] == ':') {
      const auto second_start = end + 1;
      const auto second_end = scan_name_run(f, second_start);
      const auto second = f.substr(second_start, second_end - second_start);
      const bool second_is_call = second_end < f.size() && f[second_end] == '(';
      if (!second.empty() && !second_is_call) {
        bool a_marked = false, b_marked = false;
        const auto a = strip_mark(run, a_marked);
        const auto b = strip_mark(second, b_marked);
        if (is_column_token(run) && is_column_token(second)) {
          flush(i);
          add({Piece::Columns, 0, 0, *column_letters_to_number(a), a_marked,
               *column_letters_to_number(b), b_marked},
              second_end);
          i = second_end;
          continue;
        }
        if (is_row_token(run) && is_row_token(second)) {
          flush(i);
          add({Piece::Rows, 0, 0, *parse_row_token(a), a_marked, *parse_row_token(b), b_marked},
              second_end);
          i = second_end;
          continue;
        }
      }
    }
    // A cell reference run ($A$1, b7).
    std::size_t k = 0;
    const bool column_marked = k < run.size() && run[k] == '$';
    if (column_marked) ++k;
    const auto letters = formula::a1::read_letters(run.substr(k));
    if (letters.length >= 1 && letters.length <= 3) {
      k += letters.length;
      const bool row_marked = k < run.size() && run[k] == '$';
      if (row_marked) ++k;
      const std::size_t digits_start = k;
      while (k < run.size() && is_digit(run[k])) ++k;
      if (k != digits_start && k == run.size()) {
        const auto row = parse_positive(run.substr(digits_start));
        if (!row || *row < 1) {
          never_moves_ = true;
        } else {
          flush(i);
          add({Piece::Cell, 0, 0, static_cast<std::int64_t>(letters.value), column_marked, *row,
               row_marked},
              end);
        }
      }
    }
    i = end;
  }
  flush(f.size());
  has_function_prefix_ = text_.find("_xl") != std::string::npos;
  for (const auto& p : pieces_) {
    switch (p.kind) {
      case Piece::Literal:
        max_moved_size_ += p.size;
        break;
      case Piece::Cell:
        max_moved_size_ += kMaxColumnBytes + kMaxRowBytes;
        bound_move(p.first, p.first_marked, kSheetColumns, column_lo_, column_hi_);
        bound_move(p.second, p.second_marked, kSheetRows, row_lo_, row_hi_);
        break;
      case Piece::Columns:
        max_moved_size_ += 2 * kMaxColumnBytes + 1;
        bound_move(p.first, p.first_marked, kSheetColumns, column_lo_, column_hi_);
        bound_move(p.second, p.second_marked, kSheetColumns, column_lo_, column_hi_);
        break;
      case Piece::Rows:
        max_moved_size_ += 2 * kMaxRowBytes + 1;
        bound_move(p.first, p.first_marked, kSheetRows, row_lo_, row_hi_);
        bound_move(p.second, p.second_marked, kSheetRows, row_lo_, row_hi_);
        break;
    }
  }
}

bool SharedFormulaTemplate::moves(std::int64_t row_offset, std::int64_t column_offset) const {
  return !never_moves_ && row_offset >= row_lo_ && row_offset <= row_hi_ &&
         column_offset >= column_lo_ && column_offset <= column_hi_;
}

std::optional<std::string> SharedFormulaTemplate::moved(std::int64_t row_offset,
                                                        std::int64_t column_offset) const {
  std::string out;
  if (!append_moved(out, row_offset, column_offset)) return std::nullopt;
  return out;
}

bool SharedFormulaTemplate::append_moved(std::string& out, std::int64_t row_offset,
                                         std::int64_t column_offset) const {
  if (!moves(row_offset, column_offset)) return false;
  const auto shift = [](std::int64_t value, bool marked, std::int64_t offset) {
    return marked ? value : value + offset;
  };
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + max_moved_size_, [&](char* buffer, std::size_t) {
    char* at = buffer + start;
    for (const auto& p : pieces_) {
      switch (p.kind) {
        case Piece::Literal:
          std::memcpy(at, text_.data() + p.at, p.size);
          at += p.size;
          break;
        case Piece::Cell:
          at = write_column(at, shift(p.first, p.first_marked, column_offset), p.first_marked);
          at = write_row(at, shift(p.second, p.second_marked, row_offset), p.second_marked);
          break;
        case Piece::Columns:
          at = write_column(at, shift(p.first, p.first_marked, column_offset), p.first_marked);
          *at++ = ':';
          at = write_column(at, shift(p.second, p.second_marked, column_offset), p.second_marked);
          break;
        case Piece::Rows:
          at = write_row(at, shift(p.first, p.first_marked, row_offset), p.first_marked);
          *at++ = ':';
          at = write_row(at, shift(p.second, p.second_marked, row_offset), p.second_marked);
          break;
      }
    }
    return static_cast<std::size_t>(at - buffer);
  });
  return true;
}

std::optional<std::string> translate_formula(std::string_view f, std::int64_t row_offset,
                                             std::int64_t column_offset) {
  return SharedFormulaTemplate(f).moved(row_offset, column_offset);
}

void register_shared_group(SharedFormulaMap& groups, std::uint32_t si,
                           std::optional<CellRange> declared_range, std::string anchor_formula,
                           std::uint64_t anchor_row, std::uint64_t anchor_column) {
  if (groups.contains(si)) return;
  auto moved = std::make_shared<const SharedFormulaTemplate>(anchor_formula);
  groups.emplace(si, SharedFormulaState{si,
                                        declared_range,
                                        std::move(anchor_formula),
                                        anchor_row,
                                        anchor_column,
                                        {},
                                        std::move(moved)});
}

namespace {

std::int64_t offset(std::uint64_t to, std::uint64_t from) {
  return static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from);
}

}  // namespace

bool add_shared_member(SharedFormulaMap& groups, std::uint32_t si, std::uint64_t row,
                       std::uint64_t column) {
  const auto it = groups.find(si);
  if (it == groups.end()) return false;
  auto& group = it->second;
  const auto d_row = offset(row, group.anchor_row), d_col = offset(column, group.anchor_column);
  if ((d_row != 0 || d_col != 0) && !group.moved->moves(d_row, d_col)) return false;
  group.members.emplace_back(row, column);
  return true;
}

SharedFormulaAnchor anchor_of(const SharedFormulaState& group) {
  return {group.anchor_row, group.anchor_column, group.moved};
}

std::optional<std::string> shared_member_formula(const SharedFormulaAnchor& group,
                                                 std::uint64_t row, std::uint64_t column) {
  const auto d_row = offset(row, group.row), d_col = offset(column, group.column);
  if (d_row == 0 && d_col == 0) return group.formula->text();
  return group.formula->moved(d_row, d_col);
}

std::optional<std::string> expand_shared_formulas(SharedFormulaMap& groups, std::uint32_t si,
                                                  std::uint64_t row, std::uint64_t column) {
  if (!add_shared_member(groups, si, row, column)) return std::nullopt;
  return shared_member_formula(anchor_of(groups.at(si)), row, column);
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
