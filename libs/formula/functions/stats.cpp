#include <algorithm>
#include <cmath>

#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

Value fn_average(Args a, CallContext& ctx) {
  auto n = collect_numbers(a, ctx);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Div0;
  double s = 0;
  for (double x : *n) s += x;
  return number_result(s / double(n->size()));
}

Value fn_averagea(Args a, CallContext& ctx) {
  auto n = collect_numbers(a, ctx, true);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Div0;
  double s = 0;
  for (double x : *n) s += x;
  return number_result(s / double(n->size()));
}

Value fn_count(Args a, CallContext& ctx) {
  double count = 0;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_number()) ++count;
        return true;
      });
    } else if (arg.is_number() || arg.is_bool() ||
               (arg.is_text() && text_to_number(arg.text(), ctx.date1904()))) {
      ++count;
    }
  }
  return count;
}

Value fn_counta(Args a, CallContext& ctx) {
  double count = 0;
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value&) {
        ++count;
        return true;
      });
    } else {
      ++count;
    }
  }
  return count;
}

Value fn_countblank(Args a, CallContext& ctx) {
  if (!a[0].is_ref()) return ErrorCode::Value;
  double count = 0, cells = 0;
  for (const auto& area : a[0].refs()) cells += double(area.rows()) * area.cols();
  for_each_element(a[0], ctx, false, [&](const Value& v) {
    if (!(v.is_text() && v.text().empty())) ++count;
    return true;
  });
  return cells - count;
}

Value fn_countif(Args a, CallContext& ctx) {
  if (!a[0].is_ref() && !a[0].is_array()) return ErrorCode::Value;
  double count = 0;
  Value pair[2] = {a[0], a[1]};
  auto r = for_each_match(pair, ctx, [&](int, int) { ++count; });
  if (!r) return r.error();
  return count + double(*r);
}

Value fn_countifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 0) return ErrorCode::Value;
  double count = 0;
  auto r = for_each_match(a, ctx, [&](int, int) { ++count; });
  if (!r) return r.error();
  return count + double(*r);
}

Value fn_averageif(Args a, CallContext& ctx) {
  if (!a[0].is_ref() && !a[0].is_array()) return ErrorCode::Value;
  Value pair[2] = {a[0], a[1]};
  Value target = a.size() > 2 && !a[2].is_empty() ? same_shape(a[2], a[0]) : a[0];
  auto n = matched_numbers(target, pair, ctx);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Div0;
  double s = 0;
  for (double x : *n) s += x;
  return number_result(s / double(n->size()));
}

Value fn_averageifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 1) return ErrorCode::Value;
  auto n = matched_numbers(a[0], a.subspan(1), ctx);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Div0;
  double s = 0;
  for (double x : *n) s += x;
  return number_result(s / double(n->size()));
}

Value extreme(Args a, CallContext& ctx, bool max, bool text_as_zero) {
  auto n = collect_numbers(a, ctx, text_as_zero);
  if (!n) return n.error();
  if (n->empty()) return 0.0;
  return max ? *std::max_element(n->begin(), n->end()) : *std::min_element(n->begin(), n->end());
}
Value fn_max(Args a, CallContext& ctx) { return extreme(a, ctx, true, false); }
Value fn_min(Args a, CallContext& ctx) { return extreme(a, ctx, false, false); }
Value fn_maxa(Args a, CallContext& ctx) { return extreme(a, ctx, true, true); }
Value fn_mina(Args a, CallContext& ctx) { return extreme(a, ctx, false, true); }

Value extreme_ifs(Args a, CallContext& ctx, bool max) {
  if (a.size() % 2 != 1) return ErrorCode::Value;
  auto n = matched_numbers(a[0], a.subspan(1), ctx);
  if (!n) return n.error();
  if (n->empty()) return 0.0;
  return max ? *std::max_element(n->begin(), n->end()) : *std::min_element(n->begin(), n->end());
}
Value fn_maxifs(Args a, CallContext& ctx) { return extreme_ifs(a, ctx, true); }
Value fn_minifs(Args a, CallContext& ctx) { return extreme_ifs(a, ctx, false); }

Value fn_median(Args a, CallContext& ctx) {
  auto n = collect_numbers(a, ctx);
  if (!n) return n.error();
  if (n->empty()) return ErrorCode::Num;
  auto& v = *n;
  std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    double lower = *std::max_element(v.begin(), v.begin() + mid);
    m = (m + lower) / 2;
  }
  return m;
}

Value kth(Args a, CallContext& ctx, bool large) {
  auto n = collect_numbers(a.subspan(0, 1), ctx);
  if (!n) return n.error();
  auto k = to_number(a[1], ctx);
  if (!k) return k.error();
  double kk = std::ceil(*k);
  if (kk < 1 || kk > double(n->size())) return ErrorCode::Num;
  auto& v = *n;
  std::size_t idx = std::size_t(kk) - 1;
  if (large)
    std::nth_element(v.begin(), v.begin() + idx, v.end(), std::greater<>());
  else
    std::nth_element(v.begin(), v.begin() + idx, v.end());
  return v[idx];
}
Value fn_large(Args a, CallContext& ctx) { return kth(a, ctx, true); }
Value fn_small(Args a, CallContext& ctx) { return kth(a, ctx, false); }

Value fn_rank(Args a, CallContext& ctx) {
  auto x = to_number(a[0], ctx);
  if (!x) return x.error();
  if (!a[1].is_ref()) return ErrorCode::Value;
  bool ascending = false;
  if (a.size() > 2 && !a[2].is_empty()) {
    auto o = to_number(a[2], ctx);
    if (!o) return o.error();
    ascending = *o != 0;
  }
  double rank = 1;
  bool found = false;
  std::optional<ErrorCode> err;
  for_each_element(a[1], ctx, false, [&](const Value& v) {
    if (v.is_error()) {
      err = v.error();
      return false;
    }
    if (!v.is_number()) return true;
    if (v.number() == *x) found = true;
    if (ascending ? v.number() < *x : v.number() > *x) ++rank;
    return true;
  });
  if (err) return *err;
  if (!found) return ErrorCode::NA;
  return rank;
}

// A cell whose formula is itself a subtotal is left out of an enclosing one.
bool is_subtotal_cell(WorkbookState& wb, int s, int r, int c) {
  const Cell* cell = wb.find_cell(s, r, c);
  if (!cell || !cell->formula) return false;
  const auto& f = *wb.formulas[cell->formula - 1].formula;
  for (const auto& call : f.calls)
    if (call.function >= 0 && (function_info(call.function).name == "SUBTOTAL" ||
                               function_info(call.function).name == "AGGREGATE"))
      return true;
  return false;
}

Value fn_subtotal(Args a, CallContext& ctx) {
  auto code = to_integer(a[0], ctx);
  if (!code) return code.error();
  long long k = *code > 100 ? *code - 100 : *code;
  if (k < 1 || k > 11) return ErrorCode::Value;
  std::vector<Value> values;
  std::optional<ErrorCode> err;
  double count_a = 0, direct = 0;
  for (auto& arg : a.subspan(1)) {
    if (!arg.is_ref()) {
      values.push_back(arg);
      if (!arg.is_empty()) ++direct;
      continue;
    }
    for (const auto& area : arg.refs()) {
      auto clipped = ctx.clip(area);
      for (int s = clipped.sheet; s <= clipped.sheet_last; ++s)
        for (int r = clipped.row1; r <= clipped.row2; ++r)
          for (int c = clipped.col1; c <= clipped.col2; ++c) {
            if (is_subtotal_cell(ctx.workbook(), s, r, c)) continue;
            const Value& v = ctx.cell(s, r, c);
            if (v.is_empty()) continue;
            ++count_a;
            if (v.is_error() && !err) err = v.error();
            if (v.is_number()) values.emplace_back(double(v.number()));
          }
    }
  }
  if (k == 3) return count_a + direct;
  if (err) return *err;
  std::vector<double> n;
  for (auto& v : values) {
    if (v.is_number())
      n.push_back(v.number());
    else if (v.is_error())
      return v.error();
  }
  double sum = 0;
  for (double x : n) sum += x;
  const double cnt = double(n.size());
  auto variance = [&](bool sample) -> Value {
    if (cnt < (sample ? 2 : 1)) return ErrorCode::Div0;
    double mean = sum / cnt, ss = 0;
    for (double x : n) ss += (x - mean) * (x - mean);
    return ss / (sample ? cnt - 1 : cnt);
  };
  switch (k) {
    case 1:
      if (n.empty()) return ErrorCode::Div0;
      return sum / cnt;
    case 2:
      return cnt;
    case 4:
      return n.empty() ? 0.0 : *std::max_element(n.begin(), n.end());
    case 5:
      return n.empty() ? 0.0 : *std::min_element(n.begin(), n.end());
    case 6: {
      if (n.empty()) return 0.0;
      double p = 1;
      for (double x : n) p *= x;
      return number_result(p);
    }
    case 7:
    case 8: {
      Value v = variance(k == 7);
      return v.is_number() ? Value(std::sqrt(v.number())) : v;
    }
    case 9:
      return number_result(sum);
    default:
      return variance(k == 10);
  }
}

constexpr FunctionInfo kStats[] = {
    {"AVERAGE", 1, 255, "r", 1, fn_average},
    {"AVERAGEA", 1, 255, "r", 1, fn_averagea},
    {"AVERAGEIF", 2, 3, "rvr", 1, fn_averageif},
    {"AVERAGEIFS", 3, 255, "rrv", 2, fn_averageifs},
    {"COUNT", 1, 255, "r", 1, fn_count, kTakesErrors},
    {"COUNTA", 1, 255, "r", 1, fn_counta, kTakesErrors},
    {"COUNTBLANK", 1, 1, "r", 1, fn_countblank},
    {"COUNTIF", 2, 2, "rv", 1, fn_countif},
    {"COUNTIFS", 2, 255, "rv", 2, fn_countifs},
    {"MAX", 1, 255, "r", 1, fn_max},
    {"MAXA", 1, 255, "r", 1, fn_maxa},
    {"MIN", 1, 255, "r", 1, fn_min},
    {"MINA", 1, 255, "r", 1, fn_mina},
    {"MAXIFS", 3, 255, "rrv", 2, fn_maxifs},
    {"MINIFS", 3, 255, "rrv", 2, fn_minifs},
    {"MEDIAN", 1, 255, "r", 1, fn_median},
    {"LARGE", 2, 2, "av", 1, fn_large},
    {"SMALL", 2, 2, "av", 1, fn_small},
    {"RANK", 2, 3, "vrv", 1, fn_rank},
    {"RANK.EQ", 2, 3, "vrv", 1, fn_rank},
    {"SUBTOTAL", 2, 255, "vr", 1, fn_subtotal},
};

}  // namespace

std::span<const FunctionInfo> statistical_functions() { return kStats; }

}  // namespace formula
