#include "formula/parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "formula/a1.hpp"
#include "formula/functions.hpp"
#include "formula/text_rules.hpp"

namespace formula {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) {
  return is_letter(c) || c == '_' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_word_char(char c) { return is_word_start(c) || is_digit(c) || c == '.' || c == '?'; }
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

struct CellPart {
  int row = -1, col = -1;
  bool row_abs = false, col_abs = false;
  std::size_t length = 0;
};

// Reads "$A$1", "A1", "$A", "1" shapes at the start of `s`. `want`: 'c' cell, 'l' letters only,
// 'd' digits only. A shape that matches but lies off the sheet sets `off_sheet`.
std::optional<CellPart> read_cell_part(std::string_view s, char want, bool& off_sheet) {
  CellPart p;
  std::size_t i = 0;
  if (want != 'd') {
    if (i < s.size() && s[i] == '$') {
      p.col_abs = true;
      ++i;
    }
    const auto letters = a1::read_letters(s.substr(i));
    if (letters.length == 0 || letters.length > 3) return std::nullopt;
    p.col = letters.value <= kMaxColumns ? int(letters.value - 1) : -1;
    i += letters.length;
    if (want == 'l') {
      if (i < s.size() && (is_word_char(s[i]) || s[i] == '$')) return std::nullopt;
      if (p.col < 0) {
        off_sheet = true;
        return std::nullopt;
      }
      p.length = i;
      return p;
    }
  }
  if (i < s.size() && s[i] == '$') {
    p.row_abs = true;
    ++i;
  }
  const auto digits = a1::read_digits(s.substr(i));
  if (digits.length == 0 || digits.length > 8) return std::nullopt;
  i += digits.length;
  if (i < s.size() && (is_word_char(s[i]) || s[i] == '(')) return std::nullopt;
  const auto row = static_cast<long>(digits.value);
  if (row < 1 || row > kMaxRows || (want == 'c' && p.col < 0)) {
    off_sheet = true;
    return std::nullopt;
  }
  p.row = int(row - 1);
  p.length = i;
  return p;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseContext& ctx) : s_(text), ctx_(ctx) {}

  std::expected<Formula, ParseError> run() {
    skip_space();
    if (!parse_expression(false)) return std::unexpected(error_);
    skip_space();
    if (pos_ < s_.size()) {
      fail(fmt::format("unexpected '{}'", s_[pos_]));
      return std::unexpected(error_);
    }
    mark_array_context();
    return std::move(f_);
  }

 private:
  bool fail(std::string message) {
    if (error_.message.empty())
      error_ = {fmt::format("{} at position {}", message, pos_ + 1), pos_};
    return false;
  }
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  void emit(Op op, std::int32_t index = 0, double number = 0, std::uint16_t argc = 0) {
    f_.code.push_back(Token{op, argc, index, number});
  }

  struct BinaryOp {
    Op op;
    int prec;
    std::size_t len;
  };
  std::optional<BinaryOp> binary_at() const {
    switch (peek()) {
      case '=':
        return BinaryOp{Op::Eq, 0, 1};
      case '<':
        if (peek(1) == '=') return BinaryOp{Op::Le, 0, 2};
        if (peek(1) == '>') return BinaryOp{Op::Ne, 0, 2};
        return BinaryOp{Op::Lt, 0, 1};
      case '>':
        if (peek(1) == '=') return BinaryOp{Op::Ge, 0, 2};
        return BinaryOp{Op::Gt, 0, 1};
      case '&':
        return BinaryOp{Op::Concat, 1, 1};
      case '+':
        return BinaryOp{Op::Add, 2, 1};
      case '-':
        return BinaryOp{Op::Sub, 2, 1};
      case '*':
        return BinaryOp{Op::Mul, 3, 1};
      case '/':
        return BinaryOp{Op::Div, 3, 1};
      case '^':
        return BinaryOp{Op::Pow, 4, 1};
      default:
        return std::nullopt;
    }
  }

  // Binary operators, all left-associative, by precedence climbing.
  bool parse_expression(bool union_allowed, int min_prec = 0) {
    if (!parse_unary(union_allowed)) return false;
    for (;;) {
      skip_space();
      auto op = binary_at();
      if (!op || op->prec < min_prec) return true;
      pos_ += op->len;
      skip_space();
      if (!parse_expression(union_allowed, op->prec + 1)) return false;
      emit(op->op);
    }
  }

  // Prefix signs are read in a loop, since how many stand in a row is the text's to choose;
  // each applies to what follows it, percent signs included.
  bool parse_unary(bool union_allowed) {
    std::string signs;
    for (;;) {
      skip_space();
      const char c = peek();
      if (c != '-' && c != '+' && c != '@') break;
      signs += c;
      ++pos_;
    }
    if (!parse_union(union_allowed)) return false;
    for (;;) {
      std::size_t save = pos_;
      skip_space();
      if (!at('%')) {
        pos_ = save;
        break;
      }
      ++pos_;
      emit(Op::Percent);
    }
    for (auto c = signs.rbegin(); c != signs.rend(); ++c) {
      emit(*c == '-' ? Op::Neg : *c == '+' ? Op::Plus : Op::At);
    }
    return true;
  }

  bool parse_union(bool union_allowed) {
    if (!parse_intersection()) return false;
    while (union_allowed) {
      std::size_t save = pos_;
      skip_space();
      if (!at(',')) {
        pos_ = save;
        return true;
      }
      ++pos_;
      skip_space();
      if (!parse_intersection()) return false;
      emit(Op::Union);
    }
    return true;
  }

  bool starts_operand(char c) const {
    return is_word_start(c) || is_digit(c) || c == '$' || c == '\'' || c == '(' || c == '[';
  }

  bool parse_intersection() {
    if (!parse_range()) return false;
    for (;;) {
      std::size_t save = pos_;
      if (!at(' ')) return true;
      skip_space();
      if (pos_ >= s_.size() || !starts_operand(peek())) {
        pos_ = save;
        return true;
      }
      if (!parse_range()) return false;
      emit(Op::Intersect);
    }
  }

  bool parse_range() {
    if (!parse_primary()) return false;
    while (at(':')) {
      ++pos_;
      if (!parse_primary()) return false;
      emit(Op::Range);
    }
    return true;
  }

  bool enter() {
    if (++depth_ > kMaxNesting) return fail("formula nested too deeply");
    return true;
  }

  bool parse_primary() {
    skip_space();
    if (pos_ >= s_.size()) return fail("expression expected");
    char c = peek();
    bool ok;
    if (c == '(') {
      if (!enter()) return false;
      ++pos_;
      if (!parse_expression(true)) return false;
      skip_space();
      if (!at(')')) return fail("')' expected");
      ++pos_;
      --depth_;
      emit(Op::Paren);
      ok = true;
    } else if (c == '"') {
      ok = parse_string();
    } else if (c == '{') {
      ok = parse_array();
    } else if (c == '#') {
      auto e = read_error();
      if (!e) return fail("unknown error literal");
      emit(Op::Error, static_cast<int>(*e));
      ok = true;
    } else if (is_digit(c) || c == '.') {
      ok = parse_number_or_rows();
    } else {
      ok = parse_word();
    }
    if (!ok) return false;
    if (at('#')) {
      ++pos_;
      emit(Op::Spill);
    }
    return true;
  }

  std::optional<ErrorCode> read_error() {
    static constexpr std::string_view kTexts[] = {"#NULL!",  "#DIV/0!", "#VALUE!", "#REF!",
                                                  "#NAME?",  "#NUM!",   "#N/A",    "#GETTING_DATA",
                                                  "#SPILL!", "#CALC!"};
    for (auto t : kTexts) {
      if (s_.size() - pos_ >= t.size() && equal_ignore_case(s_.substr(pos_, t.size()), t)) {
        pos_ += t.size();
        return error_from_text(t);
      }
    }
    return std::nullopt;
  }

  bool parse_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated text");
      if (s_[pos_] == '"') {
        if (peek(1) == '"') {
          out += '"';
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      out += s_[pos_++];
    }
    f_.texts.push_back(std::move(out));
    emit(Op::Text, int(f_.texts.size() - 1));
    return true;
  }

  std::optional<double> read_number(std::string* lexeme) {
    std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (at('.')) {
      ++pos_;
      while (is_digit(peek())) ++pos_;
    }
    if (pos_ == start || (pos_ == start + 1 && s_[start] == '.')) return std::nullopt;
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      pos_ += 2;
      while (is_digit(peek())) ++pos_;
    }
    std::string text(s_.substr(start, pos_ - start));
    double v = std::strtod(text.c_str(), nullptr);
    if (lexeme) *lexeme = text;
    return v;
  }

  bool parse_number_or_rows() {
    if (parse_reference_here(RefToken{})) return true;
    if (!error_.message.empty()) return false;
    std::string lexeme;
    auto v = read_number(&lexeme);
    if (!v) return fail("number expected");
    if (!std::isfinite(*v)) return fail("number out of range");
    f_.texts.push_back(std::move(lexeme));
    emit(Op::Number, int(f_.texts.size() - 1), *v);
    return true;
  }

  bool parse_array() {
    ++pos_;
    auto m = std::make_shared<Matrix>();
    std::vector<Value> row;
    int cols = -1;
    auto end_row = [&]() {
      if (cols >= 0 && int(row.size()) != cols) return fail("array rows differ in length");
      cols = int(row.size());
      for (auto& v : row) m->cells.push_back(std::move(v));
      row.clear();
      ++m->rows;
      return true;
    };
    for (;;) {
      skip_space();
      Value v;
      char c = peek();
      if (c == '"') {
        if (!parse_string()) return false;
        f_.code.pop_back();
        v = Value(std::move(f_.texts.back()));
        f_.texts.pop_back();
      } else if (c == '#') {
        auto e = read_error();
        if (!e) return fail("unknown error literal");
        v = *e;
      } else if (is_letter(c)) {
        std::size_t start = pos_;
        while (is_letter(peek())) ++pos_;
        auto w = s_.substr(start, pos_ - start);
        if (equal_ignore_case(w, "TRUE"))
          v = true;
        else if (equal_ignore_case(w, "FALSE"))
          v = false;
        else
          return fail("constant expected in array");
      } else {
        bool neg = false;
        if (c == '-' || c == '+') {
          neg = c == '-';
          ++pos_;
        }
        auto n = read_number(nullptr);
        if (!n) return fail("constant expected in array");
        v = neg ? -*n : *n;
      }
      row.push_back(std::move(v));
      skip_space();
      if (at(',')) {
        ++pos_;
      } else if (at(';')) {
        ++pos_;
        if (!end_row()) return false;
      } else if (at('}')) {
        ++pos_;
        if (!end_row()) return false;
        break;
      } else {
        return fail("',' ';' or '}' expected in array");
      }
    }
    m->cols = cols;
    f_.arrays.push_back(std::move(m));
    emit(Op::Array, int(f_.arrays.size() - 1));
    return true;
  }

  int resolve_sheet(const std::string& name) {
    if (!ctx_.sheets) return kUnknownSheet;
    for (std::size_t i = 0; i < ctx_.sheets->size(); ++i) {
      if (equal_ignore_case((*ctx_.sheets)[i], name)) return int(i);
    }
    return kUnknownSheet;
  }

  // A sheet (or book) prefix ending in '!': fills the token's prefix fields.
  bool read_prefix(RefToken& ref) {
    std::size_t start = pos_;
    auto read_book = [&]() {
      ++pos_;
      std::size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] != ']') ++pos_;
      if (pos_ >= s_.size()) return false;
      ref.book = std::string(s_.substr(b, pos_ - b));
      ++pos_;
      return true;
    };
    if (at('\'')) {
      ++pos_;
      std::string text;
      for (;;) {
        if (pos_ >= s_.size()) {
          pos_ = start;
          return false;
        }
        if (s_[pos_] == '\'') {
          if (peek(1) == '\'') {
            text += '\'';
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text += s_[pos_++];
      }
      if (!at('!')) {
        pos_ = start;
        return false;
      }
      ++pos_;
      if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) {
          pos_ = start;
          return false;
        }
        ref.book = text.substr(1, close - 1);
        ref.quoted_with_book = true;
        text = text.substr(close + 1);
      }
      auto colon = text.find(':');
      if (colon != std::string::npos) {
        ref.sheet_name = text.substr(0, colon);
        ref.sheet_last_name = text.substr(colon + 1);
      } else {
        ref.sheet_name = text;
      }
      ref.has_sheet = true;
      return true;
    }
    if (at('[')) {
      if (!read_book()) {
        pos_ = start;
        return false;
      }
      if (at('!')) {
        ++pos_;
        return true;
      }
    }
    auto word = [&]() {
      std::size_t b = pos_;
      while (pos_ < s_.size() && (is_word_char(s_[pos_]))) ++pos_;
      return std::string(s_.substr(b, pos_ - b));
    };
    std::string first = word();
    if (first.empty()) {
      pos_ = start;
      return false;
    }
    std::string second;
    if (at(':')) {
      std::size_t save = pos_;
      ++pos_;
      second = word();
      if (second.empty() || !at('!')) {
        pos_ = save;
        second.clear();
      }
    }
    if (!at('!')) {
      pos_ = start;
      ref.book.clear();
      return false;
    }
    ++pos_;
    ref.sheet_name = first;
    ref.sheet_last_name = second;
    ref.has_sheet = true;
    return true;
  }

  void resolve_prefix(RefToken& ref) {
    if (!ref.book.empty()) {
      f_.external = true;
      ref.sheet = ref.sheet_last = kUnknownSheet;
      return;
    }
    if (!ref.has_sheet) return;
    ref.sheet = resolve_sheet(ref.sheet_name);
    ref.sheet_last = ref.sheet_last_name.empty() ? ref.sheet : resolve_sheet(ref.sheet_last_name);
    if (ref.sheet == kUnknownSheet || ref.sheet_last == kUnknownSheet) {
      ref.sheet = ref.sheet_last = kUnknownSheet;
    } else if (ref.sheet_last < ref.sheet) {
      std::swap(ref.sheet, ref.sheet_last);
      std::swap(ref.sheet_name, ref.sheet_last_name);
    }
  }

  RefEnd end_of(const CellPart& p) const {
    RefEnd e;
    e.row_abs = p.row_abs;
    e.col_abs = p.col_abs;
    e.row = p.row < 0 ? 0 : (p.row_abs ? p.row : p.row - ctx_.row);
    e.col = p.col < 0 ? 0 : (p.col_abs ? p.col : p.col - ctx_.col);
    return e;
  }

  // A cell, area, column or row reference at the position, with the prefix already in `ref`.
  bool parse_reference_here(RefToken ref) {
    std::size_t start = pos_;
    auto rest = s_.substr(pos_);
    bool off = false;
    auto try_pair = [&](char want, RefToken::Kind kind) -> bool {
      bool off1 = false;
      auto p1 = read_cell_part(rest, want, off1);
      if (off1 && want == 'c') off = true;
      if (!p1) return false;
      if (kind == RefToken::Kind::Cell && !(p1->length < rest.size() && rest[p1->length] == ':')) {
        ref.kind = kind;
        ref.a = ref.b = end_of(*p1);
        pos_ += p1->length;
        return true;
      }
      if (p1->length >= rest.size() || rest[p1->length] != ':') return false;
      bool off2 = false;
      auto p2 = read_cell_part(rest.substr(p1->length + 1), want, off2);
      if (!p2) {
        if (off2) off = true;
        if (kind == RefToken::Kind::Cell) {
          ref.kind = kind;
          ref.a = ref.b = end_of(*p1);
          pos_ += p1->length;
          return true;
        }
        return false;
      }
      ref.kind = kind == RefToken::Kind::Cell ? RefToken::Kind::Area : kind;
      ref.a = end_of(*p1);
      ref.b = end_of(*p2);
      pos_ += p1->length + 1 + p2->length;
      return true;
    };
    if (!(try_pair('c', RefToken::Kind::Cell) || try_pair('l', RefToken::Kind::Columns) ||
          try_pair('d', RefToken::Kind::Rows))) {
      pos_ = start;
      if (off) return fail("reference off the sheet");
      return false;
    }
    if (at('(') || at('[')) {
      pos_ = start;
      return false;
    }
    resolve_prefix(ref);
    f_.refs.push_back(std::move(ref));
    emit(Op::Ref, int(f_.refs.size() - 1));
    return true;
  }

  bool parse_word() {
    std::size_t start = pos_;
    RefToken prefix;
    bool has_prefix = read_prefix(prefix);
    if (has_prefix) {
      if (at('#')) {
        auto e = read_error();
        if (e != ErrorCode::Ref) return fail("reference expected");
        emit(Op::Error, static_cast<int>(*e));
        return true;
      }
      if (parse_reference_here(prefix)) return true;
      if (!error_.message.empty()) return false;
      // A sheet- or book-qualified name.
      std::size_t b = pos_;
      while (pos_ < s_.size() && is_word_char(s_[pos_])) ++pos_;
      if (pos_ == b) return fail("reference expected");
      // A word that reads as a cell is a reference cut short by a table or a call after it, not a
      // name: written back, it would read as the cell.
      bool off = false;
      if (auto cell = read_cell_part(s_.substr(b, pos_ - b), 'c', off);
          cell && cell->length == pos_ - b) {
        return fail("reference expected");
      }
      NameToken n{std::string(s_.substr(b, pos_ - b)), prefix.book, prefix.sheet_name, kHostSheet,
                  !prefix.book.empty()};
      if (n.has_book) {
        f_.external = true;
      } else {
        n.sheet = resolve_sheet(prefix.sheet_name);
      }
      f_.names.push_back(std::move(n));
      emit(Op::Name, int(f_.names.size() - 1));
      return true;
    }
    if (parse_reference_here(RefToken{})) return true;
    if (!error_.message.empty()) return false;
    pos_ = start;
    if (at('[')) return parse_table({});
    std::size_t b = pos_;
    while (pos_ < s_.size() && is_word_char(s_[pos_])) ++pos_;
    if (pos_ == b) return fail(fmt::format("unexpected '{}'", s_[pos_]));
    std::string word(s_.substr(b, pos_ - b));
    if (at('(')) return parse_call(std::move(word));
    if (at('[')) return parse_table(std::move(word));
    if (equal_ignore_case(word, "TRUE") || equal_ignore_case(word, "FALSE")) {
      emit(Op::Bool, 0, equal_ignore_case(word, "TRUE") ? 1 : 0);
      return true;
    }
    // A word shaped like a cell that is off the sheet (A0, XFE1) is neither a cell nor a name.
    {
      std::size_t i = 0;
      while (i < word.size() && is_letter(word[i])) ++i;
      std::size_t letters = i;
      while (i < word.size() && is_digit(word[i])) ++i;
      if (letters >= 1 && letters <= 3 && i == word.size() && i > letters)
        return fail("reference off the sheet");
    }
    f_.names.push_back(NameToken{std::move(word), {}, {}, kHostSheet, false});
    emit(Op::Name, int(f_.names.size() - 1));
    return true;
  }

  bool parse_call(std::string name) {
    if (!enter()) return false;
    ++pos_;
    std::string_view bare = name;
    for (;;) {
      if (bare.size() > 6 && equal_ignore_case(bare.substr(0, 6), "_xlfn.")) {
        bare.remove_prefix(6);
      } else if (bare.size() > 6 && equal_ignore_case(bare.substr(0, 6), "_xlws.")) {
        bare.remove_prefix(6);
      } else {
        break;
      }
    }
    if (equal_ignore_case(bare, "LET")) return parse_let(std::move(name));
    int id = find_function(bare);
    int argc = 0;
    skip_space();
    if (at(')')) {
      ++pos_;
    } else {
      for (;;) {
        skip_space();
        if (at(',') || at(')')) {
          emit(Op::Missing);
        } else if (!parse_expression(false)) {
          return false;
        }
        ++argc;
        skip_space();
        if (at(',')) {
          ++pos_;
          continue;
        }
        if (at(')')) {
          ++pos_;
          break;
        }
        return fail("',' or ')' expected");
      }
    }
    --depth_;
    if (argc > 65535) return fail("too many arguments");
    if (id >= 0) {
      const auto& info = function_info(id);
      if (argc < info.min_args || (info.max_args >= 0 && argc > info.max_args)) {
        return fail(fmt::format("wrong number of arguments to {}", info.name));
      }
      if (info.flags & kVolatile) f_.is_volatile = true;
    } else {
      f_.unknown_function = true;
    }
    f_.calls.push_back(CallToken{std::move(name), id});
    emit(Op::Call, int(f_.calls.size() - 1), 0, std::uint16_t(argc));
    return true;
  }

  // LET(name1, value1, [name2, value2, ...], calculation): the values are bound in order and
  // the calculation sees them; names shadow outer ones.
  bool parse_let(std::string name) {
    int binds = 0;
    for (;;) {
      skip_space();
      std::size_t save = pos_;
      std::size_t b = pos_;
      while (pos_ < s_.size() && is_word_char(s_[pos_])) ++pos_;
      std::string word(s_.substr(b, pos_ - b));
      skip_space();
      bool is_name = !word.empty() && is_word_start(word[0]) && at(',');
      if (is_name) {
        bool off = false;
        auto cell = read_cell_part(word, 'c', off);
        if ((cell && cell->length == word.size()) || off) is_name = false;
      }
      if (!is_name) {
        pos_ = save;
        if (binds == 0) return fail("LET needs a name and a value");
        if (!parse_expression(false)) return false;
        skip_space();
        if (!at(')')) return fail("')' expected");
        ++pos_;
        break;
      }
      ++pos_;
      skip_space();
      if (!parse_expression(false)) return false;
      f_.texts.push_back(std::move(word));
      emit(Op::Bind, int(f_.texts.size() - 1));
      ++binds;
      skip_space();
      if (!at(',')) return fail("LET needs a calculation");
      ++pos_;
    }
    --depth_;
    f_.calls.push_back(CallToken{std::move(name), -1});
    emit(Op::LetEnd, int(f_.calls.size() - 1), 0, std::uint16_t(binds));
    return true;
  }

  bool parse_table(std::string table) {
    std::size_t start = pos_;
    int depth = 0;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\'') {
        pos_ += 2;
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']' && --depth == 0) break;
      ++pos_;
    }
    if (pos_ >= s_.size()) return fail("unterminated table reference");
    ++pos_;
    TableToken t;
    t.table = std::move(table);
    t.spec = std::string(s_.substr(start, pos_ - start));
    if (!read_table_spec(t)) return fail("bad table reference");
    f_.tables.push_back(std::move(t));
    emit(Op::Table, int(f_.tables.size() - 1));
    return true;
  }

  static std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\'' && i + 1 < s.size()) ++i;
      out += s[i];
    }
    return out;
  }

  // The items inside T[...]: specials (#All #Data #Headers #Totals #This Row, @) and columns.
  static bool read_table_spec(TableToken& t) {
    std::string_view s(t.spec);
    s = s.substr(1, s.size() - 2);
    auto trim = [](std::string_view v) {
      while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
      while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
      return v;
    };
    s = trim(s);
    std::vector<std::string> columns;
    auto special = [&](std::string_view item) {
      if (equal_ignore_case(item, "#All")) return t.all = true;
      if (equal_ignore_case(item, "#Data")) return t.data = true;
      if (equal_ignore_case(item, "#Headers")) return t.headers = true;
      if (equal_ignore_case(item, "#Totals")) return t.totals = true;
      if (equal_ignore_case(item, "#This Row")) return t.this_row = true;
      return false;
    };
    if (!s.empty() && s[0] == '@') {
      t.this_row = true;
      s = trim(s.substr(1));
    }
    if (s.empty()) return true;
    if (s[0] != '[') {
      if (!special(s)) columns.push_back(unescape(s));
    } else {
      // A list of bracketed items separated by ',' with ':' between two columns.
      std::size_t i = 0;
      bool range_next = false;
      while (i < s.size()) {
        if (s[i] == ',' || is_space(s[i])) {
          ++i;
          continue;
        }
        if (s[i] == ':') {
          range_next = true;
          ++i;
          continue;
        }
        if (s[i] != '[') return false;
        std::size_t j = i + 1;
        while (j < s.size() && s[j] != ']') j += s[j] == '\'' ? 2 : 1;
        if (j >= s.size()) return false;
        auto item = s.substr(i + 1, j - i - 1);
        if (!special(item)) {
          if (range_next && !columns.empty()) {
            t.last_column = unescape(item);
          } else {
            columns.push_back(unescape(item));
          }
        }
        range_next = false;
        i = j + 1;
      }
    }
    if (!columns.empty()) {
      t.first_column = columns[0];
      if (t.last_column.empty()) t.last_column = columns.back();
    }
    return true;
  }

  // Tokens of an argument given to an array parameter (SUMPRODUCT's, INDEX's first) are
  // evaluated as arrays even in a formula that otherwise intersects ranges with its cell.
  void mark_array_context() {
    auto& code = f_.code;
    f_.array_context.assign(code.size(), 0);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < code.size(); ++i) {
      const auto& t = code[i];
      std::size_t start = i;
      int pops = 0;
      switch (t.op) {
        case Op::Neg:
        case Op::Plus:
        case Op::At:
        case Op::Percent:
        case Op::Paren:
        case Op::Spill:
          pops = 1;
          break;
        case Op::Call:
          pops = t.argc;
          break;
        case Op::Bind:
          pops = 1;
          break;
        case Op::LetEnd:
          pops = t.argc + 1;
          break;
        case Op::Number:
        case Op::Text:
        case Op::Bool:
        case Op::Error:
        case Op::Missing:
        case Op::Ref:
        case Op::Name:
        case Op::Table:
        case Op::Array:
          break;
        default:
          pops = 2;
      }
      if (t.op == Op::Call && f_.calls[t.index].function >= 0) {
        const auto& info = function_info(f_.calls[t.index].function);
        for (int a = 0; a < t.argc; ++a) {
          std::size_t arg_start = starts[starts.size() - t.argc + a];
          std::size_t arg_end = a + 1 < t.argc ? starts[starts.size() - t.argc + a + 1] : i;
          int p = a;
          int n = int(info.params.size());
          if (p >= n) p = n - info.repeat + (p - n) % info.repeat;
          if (n > 0 && info.params[p] == 'a')
            for (std::size_t k = arg_start; k < arg_end; ++k) f_.array_context[k] = 1;
        }
      }
      if (pops > 0) {
        start = starts[starts.size() - pops];
        starts.resize(starts.size() - pops);
      }
      starts.push_back(start);
    }
  }

  std::string_view s_;
  const ParseContext& ctx_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Formula f_;
  ParseError error_;
};

std::string ref_end_text(const RefEnd& e, int host_row, int host_col, char part, bool& bad) {
  std::string out;
  if (part != 'r') {
    int col = e.col_abs ? e.col : host_col + e.col;
    if (col < 0 || col >= kMaxColumns) bad = true;
    if (e.col_abs) out += '$';
    a1::append_column_letters(out, std::uint64_t(col < 0 ? 0 : col));
  }
  if (part != 'c') {
    int row = e.row_abs ? e.row : host_row + e.row;
    if (row < 0 || row >= kMaxRows) bad = true;
    if (e.row_abs) out += '$';
    out += std::to_string(row + 1);
  }
  return out;
}

}  // namespace

std::string quote_sheet_name(std::string_view name) {
  // A leading digit or point would read as a number.
  bool plain = !name.empty() && !is_digit(name[0]) && name[0] != '.';
  for (char c : name) {
    if (!(is_word_char(c)) || c == '?') plain = false;
  }
  if (plain) {
    // A name that reads as a cell (A1, R1C1) or as TRUE needs quotes too.
    bool off = false;
    auto cell = read_cell_part(name, 'c', off);
    if ((cell && cell->length == name.size()) || off) plain = false;
    if (equal_ignore_case(name, "TRUE") || equal_ignore_case(name, "FALSE")) plain = false;
    if (name.size() >= 2 &&
        (name[0] == 'R' || name[0] == 'r' || name[0] == 'C' || name[0] == 'c')) {
      bool rc = true;
      for (char c : name.substr(1)) rc = rc && (is_digit(c) || c == 'C' || c == 'c');
      if (rc) plain = false;
    }
  }
  if (plain) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::expected<Formula, ParseError> parse_formula(std::string_view text,
                                                 const ParseContext& context) {
  if (text.size() > 8192 * 4) return std::unexpected(ParseError{"formula too long", 0});
  return Parser(text, context).run();
}

namespace {

std::string prefix_text(const RefToken& r) {
  std::string sheets = r.sheet_name;
  if (!r.sheet_last_name.empty()) sheets += ":" + r.sheet_last_name;
  if (!r.book.empty()) {
    if (!r.has_sheet) return "[" + r.book + "]!";
    std::string body = "[" + r.book + "]" + sheets;
    auto quoted = quote_sheet_name(body);
    if (r.quoted_with_book || quote_sheet_name(sheets) != sheets) {
      std::string out = "'";
      for (char c : body) {
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'!";
    }
    return body + "!";
  }
  if (!r.has_sheet) return {};
  if (r.sheet_last_name.empty()) return quote_sheet_name(r.sheet_name) + "!";
  auto q1 = quote_sheet_name(r.sheet_name), q2 = quote_sheet_name(r.sheet_last_name);
  if (q1 == r.sheet_name && q2 == r.sheet_last_name) return sheets + "!";
  return quote_sheet_name(sheets) + "!";
}

std::string ref_text(const RefToken& r, const ParseContext& ctx) {
  bool bad = false;
  std::string body;
  switch (r.kind) {
    case RefToken::Kind::Cell:
      body = ref_end_text(r.a, ctx.row, ctx.col, 'b', bad);
      break;
    case RefToken::Kind::Area:
      body = ref_end_text(r.a, ctx.row, ctx.col, 'b', bad) + ":" +
             ref_end_text(r.b, ctx.row, ctx.col, 'b', bad);
      break;
    case RefToken::Kind::Columns:
      body = ref_end_text(r.a, ctx.row, ctx.col, 'c', bad) + ":" +
             ref_end_text(r.b, ctx.row, ctx.col, 'c', bad);
      break;
    case RefToken::Kind::Rows:
      body = ref_end_text(r.a, ctx.row, ctx.col, 'r', bad) + ":" +
             ref_end_text(r.b, ctx.row, ctx.col, 'r', bad);
      break;
  }
  if (bad) body = "#REF!";
  return prefix_text(r) + body;
}

int precedence(Op op) {
  switch (op) {
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
      return 0;
    case Op::Concat:
      return 1;
    case Op::Add:
    case Op::Sub:
      return 2;
    case Op::Mul:
    case Op::Div:
      return 3;
    default:
      return 4;
  }
}

std::string_view op_text(Op op) {
  switch (op) {
    case Op::Add:
      return "+";
    case Op::Sub:
      return "-";
    case Op::Mul:
      return "*";
    case Op::Div:
      return "/";
    case Op::Pow:
      return "^";
    case Op::Concat:
      return "&";
    case Op::Eq:
      return "=";
    case Op::Ne:
      return "<>";
    case Op::Lt:
      return "<";
    case Op::Le:
      return "<=";
    case Op::Gt:
      return ">";
    case Op::Ge:
      return ">=";
    case Op::Range:
      return ":";
    case Op::Intersect:
      return " ";
    case Op::Union:
      return ",";
    default:
      return "";
  }
}

std::string text_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A number as its usual text when that reads back as the same number, else in the shortest
// form that does.
std::string number_literal(double n) {
  std::string text = number_text(n);
  if (std::strtod(text.c_str(), nullptr) == n) return text;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string(buf, end);
}

std::string constant_text(const Value& v) {
  if (v.is_number()) return number_literal(v.number());
  return v.is_text() ? text_literal(v.text()) : display_text(v);
}

}  // namespace

std::string print_formula(const Formula& f, const ParseContext& ctx) {
  std::vector<std::string> stack;
  // Whether each entry of the stack ends in one part of a reference as written (a cell, a
  // number, a name), which a ":" right after it would join to what follows into one reference.
  std::vector<bool> part;
  auto pop = [&]() {
    std::string s = std::move(stack.back());
    stack.pop_back();
    part.resize(stack.size());
    return s;
  };
  for (const auto& t : f.code) {
    switch (t.op) {
      case Op::Number:
        stack.push_back(f.texts[t.index]);
        break;
      case Op::Text:
        stack.push_back(text_literal(f.texts[t.index]));
        break;
      case Op::Bool:
        stack.push_back(t.number != 0 ? "TRUE" : "FALSE");
        break;
      case Op::Error:
        stack.push_back(std::string(error_text(static_cast<ErrorCode>(t.index))));
        break;
      case Op::Missing:
        stack.emplace_back();
        break;
      case Op::Ref:
        stack.push_back(ref_text(f.refs[t.index], ctx));
        break;
      case Op::Name: {
        // The name's prefix is written as a reference's would be, quotes included.
        const auto& n = f.names[t.index];
        RefToken prefix;
        if (n.has_book) prefix.book = n.book;
        prefix.sheet_name = n.sheet_name;
        prefix.has_sheet = n.has_book ? !n.sheet_name.empty() : n.sheet != kHostSheet;
        stack.push_back(prefix_text(prefix) + n.name);
        break;
      }
      case Op::Table:
        stack.push_back(f.tables[t.index].table + f.tables[t.index].spec);
        break;
      case Op::Array: {
        const auto& m = *f.arrays[t.index];
        std::string s = "{";
        for (int r = 0; r < m.rows; ++r) {
          if (r) s += ';';
          for (int c = 0; c < m.cols; ++c) {
            if (c) s += ',';
            s += constant_text(m.at(r, c));
          }
        }
        stack.push_back(s + "}");
        break;
      }
      case Op::Neg:
        stack.push_back("-" + pop());
        break;
      case Op::Plus:
        stack.push_back("+" + pop());
        break;
      case Op::At:
        stack.push_back("@" + pop());
        break;
      case Op::Percent:
        stack.push_back(pop() + "%");
        break;
      case Op::Spill:
        stack.push_back(pop() + "#");
        break;
      case Op::Paren:
        stack.push_back("(" + pop() + ")");
        break;
      case Op::Bind: {
        auto v = pop();
        stack.push_back(f.texts[t.index] + "," + v);
        break;
      }
      case Op::LetEnd: {
        auto calc = pop();
        std::vector<std::string> binds(t.argc);
        for (int i = t.argc - 1; i >= 0; --i) binds[i] = pop();
        std::string s = f.calls[t.index].name + "(";
        for (const auto& b : binds) s += b + ",";
        stack.push_back(s + calc + ")");
        break;
      }
      case Op::Call: {
        std::vector<std::string> args(t.argc);
        for (int i = t.argc - 1; i >= 0; --i) args[i] = pop();
        std::string s = f.calls[t.index].name + "(";
        for (int i = 0; i < t.argc; ++i) {
          if (i) s += ',';
          s += args[i];
        }
        stack.push_back(s + ")");
        break;
      }
      default: {
        const bool b_part = part.back();
        auto b = pop();
        const bool joins = t.op == Op::Range && part.back();
        auto a = pop();
        // Appended in place, so a long run of operators costs no more than its text.
        a += op_text(t.op);
        // "A1: B2" is a range of two cells, which "A1:B2" would read as one reference.
        if (joins) a += ' ';
        a += b;
        stack.push_back(std::move(a));
        // A range ends where its right operand does.
        part.push_back(t.op == Op::Range && b_part);
        break;
      }
    }
    if (stack.size() > part.size()) {
      const bool one_part = t.op == Op::Number || t.op == Op::Name ||
                            (t.op == Op::Ref && f.refs[t.index].kind == RefToken::Kind::Cell);
      part.resize(stack.size(), one_part);
    }
  }
  (void)precedence;
  return stack.empty() ? std::string() : stack.back();
}

std::optional<Area> resolve_reference(const RefToken& r, int sheet, int row, int col) {
  if (!r.book.empty() || r.sheet == kUnknownSheet) return std::nullopt;
  auto row_of = [&](const RefEnd& e) { return e.row_abs ? e.row : row + e.row; };
  auto col_of = [&](const RefEnd& e) { return e.col_abs ? e.col : col + e.col; };
  Area a;
  a.sheet = r.sheet == kHostSheet ? sheet : r.sheet;
  a.sheet_last = r.sheet_last == kHostSheet ? sheet : r.sheet_last;
  int r1 = row_of(r.a), r2 = row_of(r.b), c1 = col_of(r.a), c2 = col_of(r.b);
  if (r.kind == RefToken::Kind::Columns) {
    r1 = 0;
    r2 = kMaxRows - 1;
  } else if (r.kind == RefToken::Kind::Rows) {
    c1 = 0;
    c2 = kMaxColumns - 1;
  }
  a.row1 = std::min(r1, r2);
  a.row2 = std::max(r1, r2);
  a.col1 = std::min(c1, c2);
  a.col2 = std::max(c1, c2);
  if (a.row1 < 0 || a.col1 < 0 || a.row2 >= kMaxRows || a.col2 >= kMaxColumns) return std::nullopt;
  return a;
}

std::optional<Area> parse_reference(std::string_view text, const ParseContext& ctx, bool a1) {
  if (!a1) {
    // R1C1 with absolute indexes or [offsets] from the host.
    std::string_view s = text;
    RefToken prefix;
    std::optional<int> sheet;
    auto bang = s.rfind('!');
    if (bang != std::string_view::npos) {
      std::string name(s.substr(0, bang));
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        std::string un;
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
          if (name[i] == '\'' && name[i + 1] == '\'') ++i;
          un += name[i];
        }
        name = un;
      }
      if (!ctx.sheets) return std::nullopt;
      for (std::size_t i = 0; i < ctx.sheets->size(); ++i)
        if (equal_ignore_case((*ctx.sheets)[i], name)) sheet = int(i);
      if (!sheet) return std::nullopt;
      s = s.substr(bang + 1);
    }
    auto part = [&](std::string_view& v, char letter, int host, int limit) -> std::optional<int> {
      if (v.empty() || upper(v[0]) != letter) return std::nullopt;
      v.remove_prefix(1);
      if (!v.empty() && v[0] == '[') {
        auto close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        int off = 0;
        auto inner = v.substr(1, close - 1);
        auto r = std::from_chars(inner.data(), inner.data() + inner.size(), off);
        if (r.ec != std::errc() || r.ptr != inner.data() + inner.size()) return std::nullopt;
        v.remove_prefix(close + 1);
        int x = host + off;
        return x >= 0 && x < limit ? std::optional<int>(x) : std::nullopt;
      }
      std::size_t i = 0;
      while (i < v.size() && is_digit(v[i])) ++i;
      if (i == 0) return host;
      int n = std::atoi(std::string(v.substr(0, i)).c_str());
      v.remove_prefix(i);
      return n >= 1 && n <= limit ? std::optional<int>(n - 1) : std::nullopt;
    };
    auto cell = [&](std::string_view& v) -> std::optional<std::pair<int, int>> {
      auto r = part(v, 'R', ctx.row, kMaxRows);
      if (!r) return std::nullopt;
      auto c = part(v, 'C', ctx.col, kMaxColumns);
      if (!c) return std::nullopt;
      return std::pair{*r, *c};
    };
    auto a = cell(s);
    if (!a) return std::nullopt;
    auto b = a;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      b = cell(s);
      if (!b) return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    int sh = sheet.value_or(ctx.sheet);
    return Area{sh,
                sh,
                std::min(a->first, b->first),
                std::min(a->second, b->second),
                std::max(a->first, b->first),
                std::max(a->second, b->second)};
  }
  auto parsed = parse_formula(text, ctx);
  if (!parsed || parsed->code.size() != 1 || parsed->code[0].op != Op::Ref) return std::nullopt;
  return resolve_reference(parsed->refs[0], ctx.sheet, ctx.row, ctx.col);
}

}  // namespace formula
