#pragma once
// Test-only: whether two parsed formulas are the same tree, down to every token, text,
// reference, name, table, array constant and call, so that a printed formula can be checked to
// read back as what was printed. Only spelling is left out: whether a book's sheet was quoted,
// which the printer decides by the name.

#include <string>

#include "formula/parser.hpp"

namespace formula::test_trees {

inline bool same_end(const RefEnd& a, const RefEnd& b) {
  return a.row == b.row && a.col == b.col && a.row_abs == b.row_abs && a.col_abs == b.col_abs;
}

// The first difference, or an empty text when there is none.
inline std::string difference(const Formula& a, const Formula& b) {
  if (a.code.size() != b.code.size()) return "token count";
  for (std::size_t i = 0; i < a.code.size(); ++i) {
    const auto &x = a.code[i], &y = b.code[i];
    if (x.op != y.op || x.argc != y.argc || x.index != y.index || x.number != y.number) {
      return "token " + std::to_string(i);
    }
  }
  if (a.texts != b.texts) return "texts";
  if (a.refs.size() != b.refs.size()) return "reference count";
  for (std::size_t i = 0; i < a.refs.size(); ++i) {
    const auto &x = a.refs[i], &y = b.refs[i];
    if (x.kind != y.kind || !same_end(x.a, y.a) || !same_end(x.b, y.b) || x.sheet != y.sheet ||
        x.sheet_last != y.sheet_last || x.sheet_name != y.sheet_name ||
        x.sheet_last_name != y.sheet_last_name || x.book != y.book || x.has_sheet != y.has_sheet) {
      return "reference " + std::to_string(i);
    }
  }
  if (a.names.size() != b.names.size()) return "name count";
  for (std::size_t i = 0; i < a.names.size(); ++i) {
    const auto &x = a.names[i], &y = b.names[i];
    if (x.name != y.name || x.book != y.book || x.sheet_name != y.sheet_name ||
        x.sheet != y.sheet || x.has_book != y.has_book) {
      return "name " + std::to_string(i);
    }
  }
  if (a.tables.size() != b.tables.size()) return "table count";
  for (std::size_t i = 0; i < a.tables.size(); ++i) {
    const auto &x = a.tables[i], &y = b.tables[i];
    if (x.table != y.table || x.spec != y.spec || x.all != y.all || x.data != y.data ||
        x.headers != y.headers || x.totals != y.totals || x.this_row != y.this_row ||
        x.first_column != y.first_column || x.last_column != y.last_column) {
      return "table " + std::to_string(i);
    }
  }
  if (a.arrays.size() != b.arrays.size()) return "array count";
  for (std::size_t i = 0; i < a.arrays.size(); ++i) {
    const auto &x = *a.arrays[i], &y = *b.arrays[i];
    if (x.rows != y.rows || x.cols != y.cols || !(x.cells == y.cells)) {
      return "array " + std::to_string(i);
    }
  }
  if (a.calls.size() != b.calls.size()) return "call count";
  for (std::size_t i = 0; i < a.calls.size(); ++i) {
    if (a.calls[i].name != b.calls[i].name || a.calls[i].function != b.calls[i].function) {
      return "call " + std::to_string(i);
    }
  }
  if (a.array_context != b.array_context) return "array context";
  if (a.is_volatile != b.is_volatile || a.unknown_function != b.unknown_function ||
      a.external != b.external) {
    return "flags";
  }
  return {};
}

}  // namespace formula::test_trees
