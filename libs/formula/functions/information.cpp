// Information functions: what a value or a cell is.

#include <cmath>

#include "formula/a1.hpp"
#include "formula/format/number_format.hpp"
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

using Args = std::span<Value>;

std::optional<Area> first_area(const Value& v) {
  if (!v.is_ref() || v.refs().empty()) return std::nullopt;
  return v.refs()[0];
}

Value fn_cell(Args a, CallContext& ctx) {
  auto what = to_text(a[0], ctx);
  if (!what) return what.error();
  Area at{ctx.sheet, ctx.sheet, ctx.row, ctx.col, ctx.row, ctx.col};
  if (a.size() > 1) {
    if (a[1].is_error()) return a[1];
    auto r = first_area(a[1]);
    if (!r) return ErrorCode::Value;
    at = *r;
  }
  std::string key = lower_case(*what);
  const Value& v = ctx.cell(at.sheet, at.row1, at.col1);
  auto& wb = ctx.workbook();
  const Cell* cell = wb.find_cell(at.sheet, at.row1, at.col1);
  const std::uint32_t style = cell ? cell->format : 0;
  if (key == "address") {
    std::string a =
        "$" + a1::column_letters(std::uint64_t(at.col1)) + "$" + std::to_string(at.row1 + 1);
    if (at.sheet != ctx.sheet && at.sheet < int(wb.sheet_names.size()))
      a = quote_sheet_name(wb.sheet_names[at.sheet]) + "!" + a;
    return a;
  }
  if (key == "col") return double(at.col1 + 1);
  if (key == "row") return double(at.row1 + 1);
  if (key == "contents") return v.is_empty() ? Value(0.0) : v;
  if (key == "type") return v.is_empty() ? "b" : v.is_text() ? "l" : "v";
  if (key == "prefix") return v.is_text() ? std::string(1, wb.looks[style].prefix) : "";
  if (key == "protect") return wb.looks[style].locked ? 1.0 : 0.0;
  if (key == "format" || key == "color" || key == "parentheses") {
    const auto info = cell_format_info(wb.formats[style]);
    if (key == "format") return info.code;
    return (key == "color" ? info.colour : info.parentheses) ? 1.0 : 0.0;
  }
  // Column widths are not part of the model: every column has the default width.
  if (key == "width") return 8.0;
  // No file path is given out.
  if (key == "filename") return std::string();
  return ErrorCode::Value;
}

Value fn_error_type(Args a, CallContext&) {
  if (!a[0].is_error()) return ErrorCode::NA;
  switch (a[0].error()) {
    case ErrorCode::Spill:
      return 9.0;
    case ErrorCode::Calc:
      return 14.0;
    default:
      return double(static_cast<int>(a[0].error()));
  }
}

Value fn_info(Args a, CallContext& ctx) {
  auto key = to_text(a[0], ctx);
  if (!key) return key.error();
  std::string k = lower_case(*key);
  if (k == "numfile") return double(ctx.workbook().sheets.size());
  if (k == "recalc") return "Automatic";
  if (k == "origin") return "$A:$A$1";
  // Nothing about the machine (directory, system, versions, memory) is given out.
  if (k == "directory" || k == "osversion" || k == "system" || k == "release" || k == "memavail" ||
      k == "memused" || k == "totmem")
    return ErrorCode::NA;
  return ErrorCode::Value;
}

Value parity(Args a, CallContext& ctx, bool even) {
  if (a[0].is_bool()) return ErrorCode::Value;
  auto n = to_number(a[0], ctx);
  if (!n) return n.error();
  bool is_even = std::fmod(std::trunc(std::fabs(*n)), 2.0) == 0;
  return even == is_even;
}
Value fn_iseven(Args a, CallContext& ctx) { return parity(a, ctx, true); }
Value fn_isodd(Args a, CallContext& ctx) { return parity(a, ctx, false); }

Value fn_isformula(Args a, CallContext& ctx) {
  if (a[0].is_error()) return a[0];
  auto r = first_area(a[0]);
  if (!r) return ErrorCode::Value;
  const Cell* cell = ctx.workbook().find_cell(r->sheet, r->row1, r->col1);
  return cell && cell->formula != 0;
}
Value fn_isnontext(Args a, CallContext&) { return !a[0].is_text(); }
Value fn_isref(Args a, CallContext&) { return a[0].is_ref(); }

Value fn_sheet(Args a, CallContext& ctx) {
  if (a.empty() || a[0].is_empty()) return double(ctx.sheet + 1);
  if (a[0].is_error()) return a[0];
  if (auto r = first_area(a[0])) return double(r->sheet + 1);
  if (a[0].is_text()) {
    const auto& names = ctx.workbook().sheet_names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (compare_text(names[i], a[0].text()) == 0) return double(i + 1);
    return ErrorCode::NA;
  }
  return ErrorCode::Value;
}
Value fn_sheets(Args a, CallContext& ctx) {
  if (a.empty() || a[0].is_empty()) return double(ctx.workbook().sheets.size());
  if (a[0].is_error()) return a[0];
  auto r = first_area(a[0]);
  if (!r) return ErrorCode::Value;
  return double(r->sheet_last - r->sheet + 1);
}

Value fn_type(Args a, CallContext& ctx) {
  Value v = a[0];
  if (v.is_ref()) {
    const auto& r = v.refs();
    if (r.size() != 1 || r[0].rows() * r[0].cols() != 1) return 16.0;
    v = ctx.cell(r[0].sheet, r[0].row1, r[0].col1);
  }
  switch (v.kind()) {
    case Value::Kind::Text:
      return 2.0;
    case Value::Kind::Bool:
      return 4.0;
    case Value::Kind::Error:
      return 16.0;
    case Value::Kind::Array:
      return 64.0;
    default:
      return 1.0;
  }
}

constexpr FunctionInfo kInformation[] = {
    {"ISBLANK", 1, 1, "v", 1, fn_isblank, kTakesErrors},
    {"ISNUMBER", 1, 1, "v", 1, fn_isnumber, kTakesErrors},
    {"ISTEXT", 1, 1, "v", 1, fn_istext, kTakesErrors},
    {"ISERROR", 1, 1, "v", 1, fn_iserror, kTakesErrors},
    {"ISERR", 1, 1, "v", 1, fn_iserr, kTakesErrors},
    {"ISNA", 1, 1, "v", 1, fn_isna, kTakesErrors},
    {"ISLOGICAL", 1, 1, "v", 1, fn_islogical, kTakesErrors},
    {"NA", 0, 0, "", 1, fn_na},
    {"N", 1, 1, "v", 1, fn_n},
    {"CELL", 1, 2, "vr", 1, fn_cell},
    {"ERROR.TYPE", 1, 1, "v", 1, fn_error_type, kTakesErrors},
    {"INFO", 1, 1, "v", 1, fn_info},
    {"ISEVEN", 1, 1, "v", 1, fn_iseven},
    {"ISODD", 1, 1, "v", 1, fn_isodd},
    {"ISFORMULA", 1, 1, "r", 1, fn_isformula},
    {"ISNONTEXT", 1, 1, "v", 1, fn_isnontext, kTakesErrors},
    {"ISREF", 1, 1, "r", 1, fn_isref, kTakesErrors},
    {"SHEET", 0, 1, "r", 1, fn_sheet},
    {"SHEETS", 0, 1, "r", 1, fn_sheets},
    {"TYPE", 1, 1, "r", 1, fn_type, kTakesErrors},
};

}  // namespace

std::span<const FunctionInfo> information_functions() { return kInformation; }

}  // namespace formula
