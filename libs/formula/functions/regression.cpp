#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// Known ys as a vector and known xs as rows of observations (one column per variable).
struct Data {
  std::vector<double> y;
  std::vector<std::vector<double>> x;  // x[i][j]: observation i, variable j
  bool by_rows = false;                // ys given as a row
};

std::expected<std::vector<double>, ErrorCode> all_numbers(const Matrix& m) {
  std::vector<double> out;
  for (const auto& v : m.cells) {
    if (v.is_error()) return std::unexpected(v.error());
    if (!v.is_number()) return std::unexpected(ErrorCode::Value);
    out.push_back(v.number());
  }
  return out;
}

std::expected<Data, ErrorCode> read_data(Args a, CallContext& ctx, bool log_y) {
  auto ym = to_matrix(a[0], ctx);
  if (!ym) return std::unexpected(ym.error());
  auto y = all_numbers(*ym);
  if (!y) return std::unexpected(y.error());
  Data d;
  d.y = *y;
  if (log_y)
    for (double& v : d.y) {
      if (v <= 0) return std::unexpected(ErrorCode::Num);
      v = std::log(v);
    }
  const std::size_t n = d.y.size();
  d.by_rows = ym->rows == 1 && ym->cols > 1;
  if (a.size() > 1 && !a[1].is_empty()) {
    auto xm = to_matrix(a[1], ctx);
    if (!xm) return std::unexpected(xm.error());
    auto xs = all_numbers(*xm);
    if (!xs) return std::unexpected(xs.error());
    std::size_t k;
    if (xm->rows == ym->rows && xm->cols == ym->cols) {
      k = 1;
    } else if (!d.by_rows && std::size_t(xm->rows) == n) {
      k = std::size_t(xm->cols);
    } else if (d.by_rows && std::size_t(xm->cols) == n) {
      k = std::size_t(xm->rows);
    } else {
      return std::unexpected(ErrorCode::Ref);
    }
    d.x.assign(n, std::vector<double>(k));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < k; ++j)
        d.x[i][j] = k == 1 ? (*xs)[i]
                           : (d.by_rows ? xm->at(int(j), int(i)).number()
                                        : xm->at(int(i), int(j)).number());
  } else {
    d.x.assign(n, std::vector<double>(1));
    for (std::size_t i = 0; i < n; ++i) d.x[i][0] = double(i + 1);
  }
  return d;
}

struct Fit {
  std::vector<double> coef;  // coef[0] the constant (0 without one), then one per variable
  std::vector<double> se;
  double r2 = 0, sey = 0, f = 0, df = 0, ssreg = 0, ssresid = 0;
  bool singular = false;
};

// The normal equations take n p^2 steps to build and p^3 to solve, p the variables plus one.
bool spend_fit(const Data& d, CallContext& ctx) {
  const std::uint64_t n = d.y.size(), p = (d.x.empty() ? 0 : d.x[0].size()) + 1;
  return ctx.spend(n * p * p + p * p * p);
}

// Least squares through the normal equations, solved by Gauss-Jordan elimination.
std::optional<Fit> fit(const Data& d, bool constant) {
  const std::size_t n = d.y.size(), k = d.x.empty() ? 0 : d.x[0].size();
  const std::size_t p = k + (constant ? 1 : 0);
  if (n == 0 || p == 0) return std::nullopt;
  auto row = [&](std::size_t i, std::size_t j) {
    if (constant) return j == 0 ? 1.0 : d.x[i][j - 1];
    return d.x[i][j];
  };
  std::vector<double> xtx(p * p, 0), xty(p, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t r = 0; r < p; ++r) {
      xty[r] += row(i, r) * d.y[i];
      for (std::size_t c = 0; c < p; ++c) xtx[r * p + c] += row(i, r) * row(i, c);
    }
  std::vector<double> inv(p * p, 0);
  for (std::size_t i = 0; i < p; ++i) inv[i * p + i] = 1;
  std::vector<double> m = xtx;
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < p; ++r)
      if (std::fabs(m[r * p + c]) > std::fabs(m[piv * p + c])) piv = r;
    if (std::fabs(m[piv * p + c]) < 1e-300) return std::nullopt;
    for (std::size_t q = 0; q < p; ++q) {
      std::swap(m[piv * p + q], m[c * p + q]);
      std::swap(inv[piv * p + q], inv[c * p + q]);
    }
    double v = m[c * p + c];
    for (std::size_t q = 0; q < p; ++q) {
      m[c * p + q] /= v;
      inv[c * p + q] /= v;
    }
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      double f = m[r * p + c];
      for (std::size_t q = 0; q < p; ++q) {
        m[r * p + q] -= f * m[c * p + q];
        inv[r * p + q] -= f * inv[c * p + q];
      }
    }
  }
  std::vector<double> beta(p, 0);
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = 0; c < p; ++c) beta[r] += inv[r * p + c] * xty[c];
  Fit out;
  out.coef.assign(k + 1, 0);
  for (std::size_t j = 0; j < p; ++j) out.coef[constant ? j : j + 1] = beta[j];
  double mean = 0;
  for (double v : d.y) mean += v;
  mean /= double(n);
  for (std::size_t i = 0; i < n; ++i) {
    double pred = out.coef[0];
    for (std::size_t j = 0; j < k; ++j) pred += out.coef[j + 1] * d.x[i][j];
    out.ssresid += (d.y[i] - pred) * (d.y[i] - pred);
    out.ssreg += constant ? (pred - mean) * (pred - mean) : pred * pred;
  }
  out.df = double(n) - double(p);
  double total = out.ssreg + out.ssresid;
  out.r2 = total == 0 ? 1 : out.ssreg / total;
  out.sey = out.df > 0 ? std::sqrt(out.ssresid / out.df) : 0;
  out.f = out.df > 0 && out.ssresid > 0 ? (out.ssreg / double(k)) / (out.ssresid / out.df) : 0;
  out.se.assign(k + 1, 0);
  for (std::size_t j = 0; j < p; ++j)
    out.se[constant ? j : j + 1] =
        out.df > 0 ? std::sqrt(inv[j * p + j] * out.ssresid / out.df) : 0;
  return out;
}

Value linest_impl(Args a, CallContext& ctx, bool log) {
  auto d = read_data(a, ctx, log);
  if (!d) return d.error();
  bool constant = true, stats = false;
  if (has_arg(a, 2)) {
    auto b = to_bool(a[2], ctx);
    if (!b) return b.error();
    constant = *b;
  }
  if (has_arg(a, 3)) {
    auto b = to_bool(a[3], ctx);
    if (!b) return b.error();
    stats = *b;
  }
  if (!spend_fit(*d, ctx)) return ErrorCode::Calc;
  auto f = fit(*d, constant);
  if (!f) return ErrorCode::Num;
  const int k = int(f->coef.size()) - 1;
  auto tr = [&](double v) { return log ? std::exp(v) : v; };
  Matrix m(stats ? 5 : 1, k + 1, ErrorCode::NA);
  for (int j = 0; j < k; ++j) m.at(0, j) = tr(f->coef[std::size_t(k - j)]);
  m.at(0, k) = tr(f->coef[0]);
  if (stats) {
    for (int j = 0; j < k; ++j) m.at(1, j) = f->se[std::size_t(k - j)];
    m.at(1, k) = constant ? Value(f->se[0]) : Value(ErrorCode::NA);
    m.at(2, 0) = f->r2;
    if (k >= 1) {
      m.at(2, 1) = f->sey;
      m.at(3, 0) = f->f;
      m.at(3, 1) = f->df;
      m.at(4, 0) = f->ssreg;
      m.at(4, 1) = f->ssresid;
    }
  }
  return matrix_result(std::move(m));
}
Value fn_linest(Args a, CallContext& ctx) { return linest_impl(a, ctx, false); }
Value fn_logest(Args a, CallContext& ctx) { return linest_impl(a, ctx, true); }

Value trend_impl(Args a, CallContext& ctx, bool log) {
  auto d = read_data(a, ctx, log);
  if (!d) return d.error();
  bool constant = true;
  if (has_arg(a, 3)) {
    auto b = to_bool(a[3], ctx);
    if (!b) return b.error();
    constant = *b;
  }
  if (!spend_fit(*d, ctx)) return ErrorCode::Calc;
  auto f = fit(*d, constant);
  if (!f) return ErrorCode::Num;
  const std::size_t k = f->coef.size() - 1;
  // New xs: given, or the known ones; one prediction per observation row.
  std::vector<std::vector<double>> nx = d->x;
  int rows = d->by_rows ? 1 : int(d->y.size()), cols = d->by_rows ? int(d->y.size()) : 1;
  if (has_arg(a, 2)) {
    auto xm = to_matrix(a[2], ctx);
    if (!xm) return xm.error();
    auto xs = all_numbers(*xm);
    if (!xs) return xs.error();
    nx.clear();
    if (k == 1) {
      for (double v : *xs) nx.push_back({v});
      rows = xm->rows;
      cols = xm->cols;
    } else if (!d->by_rows && std::size_t(xm->cols) == k) {
      for (int i = 0; i < xm->rows; ++i) {
        std::vector<double> r;
        for (int j = 0; j < xm->cols; ++j) r.push_back(xm->at(i, j).number());
        nx.push_back(r);
      }
      rows = xm->rows;
      cols = 1;
    } else if (d->by_rows && std::size_t(xm->rows) == k) {
      for (int i = 0; i < xm->cols; ++i) {
        std::vector<double> r;
        for (int j = 0; j < xm->rows; ++j) r.push_back(xm->at(j, i).number());
        nx.push_back(r);
      }
      rows = 1;
      cols = xm->cols;
    } else {
      return ErrorCode::Ref;
    }
  }
  if (!ctx.hold_array(std::uint64_t(rows) * cols)) return ErrorCode::Calc;
  Matrix m(rows, cols);
  for (std::size_t i = 0; i < nx.size() && i < m.cells.size(); ++i) {
    double pred = f->coef[0];
    for (std::size_t j = 0; j < k; ++j) pred += f->coef[j + 1] * nx[i][j];
    m.cells[i] = number_result(log ? std::exp(pred) : pred);
  }
  return matrix_result(std::move(m));
}
Value fn_trend(Args a, CallContext& ctx) { return trend_impl(a, ctx, false); }
Value fn_growth(Args a, CallContext& ctx) { return trend_impl(a, ctx, true); }

constexpr FunctionInfo kRegression[] = {
    {"LINEST", 1, 4, "aavv", 1, fn_linest},
    {"LOGEST", 1, 4, "aavv", 1, fn_logest},
    {"TREND", 1, 4, "aaav", 1, fn_trend},
    {"GROWTH", 1, 4, "aaav", 1, fn_growth},
};

}  // namespace

std::span<const FunctionInfo> regression_functions() { return kRegression; }

}  // namespace formula
