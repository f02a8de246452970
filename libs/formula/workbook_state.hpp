#pragma once
// The workbook's storage, dependency index and recalculation state (internal to the library).

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "formula/budget.hpp"
#include "formula/format/number_format.hpp"
#include "formula/parser.hpp"
#include "formula/sheet_parts.hpp"

namespace formula {

struct Cell {
  Value value;
  std::uint32_t formula = 0;     // 1-based index of the formula cell, 0 for a constant
  std::uint32_t spill_from = 0;  // 1-based index of the formula whose result fills this cell
  std::uint32_t format = 0;      // index in the workbook's number-format codes, 0 for General
  bool occupied() const { return formula != 0 || (!value.is_empty() && spill_from == 0); }
};

struct Column {
  std::vector<Cell> cells;
  std::vector<int> formula_rows;  // sorted
};

struct SheetData {
  std::string name;
  std::vector<Column> columns;
};

enum class CellState : std::uint8_t { Clean, Dirty, Busy };

struct FormulaCell {
  int sheet = 0, row = 0, col = 0;
  std::shared_ptr<const Formula> formula;
  FormulaMode mode = FormulaMode::Dynamic;
  Area block;                  // an array formula's block
  std::optional<Area> spill;   // the cells the result fills now
  std::optional<Area> wanted;  // the cells the last array result asked for
  CellState state = CellState::Dirty;
  bool alive = true;
  bool cyclic = false;
  std::uint32_t generation = 0;
  std::uint32_t spill_generation = 0;
  std::vector<Area> deps;
};

struct NameDefinition {
  std::string name;
  int scope = -1;
  std::string text;
  std::shared_ptr<const Formula> formula;
};

// Which formulas read which areas: single cells in a hash map, small areas in buckets of 64 rows
// by 8 columns, tall areas in per-column lists, wide ones in per-row lists, the rest in a list.
class DependencyIndex {
 public:
  void clear();
  void add(std::uint32_t key, std::uint32_t generation, const Area& area);
  // Calls f(key, generation) for every entry whose area meets `area` (an entry may come twice).
  template <typename F>
  void query(const Area& area, F&& f) const;

 private:
  struct Entry {
    Area area;
    std::uint32_t key, generation;
  };
  static std::uint64_t cell_key(int sheet, int row, int col) {
    return (std::uint64_t(sheet) << 40) | (std::uint64_t(row) << 14) | std::uint64_t(col);
  }
  static std::uint64_t bucket_key(int sheet, int brow, int bcol) {
    return (std::uint64_t(sheet) << 40) | (std::uint64_t(brow) << 14) | std::uint64_t(bcol);
  }
  // Per sheet, which of the maps below hold entries for it (kCells, kBuckets, kColumns, kRows):
  // a query on a sheet skips the maps that hold none of its areas.
  static constexpr std::uint8_t kCells = 1, kBuckets = 2, kColumns = 4, kRows = 8;
  std::uint8_t kinds(int sheet) const {
    return sheet >= 0 && sheet < int(kinds_.size()) ? kinds_[sheet] : 0;
  }
  void note(int sheet, std::uint8_t kind) {
    if (sheet >= int(kinds_.size())) kinds_.resize(sheet + 1, 0);
    kinds_[sheet] |= kind;
  }

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> kinds_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> buckets_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> columns_;  // sheet, col
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> rows_;     // sheet, row
  std::vector<std::uint32_t> big_;
};

template <typename F>
void DependencyIndex::query(const Area& q, F&& f) const {
  auto visit = [&](const std::vector<std::uint32_t>& list) {
    for (auto i : list) {
      const auto& e = entries_[i];
      if (e.area.intersects(q)) f(e.key, e.generation);
    }
  };
  for (int s = q.sheet; s <= q.sheet_last; ++s) {
    const std::uint8_t kind = kinds(s);
    if (!(kind & kCells)) {
      // No single cell of this sheet is read by any formula.
    } else if (std::int64_t(q.rows()) * q.cols() <= 4096) {
      for (int r = q.row1; r <= q.row2; ++r)
        for (int c = q.col1; c <= q.col2; ++c)
          if (auto it = cells_.find(cell_key(s, r, c)); it != cells_.end()) visit(it->second);
    } else {
      for (const auto& [k, list] : cells_) visit(list);
    }
    if (kind & kBuckets) {
      for (int br = q.row1 >> 6; br <= q.row2 >> 6; ++br)
        for (int bc = q.col1 >> 3; bc <= q.col2 >> 3; ++bc)
          if (auto it = buckets_.find(bucket_key(s, br, bc)); it != buckets_.end())
            visit(it->second);
    }
    if (kind & kColumns)
      for (int c = q.col1; c <= q.col2; ++c)
        if (auto it = columns_.find(cell_key(s, 0, c)); it != columns_.end()) visit(it->second);
    if (kind & kRows)
      for (int r = q.row1; r <= q.row2; ++r)
        if (auto it = rows_.find(cell_key(s, r, 0)); it != rows_.end()) visit(it->second);
  }
  visit(big_);
}

inline constexpr std::uint32_t kSpillEntry = 0x80000000u;

struct WorkbookState {
  std::vector<SheetData> sheets;
  std::vector<std::string> sheet_names;
  std::vector<FormulaCell> formulas;  // index + 1 is a cell's `formula`
  std::vector<std::uint32_t> free_formulas;
  std::vector<std::shared_ptr<const Formula>> shared;  // shared groups
  std::vector<std::pair<int, int>> shared_anchor;
  std::vector<int> shared_sheet;
  std::vector<NameDefinition> names;
  std::vector<TableDefinition> tables;
  DependencyIndex index;
  bool date1904 = false;
  bool index_stale = false;
  // A recalculation stopped part way: which formulas are stale is no longer tracked, so the next
  // one recomputes them all.
  bool interrupted = false;
  EvaluationBudget budget;
  std::size_t evaluated = 0;
  std::vector<std::uint32_t> dirty_roots;  // formulas set or dirtied since the last recalculation
  // Formulas installed with a volatile function (some may have been replaced since).
  std::vector<std::uint32_t> volatile_formulas;
  std::vector<Area> edits;  // cells changed since the last recalculation
  // A cell's `format` indexes both: its number-format code and the rest of its style.
  std::vector<std::string> formats{std::string()};
  std::vector<CellLook> looks{CellLook{}};
  // Each code parsed once, when a cell's text is first asked for through it.
  std::vector<std::unique_ptr<NumberFormat>> parsed_formats;
  std::unordered_map<std::string, std::uint32_t> format_ids;
  std::mt19937_64 rng{std::random_device{}()};
  Value empty;

  const Cell* find_cell(int sheet, int row, int col) const {
    if (sheet < 0 || sheet >= int(sheets.size())) return nullptr;
    const auto& cols = sheets[sheet].columns;
    if (col < 0 || col >= int(cols.size())) return nullptr;
    const auto& cells = cols[col].cells;
    if (row < 0 || row >= int(cells.size())) return nullptr;
    return &cells[row];
  }
  Cell& cell_at(int sheet, int row, int col);
  int used_rows(int sheet) const;
  int used_cols(int sheet) const;

  const NameDefinition* find_name(std::string_view name, int sheet) const;
  const TableDefinition* find_table(std::string_view name) const;
  const TableDefinition* table_at(int sheet, int row, int col) const;
};

}  // namespace formula
