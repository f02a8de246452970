#include "formula/call_context.hpp"

#include <algorithm>
#include <memory>

namespace formula {

const Value& CallContext::cell(int s, int r, int c) {
  const Cell* cell = wb_.find_cell(s, r, c);
  if (!cell) return wb_.empty;
  std::uint32_t fid = cell->formula ? cell->formula : cell->spill_from;
  if (fid) {
    auto& fc = wb_.formulas[fid - 1];
    if (fc.state == CellState::Dirty) {
      pending_.push_back(fid);
      return wb_.empty;
    }
    if (fc.state == CellState::Busy) {
      cycle_ = true;
      if (fid != self_) fc.cyclic = true;
      return wb_.empty;
    }
  }
  return cell->value;
}

Area CallContext::clip(const Area& a) const {
  Area out = a;
  int rows = 0, cols = 0;
  for (int s = a.sheet; s <= a.sheet_last; ++s) {
    rows = std::max(rows, wb_.used_rows(s));
    cols = std::max(cols, wb_.used_cols(s));
  }
  out.row2 = std::min(out.row2, std::max(out.row1, rows - 1));
  out.col2 = std::min(out.col2, std::max(out.col1, cols - 1));
  if (rows <= out.row1) out.row2 = out.row1 - 1;
  if (cols <= out.col1) out.col2 = out.col1 - 1;
  return out;
}

Value CallContext::deref(const Area& a) {
  if (a.sheet != a.sheet_last) return ErrorCode::Value;
  if (a.rows() == 1 && a.cols() == 1) return cell(a.sheet, a.row1, a.col1);
  if (std::int64_t(a.rows()) * a.cols() > std::int64_t(kMaxRows)) return ErrorCode::Num;
  if (!hold_array(std::uint64_t(a.rows()) * a.cols())) return ErrorCode::Calc;
  auto m = std::make_shared<Matrix>(a.rows(), a.cols());
  auto used = clip(a);
  for (int r = a.row1; r <= used.row2; ++r)
    for (int c = a.col1; c <= used.col2; ++c) m->at(r - a.row1, c - a.col1) = cell(a.sheet, r, c);
  return MatrixPtr(std::move(m));
}

Value CallContext::intersect(const Area& a) {
  if (a.sheet != a.sheet_last) return ErrorCode::Value;
  if (a.rows() == 1 && a.cols() == 1) return cell(a.sheet, a.row1, a.col1);
  bool in_rows = row >= a.row1 && row <= a.row2;
  bool in_cols = col >= a.col1 && col <= a.col2;
  if (a.cols() == 1 && in_rows) return cell(a.sheet, row, a.col1);
  if (a.rows() == 1 && in_cols) return cell(a.sheet, a.row1, col);
  if (in_rows && in_cols) return cell(a.sheet, row, col);
  return ErrorCode::Value;
}

}  // namespace formula
