#include <algorithm>
#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// The field's values in the database rows that meet the criteria: each criteria row is a set of
// conditions joined by AND, the rows joined by OR.
std::expected<std::vector<Value>, ErrorCode> selected(Args a, CallContext& ctx, bool need_field) {
  // DCOUNT and DCOUNTA may leave the field out with its comma; without that comma the second
  // argument is the criteria.
  Value two[3];
  if (a.size() == 2) {
    two[0] = a[0];
    two[2] = a[1];
    a = two;
  }
  Grid db(a[0], ctx);
  if (auto e = db.error()) return std::unexpected(*e);
  Grid crit(a[2], ctx);
  if (auto e = crit.error()) return std::unexpected(*e);
  if (db.rows() < 1 || crit.rows() < 1) return std::unexpected(ErrorCode::Value);
  int field = -1;
  if (!a[1].is_empty() || need_field) {
    Value f = to_scalar(a[1], ctx);
    if (f.is_error()) return std::unexpected(f.error());
    if (f.is_number()) {
      field = int(std::trunc(f.number())) - 1;
    } else if (f.is_text()) {
      for (int c = 0; c < db.cols(); ++c)
        if (db.at(0, c).is_text() && compare_text(db.at(0, c).text(), f.text()) == 0) field = c;
    }
    if (field < 0 || field >= db.cols()) return std::unexpected(ErrorCode::Value);
  }
  // Map each criteria column to a database column by its header.
  std::vector<int> map(std::size_t(crit.cols()), -1);
  for (int c = 0; c < crit.cols(); ++c) {
    const Value& h = crit.at(0, c);
    if (h.is_empty()) continue;
    std::string name = display_text(h);
    for (int k = 0; k < db.cols(); ++k)
      if (compare_text(display_text(db.at(0, k)), name) == 0) map[std::size_t(c)] = k;
  }
  // Past the rows in use every criteria row is empty, and one empty row is as good as many: it
  // lets every database row through. Each criteria cell and each test of a database row is work.
  const int crit_used = std::min(crit.rows(), std::max(crit.used_rows(), 1));
  if (!ctx.spend(std::uint64_t(crit_used) * std::uint64_t(crit.cols())))
    return std::unexpected(ErrorCode::Calc);
  std::vector<std::vector<std::pair<int, Criterion>>> rows;
  if (crit_used < crit.rows()) rows.emplace_back();
  for (int r = 1; r < crit_used; ++r) {
    std::vector<std::pair<int, Criterion>> conds;
    for (int c = 0; c < crit.cols(); ++c) {
      const Value& v = crit.at(r, c);
      if (v.is_empty() || map[std::size_t(c)] < 0) continue;
      conds.emplace_back(map[std::size_t(c)], Criterion(v, ctx));
    }
    rows.push_back(std::move(conds));
  }
  std::vector<Value> out;
  const int used = db.used_rows();
  std::uint64_t tests = 1;
  for (const auto& conds : rows) tests += conds.size();
  if (!ctx.spend(std::uint64_t(std::max(used, 0)) * tests)) return std::unexpected(ErrorCode::Calc);
  for (int r = 1; r < used; ++r) {
    bool any = rows.empty();
    for (const auto& conds : rows) {
      bool all = true;
      for (const auto& [col, c] : conds) all = all && c.matches(db.at(r, col));
      if (all) {
        any = true;
        break;
      }
    }
    if (any) out.push_back(field >= 0 ? db.at(r, field) : Value(1.0));
  }
  return out;
}

std::expected<std::vector<double>, ErrorCode> numbers(Args a, CallContext& ctx) {
  auto s = selected(a, ctx, true);
  if (!s) return std::unexpected(s.error());
  std::vector<double> n;
  for (const auto& v : *s)
    if (v.is_number()) n.push_back(v.number());
  return n;
}

template <int Kind>
Value dstat(Args a, CallContext& ctx) {
  auto n = numbers(a, ctx);
  if (!n) return n.error();
  double sum = 0;
  for (double x : *n) sum += x;
  const double cnt = double(n->size());
  auto var = [&](bool sample) -> Value {
    if (cnt < (sample ? 2 : 1)) return ErrorCode::Div0;
    double mean = sum / cnt, ss = 0;
    for (double x : *n) ss += (x - mean) * (x - mean);
    return ss / (sample ? cnt - 1 : cnt);
  };
  switch (Kind) {
    case 0:
      return cnt ? Value(sum / cnt) : Value(ErrorCode::Div0);
    case 1:
      return cnt ? *std::max_element(n->begin(), n->end()) : 0.0;
    case 2:
      return cnt ? *std::min_element(n->begin(), n->end()) : 0.0;
    case 3: {
      if (!cnt) return 0.0;
      double p = 1;
      for (double x : *n) p *= x;
      return number_result(p);
    }
    case 4:
    case 5: {
      Value v = var(Kind == 4);
      return v.is_number() ? Value(std::sqrt(v.number())) : v;
    }
    case 6:
      return number_result(sum);
    default:
      return var(Kind == 7);
  }
}

Value fn_dcount(Args a, CallContext& ctx) {
  auto s = selected(a, ctx, false);
  if (!s) return s.error();
  double n = 0;
  for (const auto& v : *s) n += v.is_number() ? 1 : 0;
  return n;
}
Value fn_dcounta(Args a, CallContext& ctx) {
  auto s = selected(a, ctx, false);
  if (!s) return s.error();
  double n = 0;
  for (const auto& v : *s) n += v.is_empty() ? 0 : 1;
  return n;
}
Value fn_dget(Args a, CallContext& ctx) {
  auto s = selected(a, ctx, true);
  if (!s) return s.error();
  if (s->empty()) return ErrorCode::Value;
  if (s->size() > 1) return ErrorCode::Num;
  return s->front().is_empty() ? Value(0.0) : s->front();
}

constexpr FunctionInfo kDatabase[] = {
    {"DAVERAGE", 3, 3, "rvr", 1, dstat<0>},  {"DCOUNT", 2, 3, "rvr", 1, fn_dcount},
    {"DCOUNTA", 2, 3, "rvr", 1, fn_dcounta}, {"DGET", 3, 3, "rvr", 1, fn_dget},
    {"DMAX", 3, 3, "rvr", 1, dstat<1>},      {"DMIN", 3, 3, "rvr", 1, dstat<2>},
    {"DPRODUCT", 3, 3, "rvr", 1, dstat<3>},  {"DSTDEV", 3, 3, "rvr", 1, dstat<4>},
    {"DSTDEVP", 3, 3, "rvr", 1, dstat<5>},   {"DSUM", 3, 3, "rvr", 1, dstat<6>},
    {"DVAR", 3, 3, "rvr", 1, dstat<7>},      {"DVARP", 3, 3, "rvr", 1, dstat<8>},
};

}  // namespace

std::span<const FunctionInfo> database_functions() { return kDatabase; }

}  // namespace formula
