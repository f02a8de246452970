#pragma once
// What functions share about their arguments: coercions, the order of values, a 2-D view,
// iteration over ranges, criteria matching and matrices.

#include <algorithm>
#include <cmath>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/call_context.hpp"
#include "formula/dates.hpp"
#include "formula/number_text.hpp"
#include "formula/text_rules.hpp"

namespace formula {

using Number = std::expected<double, ErrorCode>;

// One value from an argument: a one-cell reference's value, the intersection with the
// host cell for a larger one, an array's first element.
Value to_scalar(const Value& v, CallContext& ctx);
Number to_number(const Value& v, CallContext& ctx);
std::expected<std::string, ErrorCode> to_text(const Value& v, CallContext& ctx);
std::expected<bool, ErrorCode> to_bool(const Value& v, CallContext& ctx);
// A whole number argument, truncated towards zero.
std::expected<long long, ErrorCode> to_integer(const Value& v, CallContext& ctx);

inline Value number_result(double n) {
  if (!std::isfinite(n)) return ErrorCode::Num;
  return n == 0 ? 0.0 : n;
}
Value text_result(std::string s);

// Excel's ordering of two scalars: numbers < texts < booleans; empty is the other side's zero.
int compare_values(const Value& a, const Value& b);

// A 2-D view of an argument: an area of cells, an array or a single value.
class Grid {
 public:
  Grid(const Value& v, CallContext& ctx);
  std::optional<ErrorCode> error() const { return error_; }
  bool is_ref() const { return is_ref_; }
  const Area& area() const { return area_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // Rows that can hold anything: whole columns stop at the sheet's last used row.
  int used_rows() const { return used_rows_; }
  int used_cols() const { return used_cols_; }
  const Value& at(int r, int c) const;

 private:
  CallContext& ctx_;
  const Value* scalar_ = nullptr;
  const Matrix* matrix_ = nullptr;
  Area area_;
  bool is_ref_ = false;
  int rows_ = 1, cols_ = 1, used_rows_ = 1, used_cols_ = 1;
  std::optional<ErrorCode> error_;
};

// Calls f(value) for each element of an argument (each area of a union, each sheet of a 3-D
// span); empty cells are skipped unless `with_empty`. f returns false to stop.
template <typename F>
void for_each_element(const Value& arg, CallContext& ctx, bool with_empty, F&& f) {
  if (arg.is_ref()) {
    for (const auto& a : arg.refs()) {
      auto clipped = ctx.clip(a);
      for (int s = clipped.sheet; s <= clipped.sheet_last; ++s) {
        Area one = clipped;
        one.sheet = one.sheet_last = s;
        auto& wb = ctx.workbook();
        int last_col = std::min(one.col2, wb.used_cols(s) - 1);
        int last_row = std::min(one.row2, wb.used_rows(s) - 1);
        if (with_empty) {
          last_col = one.col2;
          last_row = one.row2;
        }
        // A visit of each cell is work; past the budget the evaluation is stopping anyway.
        if (last_row >= one.row1 && last_col >= one.col1 &&
            !ctx.spend(std::uint64_t(last_row - one.row1 + 1) * (last_col - one.col1 + 1)))
          return;
        for (int r = one.row1; r <= last_row; ++r)
          for (int c = one.col1; c <= last_col; ++c) {
            const Value& v = ctx.cell(s, r, c);
            if (!with_empty && v.is_empty()) continue;
            if (!f(v)) return;
          }
      }
    }
  } else if (arg.is_array()) {
    for (const auto& v : arg.array().cells) {
      if (!with_empty && v.is_empty()) continue;
      if (!f(v)) return;
    }
  } else {
    f(arg);
  }
}

// The numbers of arguments as SUM reads them: in ranges and arrays only numbers count (with
// `text_as_zero`, as the A functions read them, texts count 0 and booleans 1 or 0);
// given directly, booleans and numeric texts count too. An error stops with that error.
std::expected<std::vector<double>, ErrorCode> collect_numbers(std::span<Value> args,
                                                              CallContext& ctx,
                                                              bool text_as_zero = false);

// A criterion of COUNTIF and its family: "=x", "<>x", "<5", ">=2024-01-01", wildcards.
class Criterion {
 public:
  Criterion(const Value& criterion, CallContext& ctx);
  bool matches(const Value& v) const;

 private:
  enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge } cmp_ = Cmp::Eq;
  Value operand_;
  bool wildcard_ = false;
  bool empty_only_ = false;  // "=" or ""
  bool numeric_ = false;
  std::string folded_;
};

}  // namespace formula

namespace formula {

// The IFS family: calls f(r, c) for each position of the first range where every (range,
// criterion) pair in `pairs` matches. The ranges must share one shape. Gives the number of
// matching positions past the rows in use (all empty), which only counting functions add.
std::expected<long long, ErrorCode> for_each_match(std::span<Value> pairs, CallContext& ctx,
                                                   const std::function<void(int, int)>& f);

// The numbers of `target` at the positions matching the criteria pairs.
std::expected<std::vector<double>, ErrorCode> matched_numbers(const Value& target,
                                                              std::span<Value> pairs,
                                                              CallContext& ctx);
// A target range of SUMIF and AVERAGEIF takes the criteria range's shape from its top-left cell.
Value same_shape(const Value& target, const Value& like);

}  // namespace formula

namespace formula {

// An argument as a matrix of values (a reference's cells, an array, or one value as 1x1).
std::expected<Matrix, ErrorCode> to_matrix(const Value& v, CallContext& ctx);
// A matrix result: one value stays a value.
Value matrix_result(Matrix m);

}  // namespace formula

namespace formula {

// The kind of a lookup value in sort order: 0 number, 1 text, 2 boolean, -1 anything else.
int type_rank(const Value& v);
// Whether an optional argument was given (and is not empty).
inline bool has_arg(std::span<Value> a, std::size_t i) { return a.size() > i && !a[i].is_empty(); }

}  // namespace formula

// Bind `var` to an argument read as a number, a text or a matrix, or return the argument's error.
#define ARG_NUMBER(var, value)          \
  auto var##_n = to_number(value, ctx); \
  if (!var##_n) return var##_n.error(); \
  const double var = *var##_n
#define ARG_TEXT(var, value)            \
  auto var##_t = to_text(value, ctx);   \
  if (!var##_t) return var##_t.error(); \
  const std::string& var = *var##_t
#define ARG_MATRIX(var, value)          \
  auto var##_m = to_matrix(value, ctx); \
  if (!var##_m) return var##_m.error(); \
  Matrix& var = *var##_m
