#pragma once
// BIFF8 formula tokens (parsed expressions) printed as A1 formula text, and
// the built-in function table shared with the xlsb reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx_engine {

struct BiffFunction {
  std::string_view name;
  int fixed_args;  // -1: only called with a variable argument count
};

// The built-in function of a BIFF function index, or none.
const BiffFunction* biff_function(std::uint16_t index);

// What a formula's names and 3-D references point at.
struct BiffFormulaContext {
  // Sheet prefix ("Sheet1!", "'My sheet'!", "Sheet1:Sheet3!", "[1]Data!") of
  // an EXTERNSHEET index; none for one that cannot be named.
  std::function<std::optional<std::string>(std::uint16_t)> sheet_prefix;
  // Defined name by 1-based NAME index.
  std::function<std::optional<std::string>(std::uint16_t)> name;
  // External or add-in name (ptgNameX) by EXTERNSHEET index and 1-based name index.
  std::function<std::optional<std::string>(std::uint16_t, std::uint16_t)> extern_name;
};

// A workbook's link table as its formulas index it: the supporting books, the
// extern-sheet entries naming a book and a sheet range in it, and the defined names.
struct BiffLinkTable {
  enum class BookKind { self, external, addin, other };
  struct Book {
    BookKind kind = BookKind::other;
    std::vector<std::string> names;  // external or add-in names, 1-based in the tokens
  };
  struct ExternSheet {
    std::uint32_t book = 0;
    std::int64_t first = 0, last = 0;  // sheet positions; outside the sheets: not printable
  };
  std::vector<Book> books;
  std::vector<ExternSheet> extern_sheets;
  std::vector<std::string> sheet_names;    // every sheet in workbook order, charts included
  std::vector<std::string> defined_names;  // by 1-based index; an empty one is not printable

  // Reads this table, which must outlive the context.
  BiffFormulaContext context() const;
};

// A formula's tokens decompiled once: its text with the cell references still to be placed
// for the cell that shows it, so each cell of a shared formula costs only its own text.
struct BiffFormulaTemplate {
  struct Piece {
    enum class Kind : std::uint8_t { text, cell, area } kind = Kind::text;
    std::string text;
    // A location or an area as the tokens hold them: rows, then the column words with
    // the relative flags on top.
    std::uint32_t row1 = 0, row2 = 0;
    std::uint16_t col1 = 0, col2 = 0;
    bool offsets = false;  // relative parts are offsets from the cell
  };
  std::vector<Piece> pieces;
  bool biff12 = false;

  // The text in the cell at (row, col), or none when a reference lands off the sheet.
  std::optional<std::string> at(std::uint32_t row, std::uint32_t col) const;
};

// The formula text without "=", or none when a token cannot be printed.
// `tokens` is the parsed expression, `extra` the data after it (array
// constants); (row, col) is the cell, for the relative forms of shared
// formulas.
std::optional<std::string> decompile_biff8_formula(std::string_view tokens, std::string_view extra,
                                                   std::uint32_t row, std::uint32_t col,
                                                   const BiffFormulaContext& context);

// UTF-16 code units as UTF-8, an unpaired surrogate as U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// "#NULL!", "#DIV/0!", ... of a BIFF error code; "#DATA!" for the others.
std::string_view biff_error_text(std::uint8_t code);

std::optional<BiffFormulaTemplate> compile_biff8_formula(std::string_view tokens,
                                                         std::string_view extra,
                                                         const BiffFormulaContext& context);

// The same for BIFF12 (xlsb) tokens: 32-bit rows, 16-bit string counts,
// 32-bit name indexes and array constants of their own layout. In a shared
// formula (`shared`) the relative parts of 3-D references are offsets too.
std::optional<std::string> decompile_biff12_formula(std::string_view tokens, std::string_view extra,
                                                    std::uint32_t row, std::uint32_t col,
                                                    const BiffFormulaContext& context,
                                                    bool shared = false);
std::optional<BiffFormulaTemplate> compile_biff12_formula(std::string_view tokens,
                                                          std::string_view extra,
                                                          const BiffFormulaContext& context,
                                                          bool shared = false);

// A sheet name as a formula spells it, quoted when needed.
std::string quote_sheet_name(std::string_view name);

}  // namespace xlsx_engine
