#pragma once
// Formulas in the A1 grammar of the "en" language: parsed once into postfix code that is
// both what the evaluator runs and what the printer turns back into text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "formula/value.hpp"

namespace formula {

enum class Op : std::uint8_t {
  Number,  // index: literal text in texts
  Text,    // index: texts
  Bool,    // number: 0 or 1
  Error,   // index: ErrorCode
  Missing,
  Ref,    // index: refs
  Name,   // index: names
  Table,  // index: tables
  Array,  // index: arrays
  Neg,
  Plus,
  At,
  Percent,
  Paren,
  Spill,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Concat,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Range,
  Intersect,
  Union,
  Call,    // index: calls, argc
  Bind,    // LET: binds the value on top to the name texts[index]
  LetEnd,  // LET: index: calls, argc: the names bound; the value on top is LET's result
};

struct Token {
  Op op;
  std::uint16_t argc = 0;
  std::int32_t index = 0;
  double number = 0;
};

// One end of a reference: an absolute index when `abs`, else an offset from the host cell.
struct RefEnd {
  int row = 0, col = 0;
  bool row_abs = false, col_abs = false;
};

inline constexpr int kHostSheet = -1;
inline constexpr int kUnknownSheet = -2;

struct RefToken {
  enum class Kind : std::uint8_t { Cell, Area, Columns, Rows } kind = Kind::Cell;
  RefEnd a, b;
  int sheet = kHostSheet, sheet_last = kHostSheet;
  std::string sheet_name, sheet_last_name;  // as written, unquoted; empty without a prefix
  std::string book;                         // the external book between brackets, if any
  bool has_sheet = false;
  bool quoted_with_book = false;  // written '[1]Sheet'!A1
};

struct NameToken {
  std::string name;
  std::string book;
  std::string sheet_name;
  int sheet = kHostSheet;  // the sheet that scopes the name, when written Sheet1!Name
  bool has_book = false;
};

struct TableToken {
  std::string table;  // empty for a reference inside the table itself: [@Col]
  std::string spec;   // the bracketed text as written
  bool all = false, data = false, headers = false, totals = false, this_row = false;
  std::string first_column, last_column;
};

struct CallToken {
  std::string name;   // as written, prefixes included
  int function = -1;  // -1: a function this engine lacks
};

struct Formula {
  std::vector<Token> code;
  std::vector<std::string> texts;
  std::vector<RefToken> refs;
  std::vector<NameToken> names;
  std::vector<TableToken> tables;
  std::vector<MatrixPtr> arrays;
  std::vector<CallToken> calls;
  std::vector<std::uint8_t> array_context;  // per token: evaluated inside an array parameter
  bool is_volatile = false;
  bool unknown_function = false;
  bool external = false;
};

struct ParseError {
  std::string message;
  std::size_t position = 0;
};

// Where a formula is written and which sheets its references may name.
struct ParseContext {
  const std::vector<std::string>* sheets = nullptr;
  int sheet = 0, row = 0, col = 0;
};

inline constexpr int kMaxNesting = 200;

// `text` is the formula without its leading "=".
std::expected<Formula, ParseError> parse_formula(std::string_view text,
                                                 const ParseContext& context);
// The formula's text (without "=") as written in the cell at `context`'s position.
std::string print_formula(const Formula& formula, const ParseContext& context);

// The area a reference token names when written at (sheet, row, col); nothing off the sheet,
// for an unknown sheet or another workbook.
std::optional<Area> resolve_reference(const RefToken& r, int sheet, int row, int col);

// Reads a reference text such as "Sheet1!$A$1:B2" or "C3" (INDIRECT): the area, or nothing.
std::optional<Area> parse_reference(std::string_view text, const ParseContext& context,
                                    bool a1 = true);

// Sheet names that need quotes in a formula ("It's" -> "'It''s'").
std::string quote_sheet_name(std::string_view name);

}  // namespace formula
