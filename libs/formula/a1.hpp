#pragma once
// The A1 notation of cells, read and written once for both engines: column
// letters ("A" = column 0, "XFD" = 16383) and row numbers ("1" = row 0).
// Readers that truly differ in how far a sheet reaches say so in their limits;
// the runs below are the one place letters and digits are turned into numbers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace formula::a1 {

inline constexpr std::uint64_t kSheetColumns = 16384;
inline constexpr std::uint64_t kSheetRows = 1048576;

// A run of column letters or row digits at the start of a text: how many
// characters it takes and the number they spell (letters 1-based: "A" = 1).
// `overflow` says the number passed 64 bits; the length is still the run's.
struct Run {
  std::size_t length = 0;
  std::uint64_t value = 0;
  bool overflow = false;
};

enum class Letters { any_case, upper_only };

namespace detail {

// `digit_of` gives what a character adds in the base, or -1 where the run ends.
// The first `kSafe` characters cannot pass 64 bits, so only a longer run is
// checked for overflow: references are read for every cell of a sheet.
template <std::uint64_t kBase, std::size_t kSafe, class DigitOf>
Run read_run(std::string_view text, DigitOf digit_of) {
  Run run;
  std::size_t i = 0;
  for (const std::size_t safe = std::min(text.size(), kSafe); i < safe; ++i) {
    const int digit = digit_of(text[i]);
    if (digit < 0) break;
    run.value = run.value * kBase + static_cast<std::uint64_t>(digit);
  }
  if (i == kSafe) {
    for (; i < text.size(); ++i) {
      const int digit = digit_of(text[i]);
      if (digit < 0) break;
      if (!run.overflow &&
          (__builtin_mul_overflow(run.value, kBase, &run.value) ||
           __builtin_add_overflow(run.value, static_cast<std::uint64_t>(digit), &run.value))) {
        run.overflow = true;
      }
    }
  }
  run.length = i;
  return run;
}

}  // namespace detail

// Letters spell a number with no zero digit: "A" = 1, "Z" = 26, "AA" = 27.
inline Run read_letters(std::string_view text, Letters letters = Letters::any_case) {
  return detail::read_run<26, 13>(text, [letters](char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 1;
    if (letters == Letters::any_case && c >= 'a' && c <= 'z') return c - 'a' + 1;
    return -1;
  });
}

inline Run read_digits(std::string_view text) {
  return detail::read_run<10, 19>(text, [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; });
}

// How far a reader lets a reference reach: letters in a column name, and the
// highest 1-based column and row.
struct Limits {
  std::size_t letters = 3;
  std::uint64_t columns = kSheetColumns;
  std::uint64_t rows = kSheetRows;
};

// The 1-based column of a text that is letters only, within the limits.
std::optional<std::uint64_t> parse_column(std::string_view text, const Limits& limits = {});

struct Cell {
  std::uint64_t row = 0;  // 0-based
  std::uint64_t column = 0;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// Letters then digits and nothing else (no "$", no sign), within the limits.
std::optional<Cell> parse_cell(std::string_view text, const Limits& limits = {});

// The letters of a 0-based column.
void append_column_letters(std::string& out, std::uint64_t column);
std::string column_letters(std::uint64_t column);
// "B3" for row 2, column 1 (both 0-based).
std::string cell_name(std::uint64_t row, std::uint64_t column);

}  // namespace formula::a1
