#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

bool lookup_equal(const Value& x, const Value& cell, bool wild) {
  if (type_rank(x) != type_rank(cell) || type_rank(x) < 0) return false;
  if (x.is_text()) {
    if (wild) return wildcard_match(x.text(), cell.text());
    return compare_text(x.text(), cell.text()) == 0;
  }
  return compare_values(x, cell) == 0;
}

// Position of an exact match in a line of `n` cells, or -1.
template <typename At>
int find_exact(const Value& x, int n, At&& at) {
  bool wild = x.is_text() && x.text().find_first_of("*?~") != std::string::npos;
  for (int i = 0; i < n; ++i)
    if (lookup_equal(x, at(i), wild)) return i;
  return -1;
}

// The last position whose value is at most `x` in a line sorted ascending, by binary search
// that steps over cells of another type; -1 when there is none.
template <typename At>
int find_sorted(const Value& x, int n, At&& at) {
  int lo = 0, hi = n - 1, best = -1;
  const int rank = type_rank(x);
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    int probe = mid;
    while (probe <= hi && type_rank(at(probe)) != rank) ++probe;
    if (probe > hi) {
      hi = mid - 1;
      continue;
    }
    int c = compare_values(at(probe), x);
    if (c <= 0) {
      best = probe;
      lo = probe + 1;
    } else {
      hi = mid - 1;
    }
  }
  return best;
}

Value lookup_scalar(const Value& v, CallContext& ctx) {
  Value x = (v.is_ref() || v.is_array()) ? to_scalar(v, ctx) : v;
  return x;
}

Value vh_lookup(Args a, CallContext& ctx, bool vertical) {
  Value x = lookup_scalar(a[0], ctx);
  if (x.is_error()) return x;
  if (x.is_empty()) return ErrorCode::NA;
  Grid g(a[1], ctx);
  if (auto e = g.error()) return *e;
  if (a[1].is_error()) return a[1];
  auto idx = to_integer(a[2], ctx);
  if (!idx) return idx.error();
  bool approx = true;
  if (a.size() > 3) {
    auto b = a[3].is_empty() ? std::expected<bool, ErrorCode>(false) : to_bool(a[3], ctx);
    if (!b) return b.error();
    approx = *b;
  }
  if (*idx < 1) return ErrorCode::Value;
  if (*idx > (vertical ? g.cols() : g.rows())) return ErrorCode::Ref;
  const int n = vertical ? g.used_rows() : g.used_cols();
  auto at = [&](int i) -> const Value& { return vertical ? g.at(i, 0) : g.at(0, i); };
  int hit = approx ? find_sorted(x, n, at) : find_exact(x, n, at);
  if (hit < 0) return ErrorCode::NA;
  const Value& r = vertical ? g.at(hit, int(*idx - 1)) : g.at(int(*idx - 1), hit);
  return r.is_empty() ? Value(0.0) : r;
}
Value fn_vlookup(Args a, CallContext& ctx) { return vh_lookup(a, ctx, true); }
Value fn_hlookup(Args a, CallContext& ctx) { return vh_lookup(a, ctx, false); }

Value fn_match(Args a, CallContext& ctx) {
  Value x = lookup_scalar(a[0], ctx);
  if (x.is_error()) return x;
  if (a[1].is_error()) return a[1];
  Grid g(a[1], ctx);
  if (auto e = g.error()) return *e;
  if (g.rows() != 1 && g.cols() != 1) return ErrorCode::NA;
  long long type = 1;
  if (a.size() > 2) {
    auto t = to_number(a[2], ctx);
    if (!t) return t.error();
    type = *t > 0 ? 1 : (*t < 0 ? -1 : 0);
  }
  const bool column = g.cols() == 1;
  const int n = column ? g.used_rows() : g.used_cols();
  auto at = [&](int i) -> const Value& { return column ? g.at(i, 0) : g.at(0, i); };
  if (x.is_empty()) return ErrorCode::NA;
  int hit = -1;
  if (type == 0) {
    hit = find_exact(x, n, at);
  } else if (type == 1) {
    hit = find_sorted(x, n, at);
  } else {
    // Descending order: the last position whose value is at least `x`.
    for (int i = 0; i < n; ++i) {
      const Value& v = at(i);
      if (type_rank(v) != type_rank(x)) continue;
      if (compare_values(v, x) >= 0)
        hit = i;
      else
        break;
    }
  }
  if (hit < 0) return ErrorCode::NA;
  return double(hit + 1);
}

Value fn_index(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  long long row = 0, col = 0;
  if (a.size() > 1 && !a[1].is_empty()) {
    auto r = to_integer(a[1], ctx);
    if (!r) return r.error();
    row = *r;
  }
  if (a.size() > 2 && !a[2].is_empty()) {
    auto c = to_integer(a[2], ctx);
    if (!c) return c.error();
    col = *c;
  }
  if (row < 0 || col < 0) return ErrorCode::Value;
  if (a[0].is_ref()) {
    const auto& refs = a[0].refs();
    long long which = 1;
    if (a.size() > 3 && !a[3].is_empty()) {
      auto w = to_integer(a[3], ctx);
      if (!w) return w.error();
      which = *w;
    }
    if (which < 1 || which > (long long)refs.size()) return ErrorCode::Ref;
    Area area = refs[std::size_t(which - 1)];
    if (area.rows() == 1 && a.size() == 2) std::swap(row, col);
    if (row > area.rows() || col > area.cols()) return ErrorCode::Ref;
    Area out = area;
    if (row > 0) out.row1 = out.row2 = area.row1 + int(row) - 1;
    if (col > 0) out.col1 = out.col2 = area.col1 + int(col) - 1;
    return Value::ref(out);
  }
  if (!a[0].is_array()) {
    if (row > 1 || col > 1) return ErrorCode::Ref;
    return a[0];
  }
  const auto& m = a[0].array();
  if (m.rows == 1 && a.size() == 2) std::swap(row, col);
  if (row > m.rows || col > m.cols) return ErrorCode::Ref;
  if (row > 0 && col > 0) return m.at(int(row - 1), int(col - 1));
  if (!ctx.hold_array(row > 0 ? m.cols : m.rows)) return ErrorCode::Calc;
  if (row > 0) {
    auto out = std::make_shared<Matrix>(1, m.cols);
    for (int c = 0; c < m.cols; ++c) out->at(0, c) = m.at(int(row - 1), c);
    return MatrixPtr(std::move(out));
  }
  if (col > 0) {
    auto out = std::make_shared<Matrix>(m.rows, 1);
    for (int r = 0; r < m.rows; ++r) out->at(r, 0) = m.at(r, int(col - 1));
    return MatrixPtr(std::move(out));
  }
  return a[0];
}

Value fn_lookup(Args a, CallContext& ctx) {
  Value x = lookup_scalar(a[0], ctx);
  if (x.is_error()) return x;
  Grid g(a[1], ctx);
  if (auto e = g.error()) return *e;
  const bool rows_form = a.size() < 3 && g.cols() > g.rows();
  const bool column = a.size() < 3 ? !rows_form : g.cols() == 1;
  const int n = column ? g.used_rows() : g.used_cols();
  auto at = [&](int i) -> const Value& { return column ? g.at(i, 0) : g.at(0, i); };
  int hit = find_sorted(x, n, at);
  if (hit < 0) return ErrorCode::NA;
  if (a.size() < 3) {
    const Value& r = column ? g.at(hit, g.cols() - 1) : g.at(g.rows() - 1, hit);
    return r.is_empty() ? Value(0.0) : r;
  }
  Grid result(a[2], ctx);
  if (auto e = result.error()) return *e;
  bool rcol = result.cols() == 1;
  if ((rcol ? result.rows() : result.cols()) <= hit) return ErrorCode::NA;
  const Value& r = rcol ? result.at(hit, 0) : result.at(0, hit);
  return r.is_empty() ? Value(0.0) : r;
}

Value row_or_column(Args a, CallContext& ctx, bool row) {
  if (a.empty() || a[0].is_empty()) return double((row ? ctx.row : ctx.col) + 1);
  if (a[0].is_error()) return a[0];
  if (!a[0].is_ref() || a[0].refs().size() != 1) return ErrorCode::Value;
  const Area& r = a[0].refs()[0];
  int first = row ? r.row1 : r.col1;
  int count = row ? r.rows() : r.cols();
  if (!ctx.as_array || count == 1) return double(first + 1);
  if (!ctx.hold_array(count)) return ErrorCode::Calc;
  auto m = std::make_shared<Matrix>(row ? count : 1, row ? 1 : count);
  for (int i = 0; i < count; ++i) m->cells[i] = double(first + i + 1);
  return MatrixPtr(std::move(m));
}
Value fn_row(Args a, CallContext& ctx) { return row_or_column(a, ctx, true); }
Value fn_column(Args a, CallContext& ctx) { return row_or_column(a, ctx, false); }

Value fn_rows(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  if (a[0].is_ref()) {
    if (a[0].refs().size() != 1) return ErrorCode::Ref;
    return double(a[0].refs()[0].rows());
  }
  Grid g(a[0], ctx);
  return double(g.rows());
}
Value fn_columns(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  if (a[0].is_ref()) {
    if (a[0].refs().size() != 1) return ErrorCode::Ref;
    return double(a[0].refs()[0].cols());
  }
  Grid g(a[0], ctx);
  return double(g.cols());
}

Value fn_offset(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  if (!a[0].is_ref() || a[0].refs().size() != 1) return ErrorCode::Value;
  const Area& base = a[0].refs()[0];
  auto rows = to_integer(a[1], ctx);
  if (!rows) return rows.error();
  auto cols = to_integer(a[2], ctx);
  if (!cols) return cols.error();
  long long h = base.rows(), w = base.cols();
  if (a.size() > 3 && !a[3].is_empty()) {
    auto v = to_integer(a[3], ctx);
    if (!v) return v.error();
    h = *v;
  }
  if (a.size() > 4 && !a[4].is_empty()) {
    auto v = to_integer(a[4], ctx);
    if (!v) return v.error();
    w = *v;
  }
  if (h == 0 || w == 0) return ErrorCode::Ref;
  long long r1 = base.row1 + *rows, c1 = base.col1 + *cols;
  long long r2 = r1 + h + (h > 0 ? -1 : 1), c2 = c1 + w + (w > 0 ? -1 : 1);
  if (std::min(r1, r2) < 0 || std::min(c1, c2) < 0 || std::max(r1, r2) >= kMaxRows ||
      std::max(c1, c2) >= kMaxColumns)
    return ErrorCode::Ref;
  return Value::ref(Area{base.sheet, base.sheet_last, int(std::min(r1, r2)), int(std::min(c1, c2)),
                         int(std::max(r1, r2)), int(std::max(c1, c2))});
}

Value fn_indirect(Args a, CallContext& ctx) {
  auto text = to_text(a[0], ctx);
  if (!text) return text.error();
  bool a1 = true;
  if (a.size() > 1 && !a[1].is_empty()) {
    auto b = to_bool(a[1], ctx);
    if (!b) return b.error();
    a1 = *b;
  }
  ParseContext pc{&ctx.workbook().sheet_names, ctx.sheet, ctx.row, ctx.col};
  std::string_view t = *text;
  // Another workbook is never opened: a reference naming one is #REF!.
  if (t.find('[') != std::string_view::npos) return ErrorCode::Ref;
  if (auto area = parse_reference(t, pc, a1)) return Value::ref(*area);
  if (const auto* def = ctx.workbook().find_name(t, ctx.sheet); def && def->formula) {
    const auto& f = *def->formula;
    if (f.code.size() == 1 && f.code[0].op == Op::Ref) {
      ParseContext npc{&ctx.workbook().sheet_names, ctx.sheet, 0, 0};
      if (auto area = parse_reference(def->text, npc, true)) return Value::ref(*area);
    }
  }
  return ErrorCode::Ref;
}

constexpr FunctionInfo kLookup[] = {
    {"VLOOKUP", 3, 4, "vrvv", 1, fn_vlookup},
    {"HLOOKUP", 3, 4, "vrvv", 1, fn_hlookup},
    {"INDEX", 1, 4, "avvv", 1, fn_index},
    {"MATCH", 2, 3, "vav", 1, fn_match},
    {"LOOKUP", 2, 3, "vaa", 1, fn_lookup},
    {"ROW", 0, 1, "r", 1, fn_row},
    {"ROWS", 1, 1, "a", 1, fn_rows},
    {"COLUMN", 0, 1, "r", 1, fn_column},
    {"COLUMNS", 1, 1, "a", 1, fn_columns},
    {"OFFSET", 3, 5, "rvvvv", 1, fn_offset, kVolatile},
    {"INDIRECT", 1, 2, "vv", 1, fn_indirect, kVolatile},
};

}  // namespace

std::span<const FunctionInfo> lookup_functions() { return kLookup; }

}  // namespace formula
