#include "formula/eval.hpp"

#include <cmath>

#include "formula/functions.hpp"
#include "formula/functions/arguments.hpp"

namespace formula {

namespace {

std::optional<Area> table_area(const TableToken& t, WorkbookState& wb, int sheet, int row, int col,
                               bool& bad) {
  const TableDefinition* table =
      t.table.empty() ? wb.table_at(sheet, row, col) : wb.find_table(t.table);
  if (!table) {
    bad = true;
    return std::nullopt;
  }
  Area a = table->area;
  a.sheet = a.sheet_last = table->sheet;
  int data1 = a.row1 + table->header_rows, data2 = a.row2 - table->totals_rows;
  int r1 = data1, r2 = data2;
  if (t.all) {
    r1 = a.row1;
    r2 = a.row2;
  } else if (t.headers && (t.data || t.totals)) {
    r1 = a.row1;
    r2 = t.totals ? a.row2 : data2;
  } else if (t.headers) {
    if (table->header_rows == 0) return std::nullopt;
    r1 = r2 = a.row1;
  } else if (t.totals) {
    if (table->totals_rows == 0) return std::nullopt;
    r1 = t.data ? data1 : a.row2;
    r2 = a.row2;
  }
  if (t.this_row) {
    if (row < data1 || row > data2) return std::nullopt;
    r1 = r2 = row;
  }
  int c1 = a.col1, c2 = a.col2;
  if (!t.first_column.empty()) {
    auto find = [&](const std::string& name) {
      for (std::size_t i = 0; i < table->columns.size(); ++i)
        if (compare_text(table->columns[i], name) == 0) return int(i);
      return -1;
    };
    int f = find(t.first_column), l = find(t.last_column);
    if (f < 0 || l < 0) {
      bad = true;
      return std::nullopt;
    }
    c1 = a.col1 + std::min(f, l);
    c2 = a.col1 + std::max(f, l);
  }
  if (r1 > r2) return std::nullopt;
  return Area{table->sheet, table->sheet, r1, c1, r2, c2};
}

// A reference or array argument made ready for a value parameter: one cell's value, an array
// (inside arrays), or the intersection with the host cell.
Value prepare(Value v, bool as_array, CallContext& ctx) {
  if (!v.is_ref()) return v;
  const auto& refs = v.refs();
  if (refs.size() != 1) return ErrorCode::Value;
  const Area& a = refs[0];
  if (a.rows() == 1 && a.cols() == 1 && a.sheet == a.sheet_last)
    return ctx.cell(a.sheet, a.row1, a.col1);
  if (!as_array) return ctx.intersect(a);
  return ctx.deref(a);
}

double pow_checked(double a, double b, bool& bad) {
  if (a == 0 && b == 0) {
    bad = true;
    return 0;
  }
  if (a == 0 && b < 0) {
    bad = true;
    return 0;
  }
  double r = std::pow(a, b);
  if (!std::isfinite(r)) bad = true;
  return r;
}

Value scalar_binary(Op op, const Value& a, const Value& b, CallContext& ctx) {
  if (op >= Op::Eq && op <= Op::Ge) {
    if (a.is_error()) return a;
    if (b.is_error()) return b;
    int r = compare_values(a, b);
    switch (op) {
      case Op::Eq:
        return r == 0;
      case Op::Ne:
        return r != 0;
      case Op::Lt:
        return r < 0;
      case Op::Le:
        return r <= 0;
      case Op::Gt:
        return r > 0;
      default:
        return r >= 0;
    }
  }
  if (op == Op::Concat) {
    // Texts are joined straight from the operands: an element of a lifted & costs one new text.
    std::string joined;
    for (const Value* v : {&a, &b}) {
      if (v->is_text()) {
        joined += v->text();
        continue;
      }
      auto t = to_text(*v, ctx);
      if (!t) return t.error();
      joined += *t;
    }
    return text_result(std::move(joined));
  }
  auto x = to_number(a, ctx);
  if (!x) return x.error();
  auto y = to_number(b, ctx);
  if (!y) return y.error();
  switch (op) {
    case Op::Add:
      return number_result(*x + *y);
    case Op::Sub:
      return number_result(*x - *y);
    case Op::Mul:
      return number_result(*x * *y);
    case Op::Div:
      if (*y == 0) return ErrorCode::Div0;
      return number_result(*x / *y);
    case Op::Pow: {
      bool bad = false;
      double r = pow_checked(*x, *y, bad);
      if (bad) return ErrorCode::Num;
      return number_result(r);
    }
    default:
      return ErrorCode::Value;
  }
}

// Applies `fn` element by element over the array arguments flagged in `lift`, broadcasting
// single rows and columns; positions past a smaller array get #N/A.
template <typename F>
Value lift_over(std::span<Value> args, const std::vector<bool>& lift, CallContext& ctx, F&& fn) {
  int rows = 1, cols = 1;
  bool any = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!lift[i] || !args[i].is_array()) continue;
    any = true;
    rows = std::max(rows, args[i].array().rows);
    cols = std::max(cols, args[i].array().cols);
  }
  if (!any) return fn(args);
  if (std::int64_t(rows) * cols > std::int64_t(kMaxRows) * 16) return ErrorCode::Num;
  if (!ctx.hold_array(std::uint64_t(rows) * cols)) return ErrorCode::Calc;
  auto out = std::make_shared<Matrix>(rows, cols);
  std::vector<Value> scalars(args.begin(), args.end());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      bool missing = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (!lift[i] || !args[i].is_array()) continue;
        const auto& m = args[i].array();
        int rr = m.rows == 1 ? 0 : r, cc = m.cols == 1 ? 0 : c;
        if (rr >= m.rows || cc >= m.cols) {
          missing = true;
          break;
        }
        scalars[i] = m.at(rr, cc);
      }
      if (missing) {
        out->at(r, c) = ErrorCode::NA;
        continue;
      }
      Value v = fn(std::span<Value>(scalars));
      if (v.is_array()) v = v.array().cells.empty() ? Value(ErrorCode::Value) : v.array().cells[0];
      // A text made for this element counts, unless it is one of the arguments' own.
      if (v.is_text() && v.text_ptr().use_count() == 1 && !ctx.hold_text(v.text().size()))
        return ErrorCode::Calc;
      out->at(r, c) = std::move(v);
    }
  }
  return MatrixPtr(std::move(out));
}

char param_kind(const FunctionInfo& info, int i) {
  int n = int(info.params.size());
  if (n == 0) return 'v';
  if (i >= n) i = n - info.repeat + (i - n) % info.repeat;
  return info.params[i];
}

Value call_function(int id, std::span<Value> args, bool as_array, CallContext& ctx) {
  const auto& info = function_info(id);
  std::vector<bool> lift(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (param_kind(info, int(i)) != 'v') continue;
    args[i] = prepare(std::move(args[i]), as_array, ctx);
    lift[i] = true;
  }
  return lift_over(args, lift, ctx, [&](std::span<Value> a) -> Value {
    if (!(info.flags & kTakesErrors)) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (lift[i] && a[i].is_error()) return a[i];
    }
    ctx.as_array = as_array;
    return info.impl(a, ctx);
  });
}

Value name_value(const NameToken& n, CallContext& ctx) {
  if (n.has_book) return ErrorCode::Ref;
  if (n.sheet_name.empty())
    for (auto it = ctx.locals.rbegin(); it != ctx.locals.rend(); ++it)
      if (compare_text(it->first, n.name) == 0) return it->second;
  auto& wb = ctx.workbook();
  const NameDefinition* def = wb.find_name(n.name, n.sheet == kHostSheet ? ctx.sheet : n.sheet);
  if (!def || !def->formula) return ErrorCode::Name;
  if (ctx.name_depth >= 16) return ErrorCode::Value;
  ++ctx.name_depth;
  Value v = evaluate(*def->formula, ctx);
  --ctx.name_depth;
  return v;
}

}  // namespace

Value evaluate(const Formula& f, CallContext& ctx) {
  std::vector<Value> st;
  st.reserve(8);
  auto pop = [&]() {
    Value v = std::move(st.back());
    st.pop_back();
    return v;
  };
  for (std::size_t i = 0; i < f.code.size(); ++i) {
    const Token& t = f.code[i];
    const bool as_array = ctx.mode != FormulaMode::Single || f.array_context[i];
    switch (t.op) {
      case Op::Number:
        st.emplace_back(t.number);
        break;
      case Op::Text:
        st.emplace_back(f.texts[t.index]);
        break;
      case Op::Bool:
        st.emplace_back(t.number != 0);
        break;
      case Op::Error:
        st.emplace_back(static_cast<ErrorCode>(t.index));
        break;
      case Op::Missing:
        st.emplace_back();
        break;
      case Op::Ref: {
        auto a = resolve_reference(f.refs[t.index], ctx.sheet, ctx.row, ctx.col);
        if (a)
          st.push_back(Value::ref(*a));
        else
          st.emplace_back(ErrorCode::Ref);
        break;
      }
      case Op::Name:
        st.push_back(name_value(f.names[t.index], ctx));
        break;
      case Op::Table: {
        bool bad = false;
        auto a = table_area(f.tables[t.index], ctx.workbook(), ctx.sheet, ctx.row, ctx.col, bad);
        if (a)
          st.push_back(Value::ref(*a));
        else
          st.emplace_back(bad ? ErrorCode::Ref : ErrorCode::Value);
        break;
      }
      case Op::Array:
        st.emplace_back(f.arrays[t.index]);
        break;
      case Op::Paren:
      case Op::Plus:
        break;
      case Op::At: {
        Value v = pop();
        st.push_back(v.is_ref() || v.is_array() ? to_scalar(v, ctx) : v);
        break;
      }
      case Op::Neg:
      case Op::Percent: {
        Value v[1] = {prepare(pop(), as_array, ctx)};
        const bool neg = t.op == Op::Neg;
        st.push_back(lift_over(v, {true}, ctx, [&](std::span<Value> a) -> Value {
          auto n = to_number(a[0], ctx);
          if (!n) return n.error();
          return number_result(neg ? -*n : *n / 100);
        }));
        break;
      }
      case Op::Spill: {
        Value v = pop();
        if (!v.is_ref() || v.refs().size() != 1) {
          st.emplace_back(ErrorCode::Ref);
          break;
        }
        const Area& a = v.refs()[0];
        auto& wb = ctx.workbook();
        const Cell* cell = wb.find_cell(a.sheet, a.row1, a.col1);
        if (!cell || !cell->formula) {
          st.emplace_back(ErrorCode::Ref);
          break;
        }
        (void)ctx.cell(a.sheet, a.row1, a.col1);  // waits for the anchor when it is not computed
        const auto& fc = wb.formulas[cell->formula - 1];
        if (fc.spill)
          st.push_back(Value::ref(*fc.spill));
        else
          st.emplace_back(fc.wanted ? ErrorCode::Spill : ErrorCode::Ref);
        break;
      }
      case Op::Range:
      case Op::Intersect:
      case Op::Union: {
        Value b = pop(), a = pop();
        if (a.is_error()) {
          st.push_back(a);
          break;
        }
        if (b.is_error()) {
          st.push_back(b);
          break;
        }
        if (!a.is_ref() || !b.is_ref()) {
          st.emplace_back(ErrorCode::Value);
          break;
        }
        if (t.op == Op::Union) {
          RefList all = a.refs();
          all.insert(all.end(), b.refs().begin(), b.refs().end());
          st.emplace_back(std::make_shared<const RefList>(std::move(all)));
          break;
        }
        if (a.refs().size() != 1 || b.refs().size() != 1) {
          st.emplace_back(ErrorCode::Value);
          break;
        }
        const Area &x = a.refs()[0], &y = b.refs()[0];
        if (x.sheet != y.sheet || x.sheet_last != y.sheet_last) {
          st.emplace_back(ErrorCode::Value);
          break;
        }
        Area out = x;
        if (t.op == Op::Range) {
          out.row1 = std::min(x.row1, y.row1);
          out.col1 = std::min(x.col1, y.col1);
          out.row2 = std::max(x.row2, y.row2);
          out.col2 = std::max(x.col2, y.col2);
        } else {
          if (!x.intersects(y)) {
            st.emplace_back(ErrorCode::Null);
            break;
          }
          out.row1 = std::max(x.row1, y.row1);
          out.col1 = std::max(x.col1, y.col1);
          out.row2 = std::min(x.row2, y.row2);
          out.col2 = std::min(x.col2, y.col2);
        }
        st.push_back(Value::ref(out));
        break;
      }
      case Op::Bind:
        ctx.locals.emplace_back(f.texts[t.index], pop());
        break;
      case Op::LetEnd: {
        Value v = pop();
        ctx.locals.resize(ctx.locals.size() - t.argc);
        st.push_back(std::move(v));
        break;
      }
      case Op::Call: {
        std::span<Value> args(st.data() + st.size() - t.argc, t.argc);
        const int id = f.calls[t.index].function;
        Value r = id < 0 ? Value(ErrorCode::Name) : call_function(id, args, as_array, ctx);
        st.resize(st.size() - t.argc);
        st.push_back(std::move(r));
        break;
      }
      default: {
        Value v[2];
        v[1] = prepare(pop(), as_array, ctx);
        v[0] = prepare(pop(), as_array, ctx);
        const Op op = t.op;
        st.push_back(lift_over(v, {true, true}, ctx, [&](std::span<Value> a) {
          return scalar_binary(op, a[0], a[1], ctx);
        }));
        break;
      }
    }
  }
  return st.empty() ? Value(ErrorCode::Value) : std::move(st.back());
}

std::vector<Area> formula_dependencies(const Formula& f, WorkbookState& wb, int sheet, int row,
                                       int col, int depth) {
  std::vector<Area> out;
  for (const auto& r : f.refs)
    if (auto a = resolve_reference(r, sheet, row, col)) out.push_back(*a);
  for (const auto& t : f.tables) {
    bool bad = false;
    TableToken whole = t;
    whole.this_row = false;
    if (auto a = table_area(whole, wb, sheet, row, col, bad)) out.push_back(*a);
  }
  if (depth < 16) {
    for (const auto& n : f.names) {
      if (n.has_book) continue;
      const auto* def = wb.find_name(n.name, n.sheet == kHostSheet ? sheet : n.sheet);
      if (!def || !def->formula) continue;
      auto more = formula_dependencies(*def->formula, wb, sheet, row, col, depth + 1);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

}  // namespace formula
