#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"
#include "formula/functions/numerics.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

std::expected<std::vector<double>, ErrorCode> numbers_of(const Value& v, CallContext& ctx) {
  Value arg[1] = {v};
  return collect_numbers(arg, ctx);
}

struct Sample {
  double n = 0, mean = 0, var = 0;
};
Sample describe(const std::vector<double>& x) {
  Sample s;
  s.n = double(x.size());
  for (double v : x) s.mean += v;
  if (s.n > 0) s.mean /= s.n;
  for (double v : x) s.var += (v - s.mean) * (v - s.mean);
  if (s.n > 1) s.var /= s.n - 1;
  return s;
}

std::optional<double> t_upper(double t, double df) {
  auto b = beta_i(df / (df + t * t), df / 2, 0.5);
  if (!b) return std::nullopt;
  return 0.5 * *b;  // P(T > |t|)
}

Value fn_t_test(Args a, CallContext& ctx) {
  auto tails0 = to_number(a[2], ctx);
  if (!tails0) return tails0.error();
  auto type0 = to_number(a[3], ctx);
  if (!type0) return type0.error();
  double tails = std::trunc(*tails0), type = std::trunc(*type0);
  if ((tails != 1 && tails != 2) || type < 1 || type > 3) return ErrorCode::Num;
  double t, df;
  if (type == 1) {
    auto x = to_matrix(a[0], ctx);
    if (!x) return x.error();
    auto y = to_matrix(a[1], ctx);
    if (!y) return y.error();
    if (x->cells.size() != y->cells.size()) return ErrorCode::NA;
    std::vector<double> d;
    for (std::size_t i = 0; i < x->cells.size(); ++i)
      if (x->cells[i].is_number() && y->cells[i].is_number())
        d.push_back(x->cells[i].number() - y->cells[i].number());
    Sample s = describe(d);
    if (s.n < 2) return ErrorCode::Div0;
    if (s.var == 0) return ErrorCode::Div0;
    t = s.mean / std::sqrt(s.var / s.n);
    df = s.n - 1;
  } else {
    auto x = numbers_of(a[0], ctx);
    if (!x) return x.error();
    auto y = numbers_of(a[1], ctx);
    if (!y) return y.error();
    Sample p = describe(*x), q = describe(*y);
    if (p.n < 2 || q.n < 2) return ErrorCode::Div0;
    if (type == 2) {
      double pooled = ((p.n - 1) * p.var + (q.n - 1) * q.var) / (p.n + q.n - 2);
      double se = std::sqrt(pooled * (1 / p.n + 1 / q.n));
      if (se == 0) return ErrorCode::Div0;
      t = (p.mean - q.mean) / se;
      df = p.n + q.n - 2;
    } else {
      double u = p.var / p.n, v = q.var / q.n;
      if (u + v == 0) return ErrorCode::Div0;
      t = (p.mean - q.mean) / std::sqrt(u + v);
      df = (u + v) * (u + v) / (u * u / (p.n - 1) + v * v / (q.n - 1));
    }
  }
  auto up = t_upper(std::fabs(t), df);
  if (!up) return ErrorCode::Num;
  return number_result(*up * tails);
}

Value fn_f_test(Args a, CallContext& ctx) {
  auto x = numbers_of(a[0], ctx);
  if (!x) return x.error();
  auto y = numbers_of(a[1], ctx);
  if (!y) return y.error();
  Sample p = describe(*x), q = describe(*y);
  if (p.n < 2 || q.n < 2 || p.var == 0 || q.var == 0) return ErrorCode::Div0;
  double f = p.var / q.var, d1 = p.n - 1, d2 = q.n - 1;
  auto lower = beta_i(d1 * f / (d1 * f + d2), d1 / 2, d2 / 2);
  if (!lower) return ErrorCode::Num;
  double one = std::min(*lower, 1 - *lower);
  return number_result(2 * one);
}

Value fn_chisq_test(Args a, CallContext& ctx) {
  auto obs = to_matrix(a[0], ctx);
  if (!obs) return obs.error();
  auto exp = to_matrix(a[1], ctx);
  if (!exp) return exp.error();
  if (obs->rows != exp->rows || obs->cols != exp->cols) return ErrorCode::NA;
  double chi = 0;
  for (std::size_t i = 0; i < obs->cells.size(); ++i) {
    const Value &o = obs->cells[i], &e = exp->cells[i];
    if (!o.is_number() || !e.is_number()) continue;
    if (e.number() == 0) return ErrorCode::Div0;
    chi += (o.number() - e.number()) * (o.number() - e.number()) / e.number();
  }
  double df = obs->rows > 1 && obs->cols > 1 ? double(obs->rows - 1) * (obs->cols - 1)
                                             : double(std::max(obs->rows, obs->cols) - 1);
  if (df < 1) return ErrorCode::NA;
  auto p = gamma_p(df / 2, chi / 2);
  if (!p) return ErrorCode::Num;
  return number_result(1 - *p);
}

constexpr FunctionInfo kTests[] = {
    {"T.TEST", 4, 4, "aavv", 1, fn_t_test},      {"TTEST", 4, 4, "aavv", 1, fn_t_test},
    {"F.TEST", 2, 2, "a", 1, fn_f_test},         {"FTEST", 2, 2, "a", 1, fn_f_test},
    {"CHISQ.TEST", 2, 2, "a", 1, fn_chisq_test}, {"CHITEST", 2, 2, "a", 1, fn_chisq_test},
};

}  // namespace

std::span<const FunctionInfo> test_functions() { return kTests; }

}  // namespace formula
