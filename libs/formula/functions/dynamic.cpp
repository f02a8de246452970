#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "formula/a1.hpp"
#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

std::expected<long long, ErrorCode> int_arg(Args a, std::size_t i, long long fallback,
                                            CallContext& ctx) {
  if (!has_arg(a, i)) return fallback;
  return to_integer(a[i], ctx);
}
std::expected<double, ErrorCode> number_arg(Args a, std::size_t i, double fallback,
                                            CallContext& ctx) {
  if (!has_arg(a, i)) return fallback;
  return to_number(a[i], ctx);
}

// Sort order: numbers, texts, booleans, errors; blanks last whatever the direction.
int sort_compare(const Value& a, const Value& b) {
  if (a.is_empty() || b.is_empty()) return 0;
  if (a.is_error() || b.is_error()) {
    if (a.is_error() && b.is_error()) return 0;
    return a.is_error() ? 1 : -1;
  }
  return compare_values(a, b);
}

bool blank_last(const Value& a, const Value& b, bool& decided, bool& less) {
  if (a.is_empty() != b.is_empty()) {
    decided = true;
    less = !a.is_empty();
    return true;
  }
  decided = false;
  return false;
}

// XMATCH's search over a line of n values: the position or -1.
template <typename At>
int xmatch_line(const Value& x, int n, At&& at, int match, int search) {
  const bool wild = match == 2 && x.is_text();
  auto equal = [&](const Value& v) {
    if (type_rank(v) != type_rank(x) || type_rank(x) < 0) return false;
    if (wild) return wildcard_match(x.text(), v.text());
    return compare_values(v, x) == 0;
  };
  if (search == 2 || search == -2) {
    int lo = 0, hi = n - 1, best = -1;
    while (lo <= hi) {
      int mid = lo + (hi - lo) / 2;
      const Value& v = at(mid);
      int c = type_rank(v) == type_rank(x) ? compare_values(v, x)
                                           : (type_rank(v) < type_rank(x) ? -1 : 1);
      if (search == -2) c = -c;
      if (c == 0) return mid;
      if (c < 0) {
        if (match == -1 && search == 2) best = mid;
        if (match == 1 && search == -2) best = mid;
        lo = mid + 1;
      } else {
        if (match == 1 && search == 2) best = mid;
        if (match == -1 && search == -2) best = mid;
        hi = mid - 1;
      }
    }
    return match == 0 || match == 2 ? -1 : best;
  }
  int best = -1;
  for (int k = 0; k < n; ++k) {
    int i = search == -1 ? n - 1 - k : k;
    const Value& v = at(i);
    if (equal(v)) return i;
    if ((match == -1 || match == 1) && type_rank(v) == type_rank(x) && type_rank(x) >= 0) {
      int c = compare_values(v, x);
      if (match == -1 && c < 0 && (best < 0 || compare_values(v, at(best)) > 0)) best = i;
      if (match == 1 && c > 0 && (best < 0 || compare_values(v, at(best)) < 0)) best = i;
    }
  }
  return best;
}

std::expected<std::pair<int, int>, ErrorCode> match_modes(Args a, std::size_t i, CallContext& ctx) {
  auto m = int_arg(a, i, 0, ctx);
  if (!m) return std::unexpected(m.error());
  auto s = int_arg(a, i + 1, 1, ctx);
  if (!s) return std::unexpected(s.error());
  if (*m < -1 || *m > 2 || !(*s == 1 || *s == -1 || *s == 2 || *s == -2))
    return std::unexpected(ErrorCode::Value);
  return std::pair<int, int>{int(*m), int(*s)};
}

Value fn_xmatch(Args a, CallContext& ctx) {
  Value x = to_scalar(a[0], ctx);
  if (x.is_error()) return x;
  Grid g(a[1], ctx);
  if (auto e = g.error()) return *e;
  if (g.rows() != 1 && g.cols() != 1) return ErrorCode::Value;
  auto modes = match_modes(a, 2, ctx);
  if (!modes) return modes.error();
  const bool column = g.cols() == 1;
  const int n = column ? g.used_rows() : g.used_cols();
  int hit = xmatch_line(
      x, n, [&](int i) -> const Value& { return column ? g.at(i, 0) : g.at(0, i); }, modes->first,
      modes->second);
  if (hit < 0) return ErrorCode::NA;
  return double(hit + 1);
}

Value fn_xlookup(Args a, CallContext& ctx) {
  Value x = to_scalar(a[0], ctx);
  if (x.is_error()) return x;
  Grid g(a[1], ctx);
  if (auto e = g.error()) return *e;
  if (g.rows() != 1 && g.cols() != 1) return ErrorCode::Value;
  Grid ret(a[2], ctx);
  if (auto e = ret.error()) return *e;
  const bool column = g.cols() == 1 && !(g.rows() == 1 && ret.rows() == 1 && ret.cols() > 1);
  if (column ? ret.rows() != g.rows() : ret.cols() != g.cols()) return ErrorCode::Value;
  auto modes = match_modes(a, 4, ctx);
  if (!modes) return modes.error();
  const int n = column ? g.used_rows() : g.used_cols();
  int hit = xmatch_line(
      x, n, [&](int i) -> const Value& { return column ? g.at(i, 0) : g.at(0, i); }, modes->first,
      modes->second);
  if (hit < 0) return a.size() > 3 && !a[3].is_empty() ? a[3] : Value(ErrorCode::NA);
  if (ret.is_ref()) {
    Area out = ret.area();
    if (column)
      out.row1 = out.row2 = out.row1 + hit;
    else
      out.col1 = out.col2 = out.col1 + hit;
    return Value::ref(out);
  }
  if (!ctx.hold_array(column ? ret.cols() : ret.rows())) return ErrorCode::Calc;
  if (column) {
    Matrix m(1, ret.cols());
    for (int c = 0; c < ret.cols(); ++c) m.at(0, c) = ret.at(hit, c);
    return matrix_result(std::move(m));
  }
  Matrix m(ret.rows(), 1);
  for (int r = 0; r < ret.rows(); ++r) m.at(r, 0) = ret.at(r, hit);
  return matrix_result(std::move(m));
}

Value fn_filter(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  ARG_MATRIX(inc, a[1]);
  bool by_rows;
  if (inc.cols == 1 && inc.rows == m.rows)
    by_rows = true;
  else if (inc.rows == 1 && inc.cols == m.cols)
    by_rows = false;
  else
    return ErrorCode::Value;
  std::vector<int> keep;
  const int n = by_rows ? m.rows : m.cols;
  for (int i = 0; i < n; ++i) {
    const Value& v = by_rows ? inc.at(i, 0) : inc.at(0, i);
    if (v.is_error()) return v;
    bool yes;
    if (v.is_bool())
      yes = v.boolean();
    else if (v.is_number())
      yes = v.number() != 0;
    else if (v.is_empty())
      yes = false;
    else
      return ErrorCode::Value;
    if (yes) keep.push_back(i);
  }
  if (keep.empty()) return a.size() > 2 ? a[2] : Value(ErrorCode::Calc);
  if (!ctx.hold_array(std::uint64_t(keep.size()) * (by_rows ? m.cols : m.rows)))
    return ErrorCode::Calc;
  Matrix out(by_rows ? int(keep.size()) : m.rows, by_rows ? m.cols : int(keep.size()));
  for (int k = 0; k < int(keep.size()); ++k) {
    if (by_rows)
      for (int c = 0; c < m.cols; ++c) out.at(k, c) = m.at(keep[k], c);
    else
      for (int r = 0; r < m.rows; ++r) out.at(r, k) = m.at(r, keep[k]);
  }
  return matrix_result(std::move(out));
}

Matrix transpose(const Matrix& m) {
  Matrix t(m.cols, m.rows);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) t.at(c, r) = m.at(r, c);
  return t;
}

// A sort copies the array a few times over and compares about n log n pairs of rows.
bool hold_sort(const Matrix& m, CallContext& ctx) {
  const auto n = std::uint64_t(m.cells.size());
  return ctx.hold_array(3 * n) && ctx.spend(n * std::uint64_t(std::bit_width(n)));
}

struct SortKey {
  std::vector<Value> values;  // one per row being sorted
  bool descending = false;
};

Matrix sort_rows(const Matrix& m, const std::vector<SortKey>& keys) {
  std::vector<int> order(std::size_t(m.rows));
  std::iota(order.begin(), order.end(), 0);
  // Ties keep their order: the row index breaks them.
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    for (const auto& k : keys) {
      const Value &a = k.values[x], &b = k.values[y];
      bool decided, less;
      if (blank_last(a, b, decided, less)) return less;
      int c = sort_compare(a, b);
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return x < y;
  });
  Matrix out(m.rows, m.cols);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) out.at(r, c) = m.at(order[r], c);
  return out;
}

Value fn_sort(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  bool by_col = false;
  if (has_arg(a, 3)) {
    auto b = to_bool(a[3], ctx);
    if (!b) return b.error();
    by_col = *b;
  }
  if (!hold_sort(m, ctx)) return ErrorCode::Calc;
  Matrix work = by_col ? transpose(m) : m;
  std::vector<double> indexes{1}, orders{1};
  if (has_arg(a, 1)) {
    ARG_MATRIX(ix, a[1]);
    indexes.clear();
    for (auto& v : ix.cells) {
      auto n = to_number(v, ctx);
      if (!n) return n.error();
      indexes.push_back(std::trunc(*n));
    }
  }
  if (has_arg(a, 2)) {
    ARG_MATRIX(ox, a[2]);
    orders.clear();
    for (auto& v : ox.cells) {
      auto n = to_number(v, ctx);
      if (!n) return n.error();
      orders.push_back(*n);
    }
  }
  std::vector<SortKey> keys;
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    double ix = indexes[k];
    double ord = orders.size() == 1 ? orders[0] : (k < orders.size() ? orders[k] : 1);
    if (ix < 1 || ix > work.cols || (ord != 1 && ord != -1)) return ErrorCode::Value;
    SortKey key;
    key.descending = ord == -1;
    for (int r = 0; r < work.rows; ++r) key.values.push_back(work.at(r, int(ix) - 1));
    keys.push_back(std::move(key));
  }
  Matrix sorted = sort_rows(work, keys);
  return matrix_result(by_col ? transpose(sorted) : std::move(sorted));
}

Value fn_sortby(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  if (!hold_sort(m, ctx)) return ErrorCode::Calc;
  std::vector<SortKey> keys;
  std::optional<bool> by_col;
  for (std::size_t i = 1; i < a.size(); i += 2) {
    ARG_MATRIX(by, a[i]);
    double ord = 1;
    if (has_arg(a, i + 1)) {
      auto n = to_number(a[i + 1], ctx);
      if (!n) return n.error();
      ord = *n;
    }
    if (ord != 1 && ord != -1) return ErrorCode::Value;
    bool cols;
    if (by.cols == 1 && by.rows == m.rows)
      cols = false;
    else if (by.rows == 1 && by.cols == m.cols)
      cols = true;
    else
      return ErrorCode::Value;
    if (by_col && *by_col != cols) return ErrorCode::Value;
    by_col = cols;
    SortKey key;
    key.descending = ord == -1;
    key.values = by.cells;
    keys.push_back(std::move(key));
  }
  if (*by_col) return matrix_result(transpose(sort_rows(transpose(m), keys)));
  return matrix_result(sort_rows(m, keys));
}

bool same_row(const Matrix& m, int x, int y) {
  for (int c = 0; c < m.cols; ++c) {
    const Value &a = m.at(x, c), &b = m.at(y, c);
    if (a.kind() != b.kind()) return false;
    if (a.is_text() ? compare_text(a.text(), b.text()) != 0 : !(a == b)) return false;
  }
  return true;
}

Value fn_unique(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  bool by_col = false, once = false;
  if (has_arg(a, 1)) {
    auto b = to_bool(a[1], ctx);
    if (!b) return b.error();
    by_col = *b;
  }
  if (has_arg(a, 2)) {
    auto b = to_bool(a[2], ctx);
    if (!b) return b.error();
    once = *b;
  }
  if (!hold_sort(m, ctx)) return ErrorCode::Calc;
  Matrix work = by_col ? transpose(m) : m;
  // Rows sorted so that equal rows stand together (by kind, then value, texts without regard to
  // case, as same_row compares them), ties by position: each group's first is its first row.
  auto row_less = [&](int x, int y) {
    for (int c = 0; c < work.cols; ++c) {
      const Value &a = work.at(x, c), &b = work.at(y, c);
      if (a.kind() != b.kind()) return a.kind() < b.kind();
      int d = 0;
      if (a.is_text())
        d = compare_text(a.text(), b.text());
      else if (a.is_number())
        d = a.number() < b.number() ? -1 : (b.number() < a.number() ? 1 : 0);
      else if (a.is_bool())
        d = int(a.boolean()) - int(b.boolean());
      else if (a.is_error())
        d = int(a.error()) - int(b.error());
      if (d != 0) return d < 0;
    }
    return x < y;
  };
  std::vector<int> order(std::size_t(work.rows));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), row_less);
  std::vector<int> keep;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && same_row(work, order[i], order[j])) ++j;
    if (!once || j - i == 1) keep.push_back(order[i]);
    i = j;
  }
  std::sort(keep.begin(), keep.end());
  if (keep.empty()) return ErrorCode::Calc;
  Matrix out(int(keep.size()), work.cols);
  for (int k = 0; k < int(keep.size()); ++k)
    for (int c = 0; c < work.cols; ++c) out.at(k, c) = work.at(keep[k], c);
  return matrix_result(by_col ? transpose(out) : std::move(out));
}

std::optional<ErrorCode> check_shape(long long rows, long long cols) {
  if (rows < 1 || cols < 1) return ErrorCode::Calc;
  if (rows > kMaxRows || cols > kMaxColumns || rows * cols > 16LL * kMaxRows) return ErrorCode::Num;
  return std::nullopt;
}

Value fn_sequence(Args a, CallContext& ctx) {
  auto rows = int_arg(a, 0, 1, ctx);
  if (!rows) return rows.error();
  auto cols = int_arg(a, 1, 1, ctx);
  if (!cols) return cols.error();
  auto start_arg = number_arg(a, 2, 1, ctx);
  if (!start_arg) return start_arg.error();
  auto step_arg = number_arg(a, 3, 1, ctx);
  if (!step_arg) return step_arg.error();
  double start = *start_arg, step = *step_arg;
  if (auto e = check_shape(*rows, *cols)) return *e;
  if (!ctx.hold_array(std::uint64_t(*rows) * *cols)) return ErrorCode::Calc;
  Matrix m{int(*rows), int(*cols)};
  for (std::size_t i = 0; i < m.cells.size(); ++i) m.cells[i] = start + step * double(i);
  return matrix_result(std::move(m));
}

Value fn_randarray(Args a, CallContext& ctx) {
  auto rows = int_arg(a, 0, 1, ctx);
  if (!rows) return rows.error();
  auto cols = int_arg(a, 1, 1, ctx);
  if (!cols) return cols.error();
  auto lo_arg = number_arg(a, 2, 0, ctx);
  if (!lo_arg) return lo_arg.error();
  auto hi_arg = number_arg(a, 3, 1, ctx);
  if (!hi_arg) return hi_arg.error();
  double lo = *lo_arg, hi = *hi_arg;
  bool whole = false;
  if (has_arg(a, 4)) {
    auto b = to_bool(a[4], ctx);
    if (!b) return b.error();
    whole = *b;
  }
  if (auto e = check_shape(*rows, *cols)) return *e;
  if (lo > hi) return ErrorCode::Value;
  if (!ctx.hold_array(std::uint64_t(*rows) * *cols)) return ErrorCode::Calc;
  Matrix m{int(*rows), int(*cols)};
  for (auto& v : m.cells) {
    if (whole) {
      double l = std::ceil(lo), h = std::floor(hi);
      if (l > h) return ErrorCode::Value;
      v = double(std::uniform_int_distribution<long long>((long long)l, (long long)h)(ctx.rng()));
    } else {
      v = lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(ctx.rng());
    }
  }
  return matrix_result(std::move(m));
}

Value fn_transpose(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  if (!ctx.hold_array(m.cells.size())) return ErrorCode::Calc;
  for (auto& v : m.cells)
    if (v.is_empty()) v = 0.0;
  return matrix_result(transpose(m));
}

// Picks rows (or, transposed, columns) by 1-based index, negative from the end.
Value choose_lines(Args a, CallContext& ctx, bool columns) {
  ARG_MATRIX(m0, a[0]);
  if (!ctx.hold_array(m0.cells.size())) return ErrorCode::Calc;
  Matrix m = columns ? transpose(m0) : m0;
  std::vector<int> pick;
  for (auto& arg : a.subspan(1)) {
    ARG_MATRIX(ix, arg);
    for (auto& v : ix.cells) {
      auto n = to_number(v, ctx);
      if (!n) return n.error();
      // Checked as a number first: 1E+300 is no line, and no whole number either.
      const double whole = std::trunc(*n);
      if (!(std::fabs(whole) <= m.rows)) return ErrorCode::Value;
      long long k = (long long)whole;
      if (k == 0) return ErrorCode::Value;
      pick.push_back(k > 0 ? int(k - 1) : int(m.rows + k));
    }
  }
  if (!ctx.hold_array(std::uint64_t(pick.size()) * m.cols * (columns ? 2 : 1)))
    return ErrorCode::Calc;
  Matrix out(int(pick.size()), m.cols);
  for (int i = 0; i < int(pick.size()); ++i)
    for (int c = 0; c < m.cols; ++c) out.at(i, c) = m.at(pick[i], c);
  return matrix_result(columns ? transpose(out) : std::move(out));
}
Value fn_choosecols(Args a, CallContext& ctx) { return choose_lines(a, ctx, true); }
Value fn_chooserows(Args a, CallContext& ctx) { return choose_lines(a, ctx, false); }

Value take_or_drop(Args a, CallContext& ctx, bool take) {
  ARG_MATRIX(m, a[0]);
  long long rows = take ? m.rows : 0, cols = take ? m.cols : 0;
  if (has_arg(a, 1)) {
    auto n = to_integer(a[1], ctx);
    if (!n) return n.error();
    rows = *n;
  }
  if (has_arg(a, 2)) {
    auto n = to_integer(a[2], ctx);
    if (!n) return n.error();
    cols = *n;
  }
  auto span = [&](long long n, int size, int& first, int& count) {
    long long k = std::min<long long>(std::llabs(n), size);
    if (take) {
      count = int(k);
      first = n >= 0 ? 0 : size - int(k);
    } else {
      count = size - int(k);
      first = n >= 0 ? int(k) : 0;
    }
  };
  int r0, rn, c0, cn;
  span(rows, m.rows, r0, rn);
  span(cols, m.cols, c0, cn);
  if (rn <= 0 || cn <= 0) return ErrorCode::Calc;
  if (!ctx.hold_array(std::uint64_t(rn) * cn)) return ErrorCode::Calc;
  Matrix out(rn, cn);
  for (int r = 0; r < rn; ++r)
    for (int c = 0; c < cn; ++c) out.at(r, c) = m.at(r0 + r, c0 + c);
  return matrix_result(std::move(out));
}
Value fn_take(Args a, CallContext& ctx) { return take_or_drop(a, ctx, true); }
Value fn_drop(Args a, CallContext& ctx) { return take_or_drop(a, ctx, false); }

Value fn_expand(Args a, CallContext& ctx) {
  ARG_MATRIX(m, a[0]);
  long long rows = m.rows, cols = m.cols;
  if (has_arg(a, 1)) {
    auto n = to_integer(a[1], ctx);
    if (!n) return n.error();
    rows = *n;
  }
  if (has_arg(a, 2)) {
    auto n = to_integer(a[2], ctx);
    if (!n) return n.error();
    cols = *n;
  }
  if (rows < m.rows || cols < m.cols) return ErrorCode::Value;
  if (auto e = check_shape(rows, cols)) return *e;
  Value pad = a.size() > 3 ? to_scalar(a[3], ctx) : Value(ErrorCode::NA);
  if (!ctx.hold_array(std::uint64_t(rows) * cols)) return ErrorCode::Calc;
  Matrix out(int(rows), int(cols), pad);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) out.at(r, c) = m.at(r, c);
  return matrix_result(std::move(out));
}

Value stack(Args a, CallContext& ctx, bool horizontal) {
  std::vector<Matrix> parts;
  int rows = 0, cols = 0;
  for (auto& arg : a) {
    ARG_MATRIX(m, arg);
    if (horizontal) {
      rows = std::max(rows, m.rows);
      cols += m.cols;
    } else {
      cols = std::max(cols, m.cols);
      rows += m.rows;
    }
    parts.push_back(std::move(m));
  }
  if (auto e = check_shape(rows, cols)) return *e;
  if (!ctx.hold_array(std::uint64_t(rows) * cols)) return ErrorCode::Calc;
  Matrix out(rows, cols, ErrorCode::NA);
  int at = 0;
  for (const auto& m : parts) {
    for (int r = 0; r < m.rows; ++r)
      for (int c = 0; c < m.cols; ++c) {
        const Value& v = m.at(r, c);
        (horizontal ? out.at(r, at + c) : out.at(at + r, c)) = v.is_empty() ? Value(0.0) : v;
      }
    at += horizontal ? m.cols : m.rows;
  }
  return matrix_result(std::move(out));
}
Value fn_hstack(Args a, CallContext& ctx) { return stack(a, ctx, true); }
Value fn_vstack(Args a, CallContext& ctx) { return stack(a, ctx, false); }

Value to_line(Args a, CallContext& ctx, bool column) {
  ARG_MATRIX(m, a[0]);
  long long ignore = 0;
  bool by_col = false;
  if (has_arg(a, 1)) {
    auto n = to_integer(a[1], ctx);
    if (!n) return n.error();
    ignore = *n;
  }
  if (ignore < 0 || ignore > 3) return ErrorCode::Value;
  if (has_arg(a, 2)) {
    auto b = to_bool(a[2], ctx);
    if (!b) return b.error();
    by_col = *b;
  }
  std::vector<Value> out;
  auto take = [&](const Value& v) {
    if ((ignore & 1) && v.is_empty()) return;
    if ((ignore & 2) && v.is_error()) return;
    out.push_back(v.is_empty() ? Value(0.0) : v);
  };
  if (by_col) {
    for (int c = 0; c < m.cols; ++c)
      for (int r = 0; r < m.rows; ++r) take(m.at(r, c));
  } else {
    for (const auto& v : m.cells) take(v);
  }
  if (out.empty()) return ErrorCode::Calc;
  if (!ctx.hold_array(out.size())) return ErrorCode::Calc;
  Matrix line(column ? int(out.size()) : 1, column ? 1 : int(out.size()));
  line.cells = std::move(out);
  return matrix_result(std::move(line));
}
Value fn_tocol(Args a, CallContext& ctx) { return to_line(a, ctx, true); }
Value fn_torow(Args a, CallContext& ctx) { return to_line(a, ctx, false); }

Value wrap(Args a, CallContext& ctx, bool into_rows) {
  ARG_MATRIX(m, a[0]);
  if (m.rows != 1 && m.cols != 1) return ErrorCode::Value;
  auto n = to_integer(a[1], ctx);
  if (!n) return n.error();
  if (*n < 1) return ErrorCode::Num;
  Value pad = a.size() > 2 ? to_scalar(a[2], ctx) : Value(ErrorCode::NA);
  const long long count = (long long)m.cells.size();
  const long long lines = count / *n + (count % *n != 0);
  // The result is `n` wide even past the values (padded), so the shape check takes n itself:
  // a wrap count of billions is refused instead of being cast to a column count.
  if (auto e = check_shape(into_rows ? lines : *n, into_rows ? *n : lines)) return *e;
  if (!ctx.hold_array(std::uint64_t(lines) * *n)) return ErrorCode::Calc;
  Matrix out(int(into_rows ? lines : *n), int(into_rows ? *n : lines), pad);
  for (long long i = 0; i < count; ++i) {
    long long line = i / *n, pos = i % *n;
    (into_rows ? out.at(int(line), int(pos)) : out.at(int(pos), int(line))) = m.cells[i];
  }
  return matrix_result(std::move(out));
}
Value fn_wraprows(Args a, CallContext& ctx) { return wrap(a, ctx, true); }
Value fn_wrapcols(Args a, CallContext& ctx) { return wrap(a, ctx, false); }

Value fn_address(Args a, CallContext& ctx) {
  auto row = to_integer(a[0], ctx);
  if (!row) return row.error();
  auto col = to_integer(a[1], ctx);
  if (!col) return col.error();
  auto abs = int_arg(a, 2, 1, ctx);
  if (!abs) return abs.error();
  bool a1 = true;
  if (has_arg(a, 3)) {
    auto b = to_bool(a[3], ctx);
    if (!b) return b.error();
    a1 = *b;
  }
  if (*abs < 1 || *abs > 4) return ErrorCode::Value;
  if (*row < 1 || *row > kMaxRows || *col < 1 || *col > kMaxColumns) return ErrorCode::Value;
  const bool row_abs = *abs == 1 || *abs == 2, col_abs = *abs == 1 || *abs == 3;
  std::string out;
  if (a1) {
    out = (col_abs ? "$" : "") + formula::a1::column_letters(std::uint64_t(*col - 1)) +
          (row_abs ? "$" : "") + std::to_string(*row);
  } else {
    out = "R" + (row_abs ? std::to_string(*row) : "[" + std::to_string(*row) + "]") + "C" +
          (col_abs ? std::to_string(*col) : "[" + std::to_string(*col) + "]");
  }
  if (a.size() > 4) {
    auto sheet = to_text(a[4], ctx);
    if (!sheet) return sheet.error();
    if (!sheet->empty()) out = quote_sheet_name(*sheet) + "!" + out;
  }
  return out;
}

Value fn_areas(Args a, CallContext&) {
  if (a[0].is_error()) return a[0];
  if (!a[0].is_ref()) return ErrorCode::Value;
  return double(a[0].refs().size());
}

Value fn_formulatext(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  if (!a[0].is_ref()) return ErrorCode::NA;
  const Area& r = a[0].refs()[0];
  auto& wb = ctx.workbook();
  const Cell* cell = wb.find_cell(r.sheet, r.row1, r.col1);
  if (!cell || !cell->formula) return ErrorCode::NA;
  ParseContext pc{&wb.sheet_names, r.sheet, r.row1, r.col1};
  return text_result("=" + print_formula(*wb.formulas[cell->formula - 1].formula, pc));
}

Value fn_hyperlink(Args a, CallContext&) {
  // Only the cell's value: nothing is opened or fetched.
  if (a.size() > 1 && !a[1].is_empty()) return a[1];
  return a[0];
}

Value fn_getpivotdata(Args, CallContext&) { return ErrorCode::Ref; }

constexpr FunctionInfo kDynamic[] = {
    {"XLOOKUP", 3, 6, "vaarvv", 1, fn_xlookup},
    {"XMATCH", 2, 4, "vavv", 1, fn_xmatch},
    {"FILTER", 2, 3, "aar", 1, fn_filter, kTakesErrors},
    {"SORT", 1, 4, "aaav", 1, fn_sort},
    {"SORTBY", 2, 254, "aav", 2, fn_sortby},
    {"UNIQUE", 1, 3, "avv", 1, fn_unique},
    {"SEQUENCE", 1, 4, "v", 1, fn_sequence},
    {"RANDARRAY", 0, 5, "v", 1, fn_randarray, kVolatile},
    {"TRANSPOSE", 1, 1, "a", 1, fn_transpose},
    {"CHOOSECOLS", 2, 254, "aa", 1, fn_choosecols},
    {"CHOOSEROWS", 2, 254, "aa", 1, fn_chooserows},
    {"DROP", 2, 3, "avv", 1, fn_drop},
    {"TAKE", 2, 3, "avv", 1, fn_take},
    {"EXPAND", 2, 4, "avvr", 1, fn_expand},
    {"HSTACK", 1, 254, "a", 1, fn_hstack},
    {"VSTACK", 1, 254, "a", 1, fn_vstack},
    {"TOCOL", 1, 3, "avv", 1, fn_tocol},
    {"TOROW", 1, 3, "avv", 1, fn_torow},
    {"WRAPCOLS", 2, 3, "avr", 1, fn_wrapcols},
    {"WRAPROWS", 2, 3, "avr", 1, fn_wraprows},
    {"ADDRESS", 2, 5, "v", 1, fn_address},
    {"AREAS", 1, 1, "r", 1, fn_areas},
    {"FORMULATEXT", 1, 1, "r", 1, fn_formulatext},
    {"HYPERLINK", 1, 2, "v", 1, fn_hyperlink},
    {"GETPIVOTDATA", 2, 254, "r", 1, fn_getpivotdata},
};

}  // namespace

std::span<const FunctionInfo> dynamic_functions() { return kDynamic; }

}  // namespace formula
