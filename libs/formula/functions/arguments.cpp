#include "formula/functions/arguments.hpp"

#include <algorithm>
#include <cmath>

namespace formula {

Value to_scalar(const Value& v, CallContext& ctx) {
  if (v.is_ref()) {
    const auto& refs = v.refs();
    if (refs.size() != 1) return ErrorCode::Value;
    return ctx.intersect(refs[0]);
  }
  if (v.is_array()) {
    const auto& m = v.array();
    return m.cells.empty() ? Value(ErrorCode::Value) : m.cells[0];
  }
  return v;
}

Number to_number(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.number();
    case Value::Kind::Bool:
      return v.boolean() ? 1.0 : 0.0;
    case Value::Kind::Empty:
      return 0.0;
    case Value::Kind::Error:
      return std::unexpected(v.error());
    case Value::Kind::Text:
      if (auto n = text_to_number(v.text(), ctx.date1904())) return *n;
      return std::unexpected(ErrorCode::Value);
    default:
      return std::unexpected(ErrorCode::Value);
  }
}

std::expected<std::string, ErrorCode> to_text(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  if (v.is_error()) return std::unexpected(v.error());
  return display_text(v);
}

std::expected<bool, ErrorCode> to_bool(const Value& in, CallContext& ctx) {
  const Value v = (in.is_ref() || in.is_array()) ? to_scalar(in, ctx) : in;
  switch (v.kind()) {
    case Value::Kind::Number:
      return v.number() != 0;
    case Value::Kind::Bool:
      return v.boolean();
    case Value::Kind::Empty:
      return false;
    case Value::Kind::Error:
      return std::unexpected(v.error());
    case Value::Kind::Text:
      if (equal_ignore_case(v.text(), "TRUE")) return true;
      if (equal_ignore_case(v.text(), "FALSE")) return false;
      return std::unexpected(ErrorCode::Value);
    default:
      return std::unexpected(ErrorCode::Value);
  }
}

std::expected<long long, ErrorCode> to_integer(const Value& v, CallContext& ctx) {
  auto n = to_number(v, ctx);
  if (!n) return std::unexpected(n.error());
  if (std::fabs(*n) > 9.0e15) return std::unexpected(ErrorCode::Num);
  return static_cast<long long>(std::trunc(*n));
}

Value text_result(std::string s) {
  if (s.size() > kMaxTextLength && utf8_length(s) > kMaxTextLength) return ErrorCode::Value;
  return Value(std::move(s));
}

int compare_values(const Value& a, const Value& b) {
  // Errors, and arrays or references a caller has left unresolved, sort after the scalars
  // rather than being read as numbers.
  auto rank = [](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Text:
        return 1;
      case Value::Kind::Bool:
        return 2;
      case Value::Kind::Error:
        return 3;
      case Value::Kind::Array:
      case Value::Kind::Ref:
        return 4;
      default:
        return 0;
    }
  };
  if (a.is_empty() && b.is_empty()) return 0;
  if (a.is_empty()) {
    if (b.is_text()) return b.text().empty() ? 0 : -1;
    if (b.is_bool()) return b.boolean() ? -1 : 0;
    if (!b.is_number()) return -1;
    return 0 < b.number() ? -1 : (0 == b.number() ? 0 : 1);
  }
  if (b.is_empty()) return -compare_values(b, a);
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 1) return compare_text(a.text(), b.text());
  if (ra == 2) return a.boolean() == b.boolean() ? 0 : (a.boolean() ? 1 : -1);
  if (ra == 3) {
    const int x = static_cast<int>(a.error()), y = static_cast<int>(b.error());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ra == 4) return 0;
  double x = a.number(), y = b.number();
  return x < y ? -1 : (x > y ? 1 : 0);
}

Grid::Grid(const Value& v, CallContext& ctx) : ctx_(ctx) {
  if (v.is_ref()) {
    if (v.refs().size() != 1 || v.refs()[0].sheet != v.refs()[0].sheet_last) {
      error_ = ErrorCode::Value;
      return;
    }
    is_ref_ = true;
    area_ = v.refs()[0];
    rows_ = area_.rows();
    cols_ = area_.cols();
    auto clipped = ctx.clip(area_);
    used_rows_ = std::max(0, std::min(rows_, clipped.row2 - area_.row1 + 1));
    used_cols_ = std::max(0, std::min(cols_, ctx.workbook().used_cols(area_.sheet) - area_.col1));
  } else if (v.is_array()) {
    matrix_ = &v.array();
    rows_ = used_rows_ = matrix_->rows;
    cols_ = used_cols_ = matrix_->cols;
  } else {
    scalar_ = &v;
  }
}

const Value& Grid::at(int r, int c) const {
  if (is_ref_) return ctx_.cell(area_.sheet, area_.row1 + r, area_.col1 + c);
  if (matrix_) return matrix_->at(r, c);
  return *scalar_;
}

std::expected<std::vector<double>, ErrorCode> collect_numbers(std::span<Value> args,
                                                              CallContext& ctx, bool text_as_zero) {
  std::vector<double> out;
  std::optional<ErrorCode> err;
  for (auto& arg : args) {
    if (arg.is_ref() || arg.is_array()) {
      for_each_element(arg, ctx, false, [&](const Value& v) {
        if (v.is_number()) {
          out.push_back(v.number());
        } else if (v.is_error()) {
          err = v.error();
          return false;
        } else if (text_as_zero) {
          out.push_back(v.is_bool() && v.boolean() ? 1.0 : 0.0);
        }
        return true;
      });
      if (err) return std::unexpected(*err);
    } else if (!arg.is_empty()) {
      auto n = to_number(arg, ctx);
      if (!n) return std::unexpected(n.error());
      out.push_back(*n);
    }
  }
  return out;
}

Criterion::Criterion(const Value& crit, CallContext& ctx) {
  Value c = (crit.is_ref() || crit.is_array()) ? to_scalar(crit, ctx) : crit;
  if (!c.is_text()) {
    operand_ = c.is_empty() ? Value(0.0) : c;
    numeric_ = operand_.is_number();
    return;
  }
  std::string_view s = c.text();
  if (s.starts_with("<=")) {
    cmp_ = Cmp::Le;
    s.remove_prefix(2);
  } else if (s.starts_with(">=")) {
    cmp_ = Cmp::Ge;
    s.remove_prefix(2);
  } else if (s.starts_with("<>")) {
    cmp_ = Cmp::Ne;
    s.remove_prefix(2);
  } else if (s.starts_with("<")) {
    cmp_ = Cmp::Lt;
    s.remove_prefix(1);
  } else if (s.starts_with(">")) {
    cmp_ = Cmp::Gt;
    s.remove_prefix(1);
  } else if (s.starts_with("=")) {
    cmp_ = Cmp::Eq;
    s.remove_prefix(1);
  }
  if (s.empty()) {
    empty_only_ = true;
    return;
  }
  folded_ = fold_case(s);
  if (auto n = text_to_number(s, ctx.date1904())) {
    operand_ = *n;
    numeric_ = true;
  } else if (equal_ignore_case(s, "TRUE") || equal_ignore_case(s, "FALSE")) {
    operand_ = equal_ignore_case(s, "TRUE");
  } else if (auto e = error_from_text(s)) {
    operand_ = *e;
  } else {
    operand_ = std::string(s);
    wildcard_ =
        (cmp_ == Cmp::Eq || cmp_ == Cmp::Ne) && s.find_first_of("*?~") != std::string_view::npos;
  }
}

bool Criterion::matches(const Value& v) const {
  if (empty_only_) {
    bool blank = v.is_empty() || (v.is_text() && v.text().empty());
    if (cmp_ == Cmp::Eq) return blank;
    if (cmp_ == Cmp::Ne) return !v.is_empty();
    return false;
  }
  // A criterion written as a text ("5", "TRUE", "#N/A") stands for that text too: a cell holding
  // the same text is equal to it.
  auto same_text = [&] { return v.is_text() && fold_case(v.text()) == folded_; };
  const bool written = !folded_.empty() && !operand_.is_text();
  if (operand_.is_error()) {
    bool same = (v.is_error() && v.error() == operand_.error()) || (written && same_text());
    return cmp_ == Cmp::Eq ? same : (cmp_ == Cmp::Ne ? !same : false);
  }
  if (cmp_ == Cmp::Ne) {
    if (wildcard_) return !(v.is_text() && wildcard_match(operand_.text(), v.text()));
    if (operand_.is_text()) return !same_text();
    const bool same = numeric_ ? v.is_number() && v.number() == operand_.number()
                               : v.is_bool() && v.boolean() == operand_.boolean();
    return !(same || (written && same_text()));
  }
  if (cmp_ == Cmp::Eq && written && same_text()) return true;
  if (v.is_error() || v.is_empty()) return false;
  if (numeric_) {
    if (!v.is_number()) return false;
  } else if (operand_.is_text()) {
    if (!v.is_text()) return false;
    if (wildcard_) return wildcard_match(operand_.text(), v.text());
  } else if (!v.is_bool()) {
    return false;
  }
  int r = compare_values(v, operand_);
  switch (cmp_) {
    case Cmp::Eq:
      return r == 0;
    case Cmp::Lt:
      return r < 0;
    case Cmp::Le:
      return r <= 0;
    case Cmp::Gt:
      return r > 0;
    case Cmp::Ge:
      return r >= 0;
    default:
      return false;
  }
}

std::expected<long long, ErrorCode> for_each_match(std::span<Value> pairs, CallContext& ctx,
                                                   const std::function<void(int, int)>& f) {
  std::vector<Grid> ranges;
  std::vector<Criterion> criteria;
  ranges.reserve(pairs.size() / 2);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    ranges.emplace_back(pairs[i], ctx);
    if (auto e = ranges.back().error()) return std::unexpected(*e);
    if (pairs[i + 1].is_error()) return std::unexpected(pairs[i + 1].error());
    criteria.emplace_back(pairs[i + 1], ctx);
  }
  if (ranges.empty()) return std::unexpected(ErrorCode::Value);
  const int rows = ranges[0].rows(), cols = ranges[0].cols();
  int used = 0, used_c = 0;
  for (const auto& g : ranges) {
    if (g.rows() != rows || g.cols() != cols) return std::unexpected(ErrorCode::Value);
    used = std::max(used, g.used_rows());
    used_c = std::max(used_c, g.used_cols());
  }
  if (!ctx.spend(std::uint64_t(used) * used_c * ranges.size()))
    return std::unexpected(ErrorCode::Calc);
  for (int r = 0; r < used; ++r)
    for (int c = 0; c < used_c; ++c) {
      bool all = true;
      for (std::size_t k = 0; k < ranges.size() && all; ++k)
        all = criteria[k].matches(ranges[k].at(r, c));
      if (all) f(r, c);
    }
  bool empty_matches = true;
  for (const auto& c : criteria) empty_matches = empty_matches && c.matches(Value());
  if (!empty_matches) return 0;
  return std::int64_t(rows) * cols - std::int64_t(used) * used_c;
}

// The numbers of `target` at the positions matching the criteria pairs.
std::expected<std::vector<double>, ErrorCode> matched_numbers(const Value& target_v,
                                                              std::span<Value> pairs,
                                                              CallContext& ctx) {
  Grid target(target_v, ctx);
  if (auto e = target.error()) return std::unexpected(*e);
  Grid first(pairs[0], ctx);
  if (first.rows() != target.rows() || first.cols() != target.cols())
    return std::unexpected(ErrorCode::Value);
  std::vector<double> out;
  std::optional<ErrorCode> err;
  auto r = for_each_match(pairs, ctx, [&](int row, int col) {
    const Value& v = target.at(row, col);
    if (v.is_number())
      out.push_back(v.number());
    else if (v.is_error() && !err)
      err = v.error();
  });
  if (!r) return std::unexpected(r.error());
  if (err) return std::unexpected(*err);
  return out;
}

Value same_shape(const Value& target, const Value& like) {
  if (!target.is_ref() || target.refs().size() != 1 || !like.is_ref() || like.refs().size() != 1)
    return target;
  Area t = target.refs()[0];
  const Area& c = like.refs()[0];
  t.row2 = std::min(kMaxRows - 1, t.row1 + c.rows() - 1);
  t.col2 = std::min(kMaxColumns - 1, t.col1 + c.cols() - 1);
  return Value::ref(t);
}

std::expected<Matrix, ErrorCode> to_matrix(const Value& v, CallContext& ctx) {
  if (v.is_error()) return std::unexpected(v.error());
  if (v.is_array()) {
    if (!ctx.hold_array(v.array().cells.size())) return std::unexpected(ErrorCode::Calc);
    return v.array();
  }
  Grid g(v, ctx);
  if (auto e = g.error()) return std::unexpected(*e);
  if (std::int64_t(g.rows()) * g.cols() > std::int64_t(kMaxRows) * 4)
    return std::unexpected(ErrorCode::Num);
  if (!ctx.hold_array(std::uint64_t(g.rows()) * g.cols())) return std::unexpected(ErrorCode::Calc);
  Matrix m(g.rows(), g.cols());
  for (int r = 0; r < g.used_rows(); ++r)
    for (int c = 0; c < g.used_cols(); ++c) m.at(r, c) = g.at(r, c);
  return m;
}

Value matrix_result(Matrix m) {
  if (m.rows == 1 && m.cols == 1) return m.cells[0];
  if (m.rows == 0 || m.cols == 0) return ErrorCode::Calc;
  return MatrixPtr(std::make_shared<const Matrix>(std::move(m)));
}

int type_rank(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return 0;
    case Value::Kind::Text:
      return 1;
    case Value::Kind::Bool:
      return 2;
    default:
      return -1;
  }
}

}  // namespace formula
