#include "formula/workbook_state.hpp"

#include <algorithm>

#include "formula/text_rules.hpp"

namespace formula {

void DependencyIndex::clear() { *this = DependencyIndex(); }

void DependencyIndex::add(std::uint32_t key, std::uint32_t generation, const Area& area) {
  auto id = std::uint32_t(entries_.size());
  entries_.push_back(Entry{area, key, generation});
  const std::int64_t rows = area.rows(), cols = area.cols();
  const int sheets = area.sheet_last - area.sheet + 1;
  if (sheets > 4) {
    big_.push_back(id);
    return;
  }
  for (int s = area.sheet; s <= area.sheet_last; ++s) {
    if (rows == 1 && cols == 1) {
      cells_[cell_key(s, area.row1, area.col1)].push_back(id);
      note(s, kCells);
      continue;
    }
    const std::int64_t brows = (area.row2 >> 6) - (area.row1 >> 6) + 1;
    const std::int64_t bcols = (area.col2 >> 3) - (area.col1 >> 3) + 1;
    if (brows * bcols <= 16) {
      for (int br = area.row1 >> 6; br <= area.row2 >> 6; ++br)
        for (int bc = area.col1 >> 3; bc <= area.col2 >> 3; ++bc)
          buckets_[bucket_key(s, br, bc)].push_back(id);
      note(s, kBuckets);
    } else if (cols <= 16) {
      for (int c = area.col1; c <= area.col2; ++c) columns_[cell_key(s, 0, c)].push_back(id);
      note(s, kColumns);
    } else if (rows <= 16) {
      for (int r = area.row1; r <= area.row2; ++r) rows_[cell_key(s, r, 0)].push_back(id);
      note(s, kRows);
    } else {
      big_.push_back(id);
      return;
    }
  }
}

Cell& WorkbookState::cell_at(int sheet, int row, int col) {
  auto& sh = sheets[sheet];
  if (col >= int(sh.columns.size())) sh.columns.resize(col + 1);
  auto& cells = sh.columns[col].cells;
  if (row >= int(cells.size())) {
    if (std::size_t(row) + 1 > cells.capacity())
      cells.reserve(std::max<std::size_t>(row + 1, cells.capacity() * 2));
    cells.resize(row + 1);
  }
  return cells[row];
}

int WorkbookState::used_rows(int sheet) const {
  if (sheet < 0 || sheet >= int(sheets.size())) return 0;
  std::size_t rows = 0;
  for (const auto& c : sheets[sheet].columns) rows = std::max(rows, c.cells.size());
  return int(rows);
}

int WorkbookState::used_cols(int sheet) const {
  if (sheet < 0 || sheet >= int(sheets.size())) return 0;
  return int(sheets[sheet].columns.size());
}

const NameDefinition* WorkbookState::find_name(std::string_view name, int sheet) const {
  const NameDefinition* global = nullptr;
  for (const auto& n : names) {
    if (!equal_ignore_case(n.name, name) && compare_text(n.name, name) != 0) continue;
    if (n.scope == sheet) return &n;
    if (n.scope < 0) global = &n;
  }
  return global;
}

const TableDefinition* WorkbookState::find_table(std::string_view name) const {
  for (const auto& t : tables)
    if (compare_text(t.name, name) == 0) return &t;
  return nullptr;
}

const TableDefinition* WorkbookState::table_at(int sheet, int row, int col) const {
  for (const auto& t : tables)
    if (t.sheet == sheet && t.area.contains(t.area.sheet, row, col)) return &t;
  return nullptr;
}

}  // namespace formula
