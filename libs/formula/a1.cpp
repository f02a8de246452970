#include "formula/a1.hpp"

namespace formula::a1 {

std::optional<std::uint64_t> parse_column(std::string_view text, const Limits& limits) {
  const auto run = read_letters(text);
  if (run.length == 0 || run.length != text.size() || run.length > limits.letters || run.overflow ||
      run.value > limits.columns) {
    return std::nullopt;
  }
  return run.value;
}

std::optional<Cell> parse_cell(std::string_view text, const Limits& limits) {
  const auto letters = read_letters(text);
  if (letters.length == 0 || letters.length > limits.letters || letters.overflow ||
      letters.value > limits.columns) {
    return std::nullopt;
  }
  const auto digits = read_digits(text.substr(letters.length));
  if (digits.length == 0 || letters.length + digits.length != text.size() || digits.overflow ||
      digits.value == 0 || digits.value > limits.rows) {
    return std::nullopt;
  }
  return Cell{digits.value - 1, letters.value - 1};
}

void append_column_letters(std::string& out, std::uint64_t column) {
  char letters[16];
  std::size_t n = 0;
  // 1-based with no zero digit: each step takes one letter off the end.
  for (std::uint64_t c = column + 1; c > 0 && n < sizeof letters; c = (c - 1) / 26) {
    letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  }
  while (n > 0) out.push_back(letters[--n]);
}

std::string column_letters(std::uint64_t column) {
  std::string out;
  append_column_letters(out, column);
  return out;
}

std::string cell_name(std::uint64_t row, std::uint64_t column) {
  std::string out;
  append_column_letters(out, column);
  out += std::to_string(row + 1);
  return out;
}

}  // namespace formula::a1
