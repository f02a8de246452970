#pragma once
// What the conversion reads from a source workbook, whatever its format:
// the sheet names, then per sheet its cell values and formula texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/xml/cell_events.hpp"

namespace xlsx_engine {

// Date-time as a 1900-system spreadsheet serial.
struct DateTimeSerial {
  double serial = 0;
  friend bool operator==(const DateTimeSerial&, const DateTimeSerial&) = default;
};
struct IsoDateTimeText {
  std::string text;
  friend bool operator==(const IsoDateTimeText&, const IsoDateTimeText&) = default;
};
struct IsoDurationText {
  std::string text;
  friend bool operator==(const IsoDurationText&, const IsoDurationText&) = default;
};
// "#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!" or "#DATA!".
struct CellErrorText {
  std::string text;
  friend bool operator==(const CellErrorText&, const CellErrorText&) = default;
};

// Text that many cells show (a shared string, a repeated cell), held once.
struct SharedText {
  std::shared_ptr<const std::string> text;
  friend bool operator==(const SharedText& a, const SharedText& b) { return *a.text == *b.text; }
};

using LegacyValue = std::variant<std::monostate, double, std::string, bool, DateTimeSerial,
                                 IsoDateTimeText, IsoDurationText, CellErrorText, SharedText>;

struct LegacyCell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  LegacyValue value;
};

struct LegacyFormula {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string text;  // as the source spells it: A1 text, or "of:..." for OpenDocument
};

// A shared formula as its source holds it: the anchor's text once, and the cells it is moved
// to, each of them written as a member of the group.
struct LegacySharedFormula {
  std::string text;  // the anchor's, as the source spells it
  std::uint32_t row = 0, column = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (row, column), in any order
};

struct MergedRegion {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

// One sheet as read; cells and formulas in any order, one entry per position.
struct LegacySheet {
  std::vector<LegacyCell> cells;
  std::vector<LegacyFormula> formulas;
  std::vector<LegacySharedFormula> shared_formulas;  // their cells are not among `formulas`
  bool formulas_readable = true;  // false: the sheet's formulas could not be read
  std::vector<MergedRegion> merged;
};

// What an xls source adds beyond values and formulas, with style indexes
// already in the package's numbering.
struct SheetExtras {
  std::string cols;  // a whole <cols> element, or empty
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> cell_styles;
  std::map<std::uint32_t, std::uint32_t> row_styles;
  std::map<std::uint32_t, std::pair<std::uint16_t, bool>> row_heights;  // twips, custom flag
  std::optional<SheetDrawing> drawing;
};

struct BookExtras {
  std::vector<SheetExtras> sheets;  // by position in sheet_names()
  std::string styles_xml;           // empty: the default styles part
};

class LegacyBook {
 public:
  virtual ~LegacyBook() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // A failure is the reader's text; the driver names the sheet.
  virtual std::expected<LegacySheet, std::string> read_sheet(std::size_t index) = 0;
  virtual const BookExtras* extras() const { return nullptr; }
};

// What one conversion may hold, whatever the source: cells (values and formulas), and text
// counted as the package writes it, so a text written once however many cells show it (a
// shared string, a shared formula) counts once. Set so that a file of a few kilobytes, however
// much it repeats, converts within a few hundred megabytes and a few seconds.
struct ConversionLimits {
  std::uint64_t cells = 2'000'000;
  std::uint64_t cell_text = kCellTextLimit;
  std::uint64_t sheet_text = 64ull << 20;
  std::uint64_t book_text = 96ull << 20;
};

class ConversionBudget {
 public:
  explicit ConversionBudget(const ConversionLimits& limits = {}) : limits_(limits) {}
  // Spends `copies` cells of `bytes` text each, counting the text against one sheet's
  // `sheet_text` too; past a limit it spends nothing and gives the sheet's failure text.
  // The cells also show `shared`, whose bytes count once for the whole workbook.
  std::optional<std::string_view> spend(std::uint64_t& sheet_text, std::uint64_t bytes,
                                        std::uint64_t copies = 1,
                                        const std::string* shared = nullptr);
  const ConversionLimits& limits() const { return limits_; }

 private:
  ConversionLimits limits_;
  std::uint64_t cells_ = 0;
  std::uint64_t text_ = 0;
  std::unordered_set<const std::string*> counted_;
};

using LegacyOpenResult = std::expected<std::unique_ptr<LegacyBook>, std::string>;

// Each refuses a file that is not its format with a text saying why.
LegacyOpenResult open_xlsx_book(const std::filesystem::path& path);
LegacyOpenResult open_ods_book(const std::filesystem::path& path);
LegacyOpenResult open_xls_book(const std::filesystem::path& path);
LegacyOpenResult open_xlsb_book(const std::filesystem::path& path);

// 1904-system serials of date-time values move by this many days to keep
// their calendar dates in the 1900 system.
inline constexpr double kDate1904Offset = 1462;

}  // namespace xlsx_engine
