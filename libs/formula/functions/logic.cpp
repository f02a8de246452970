#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

// A branch or condition as a value: one cell's value, or (inside arrays) an array.
Value as_value(const Value& v, CallContext& ctx) {
  if (!v.is_ref()) return v;
  if (v.refs().size() != 1) return ErrorCode::Value;
  const Area& a = v.refs()[0];
  if (a.rows() == 1 && a.cols() == 1) return ctx.cell(a.sheet, a.row1, a.col1);
  return ctx.as_array ? ctx.deref(a) : ctx.intersect(a);
}

const Value& element(const Value& v, int r, int c, const Value& na) {
  if (!v.is_array()) return v;
  const auto& m = v.array();
  int rr = m.rows == 1 ? 0 : r, cc = m.cols == 1 ? 0 : c;
  if (rr >= m.rows || cc >= m.cols) return na;
  return m.at(rr, cc);
}

Value fn_if(Args a, CallContext& ctx) {
  Value cond = as_value(a[0], ctx);
  const Value no_else = false;
  auto choose = [&](const Value& c, const Value& yes, const Value& no) -> Value {
    if (c.is_error()) return c;
    auto b = to_bool(c, ctx);
    if (!b) return b.error();
    if (*b) return yes.is_empty() && a.size() > 1 ? Value(0.0) : yes;
    if (a.size() < 3) return false;
    return no.is_empty() ? Value(0.0) : no;
  };
  const Value yes = a.size() > 1 ? a[1] : Value(true);
  const Value no = a.size() > 2 ? a[2] : no_else;
  if (!cond.is_array()) return choose(cond, yes, no);
  Value y = as_value(yes, ctx), n = as_value(no, ctx);
  const auto& m = cond.array();
  int rows = m.rows, cols = m.cols;
  for (const Value* v : {&y, &n})
    if (v->is_array()) {
      rows = std::max(rows, v->array().rows);
      cols = std::max(cols, v->array().cols);
    }
  if (!ctx.hold_array(std::uint64_t(rows) * cols)) return ErrorCode::Calc;
  auto out = std::make_shared<Matrix>(rows, cols);
  const Value na = ErrorCode::NA;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      Value v = choose(element(cond, r, c, na), element(y, r, c, na), element(n, r, c, na));
      out->at(r, c) = v.is_ref() ? to_scalar(v, ctx) : v;
    }
  return MatrixPtr(std::move(out));
}

Value fn_ifs(Args a, CallContext& ctx) {
  if (a.size() % 2 != 0) return ErrorCode::NA;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i].is_error()) return a[i];
    auto b = to_bool(a[i], ctx);
    if (!b) return b.error();
    if (*b) return a[i + 1];
  }
  return ErrorCode::NA;
}

Value fn_iferror(Args a, CallContext&) { return a[0].is_error() ? a[1] : a[0]; }
Value fn_ifna(Args a, CallContext&) {
  return a[0].is_error() && a[0].error() == ErrorCode::NA ? a[1] : a[0];
}

// AND, OR and XOR over booleans and numbers; texts in ranges are skipped.
Value logical_fold(Args a, CallContext& ctx, int kind) {
  bool any = false;
  bool acc = kind == 0;
  std::optional<ErrorCode> err;
  auto take = [&](bool b) {
    any = true;
    if (kind == 0)
      acc = acc && b;
    else if (kind == 1)
      acc = acc || b;
    else
      acc = acc != b;
  };
  for (auto& arg : a) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_error()) {
          err = v.error();
          return false;
        }
        if (v.is_bool())
          take(v.boolean());
        else if (v.is_number())
          take(v.number() != 0);
        return true;
      });
      if (err) return *err;
    } else if (!arg.is_empty()) {
      auto b = to_bool(arg, ctx);
      if (!b) return b.error();
      take(*b);
    }
  }
  if (!any) return ErrorCode::Value;
  return acc;
}
Value fn_and(Args a, CallContext& ctx) { return logical_fold(a, ctx, 0); }
Value fn_or(Args a, CallContext& ctx) { return logical_fold(a, ctx, 1); }
Value fn_xor(Args a, CallContext& ctx) { return logical_fold(a, ctx, 2); }

Value fn_not(Args a, CallContext& ctx) {
  auto b = to_bool(a[0], ctx);
  if (!b) return b.error();
  return !*b;
}
Value fn_true(Args, CallContext&) { return true; }
Value fn_false(Args, CallContext&) { return false; }

Value fn_switch(Args a, CallContext&) {
  if (a[0].is_error()) return a[0];
  std::size_t i = 1;
  for (; i + 1 < a.size(); i += 2) {
    if (a[i].is_error()) return a[i];
    if (compare_values(a[0].is_empty() ? Value(0.0) : a[0], a[i]) == 0 &&
        a[0].kind() == (a[i].is_empty() ? Value::Kind::Number : a[i].kind()))
      return a[i + 1];
  }
  if (i < a.size()) return a[i];
  return ErrorCode::NA;
}

Value fn_choose(Args a, CallContext& ctx) {
  auto n = to_number(a[0], ctx);
  if (!n) return n.error();
  double k = std::trunc(*n);
  if (k < 1 || k >= double(a.size())) return ErrorCode::Value;
  const Value& v = a[std::size_t(k)];
  return v.is_empty() ? Value(0.0) : v;
}

constexpr FunctionInfo kLogic[] = {
    {"IF", 1, 3, "rrr", 1, fn_if, kTakesErrors},
    {"IFS", 2, 254, "vr", 2, fn_ifs, kTakesErrors},
    {"IFERROR", 2, 2, "vv", 1, fn_iferror, kTakesErrors},
    {"IFNA", 2, 2, "vv", 1, fn_ifna, kTakesErrors},
    {"AND", 1, 255, "r", 1, fn_and},
    {"OR", 1, 255, "r", 1, fn_or},
    {"XOR", 1, 254, "r", 1, fn_xor},
    {"NOT", 1, 1, "v", 1, fn_not},
    {"TRUE", 0, 0, "", 1, fn_true},
    {"FALSE", 0, 0, "", 1, fn_false},
    {"SWITCH", 3, 254, "v", 1, fn_switch, kTakesErrors},
    {"CHOOSE", 2, 255, "vr", 1, fn_choose},
};

}  // namespace

std::span<const FunctionInfo> logical_functions() { return kLogic; }

}  // namespace formula
