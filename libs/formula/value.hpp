#pragma once
// Cell and formula values: numbers, texts, booleans, errors, empty, arrays and references.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace formula {

inline constexpr int kMaxRows = 1048576;
inline constexpr int kMaxColumns = 16384;
inline constexpr std::size_t kMaxTextLength = 32767;

enum class ErrorCode : std::uint8_t {
  Null = 1,
  Div0,
  Value,
  Ref,
  Name,
  Num,
  NA,
  GettingData,
  Spill,
  Calc,
};

std::string_view error_text(ErrorCode code);
std::optional<ErrorCode> error_from_text(std::string_view text);

// A rectangle on a span of sheets, 0-based and inclusive.
struct Area {
  int sheet = 0;
  int sheet_last = 0;
  int row1 = 0, col1 = 0, row2 = 0, col2 = 0;

  int rows() const { return row2 - row1 + 1; }
  int cols() const { return col2 - col1 + 1; }
  bool contains(int s, int r, int c) const {
    return s >= sheet && s <= sheet_last && r >= row1 && r <= row2 && c >= col1 && c <= col2;
  }
  bool intersects(const Area& o) const {
    return o.sheet <= sheet_last && o.sheet_last >= sheet && o.row1 <= row2 && o.row2 >= row1 &&
           o.col1 <= col2 && o.col2 >= col1;
  }
  bool operator==(const Area&) const = default;
};

struct Empty {
  bool operator==(const Empty&) const = default;
};

class Value;
struct Matrix;
using MatrixPtr = std::shared_ptr<const Matrix>;
// A reference: one area or, for a union, several.
using RefList = std::vector<Area>;
using RefPtr = std::shared_ptr<const RefList>;
// Texts are immutable and shared: copying a value into an array, a cell or a lookup's answer
// copies a pointer, so what an evaluation holds grows with the texts it makes, not with copies.
using TextPtr = std::shared_ptr<const std::string>;

class Value {
 public:
  enum class Kind : std::uint8_t { Empty, Number, Bool, Error, Text, Array, Ref };

  Value() = default;
  Value(double n) : v_(n) {}
  Value(int n) : v_(static_cast<double>(n)) {}
  Value(bool b) : v_(b) {}
  Value(ErrorCode e) : v_(e) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(TextPtr s) : v_(std::move(s)) {}
  Value(MatrixPtr m) : v_(std::move(m)) {}
  Value(RefPtr r) : v_(std::move(r)) {}
  static Value ref(const Area& a) { return Value(std::make_shared<const RefList>(RefList{a})); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_empty() const { return v_.index() == 0; }
  bool is_number() const { return v_.index() == 1; }
  bool is_bool() const { return v_.index() == 2; }
  bool is_error() const { return v_.index() == 3; }
  bool is_text() const { return v_.index() == 4; }
  bool is_array() const { return v_.index() == 5; }
  bool is_ref() const { return v_.index() == 6; }

  double number() const { return std::get<1>(v_); }
  bool boolean() const { return std::get<2>(v_); }
  ErrorCode error() const { return std::get<3>(v_); }
  const std::string& text() const { return *std::get<4>(v_); }
  const TextPtr& text_ptr() const { return std::get<4>(v_); }
  const Matrix& array() const { return *std::get<5>(v_); }
  const MatrixPtr& array_ptr() const { return std::get<5>(v_); }
  const RefList& refs() const { return *std::get<6>(v_); }

  bool operator==(const Value& o) const;

 private:
  std::variant<Empty, double, bool, ErrorCode, TextPtr, MatrixPtr, RefPtr> v_;
};

struct Matrix {
  int rows = 0, cols = 0;
  std::vector<Value> cells;

  Matrix() = default;
  Matrix(int r, int c, Value fill = {}) : rows(r), cols(c), cells(std::size_t(r) * c, fill) {}
  const Value& at(int r, int c) const { return cells[std::size_t(r) * cols + c]; }
  Value& at(int r, int c) { return cells[std::size_t(r) * cols + c]; }
};

// The shortest text of a number as a cell shows it in General: up to 15 significant digits.
std::string number_text(double n);
// What a value shows as a text in a formula ("TRUE", "#N/A", numbers in General).
std::string display_text(const Value& v);

}  // namespace formula
