#include "formula/functions/arguments.hpp"
#include "formula/functions/function_tables.hpp"

namespace formula {

namespace {

using Args = std::span<Value>;

Value fn_isblank(Args a, CallContext&) { return a[0].is_empty(); }
Value fn_isnumber(Args a, CallContext&) { return a[0].is_number(); }
Value fn_istext(Args a, CallContext&) { return a[0].is_text(); }
Value fn_iserror(Args a, CallContext&) { return a[0].is_error(); }
Value fn_iserr(Args a, CallContext&) { return a[0].is_error() && a[0].error() != ErrorCode::NA; }
Value fn_isna(Args a, CallContext&) { return a[0].is_error() && a[0].error() == ErrorCode::NA; }
Value fn_islogical(Args a, CallContext&) { return a[0].is_bool(); }
Value fn_na(Args, CallContext&) { return ErrorCode::NA; }
Value fn_n(Args a, CallContext&) {
  const Value& v = a[0];
  if (v.is_number()) return v;
  if (v.is_bool()) return v.boolean() ? 1.0 : 0.0;
  if (v.is_error()) return v;
  return 0.0;
}

constexpr FunctionInfo kInfo[] = {
    {"ISBLANK", 1, 1, "v", 1, fn_isblank, kTakesErrors},
    {"ISNUMBER", 1, 1, "v", 1, fn_isnumber, kTakesErrors},
    {"ISTEXT", 1, 1, "v", 1, fn_istext, kTakesErrors},
    {"ISERROR", 1, 1, "v", 1, fn_iserror, kTakesErrors},
    {"ISERR", 1, 1, "v", 1, fn_iserr, kTakesErrors},
    {"ISNA", 1, 1, "v", 1, fn_isna, kTakesErrors},
    {"ISLOGICAL", 1, 1, "v", 1, fn_islogical, kTakesErrors},
    {"NA", 0, 0, "", 1, fn_na},
    {"N", 1, 1, "v", 1, fn_n},
};

}  // namespace

std::span<const FunctionInfo> information_functions() { return kInfo; }

}  // namespace formula
