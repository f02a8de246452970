#pragma once
// A workbook package loaded into the formula engine for recalculation: the
// engine's workbook plus what the file said of every formula cell (its
// formula text, whether it parsed, the value cached in the file) and of the
// cells that array formulas fill.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "formula/workbook.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

// A value as the file caches it: nothing, a boolean, a number, a text or an error. A text is
// shared, as the engine's values share it, so a shared string shown by many cells is held once.
using FileValue = std::variant<std::monostate, bool, double, formula::TextPtr, formula::ErrorCode>;

// One formula of a sheet as written at its anchor: a plain formula, the
// master of a shared group or an array formula over its block.
struct ModelFormula {
  std::string text;
  int row = 0, col = 0;
  formula::FormulaMode mode = formula::FormulaMode::Single;
  formula::Area block;  // the array formula's cells
  int group = -1;       // the engine's shared group, for shared formulas
  bool shared = false;
  bool parse_failed = false;
  bool unknown_function = false;  // calls a function the engine does not provide
};

struct ModelFormulaCell {
  int row = 0, col = 0;  // 0-based
  std::uint32_t formula = 0;
  FileValue cached;
};

// A cell filled by an array formula anchored elsewhere, as the file cached it.
struct ModelSpillCell {
  int row = 0, col = 0;
  FileValue cached;
};

struct ModelSheet {
  std::vector<ModelFormula> formulas;
  std::vector<ModelFormulaCell> formula_cells;  // in file order
  std::vector<ModelSpillCell> spill_cells;      // in file order
};

// The most cell areas the formulas of one model may read, each formula cell counting its own
// and each member of a shared formula its group's: the engine keeps every one of them in its
// dependency index (some 90 bytes apiece), so a shared formula of many references over a few
// thousand cells would otherwise hold gigabytes.
inline constexpr std::uint64_t kMaxModelDependencyAreas = 4'000'000;

class RecalcModel {
 public:
  formula::Workbook workbook;
  std::vector<ModelSheet> sheets;
  std::uint64_t dependency_areas = 0;  // what the formulas installed read, in all

  // A formula cell of the engine, or a cell whose file formula did not parse.
  bool is_formula(int sheet, int row, int col) const;
  std::optional<std::string> formula_text(int sheet, int row, int col) const;
  // A cell filled by an array or spilling formula anchored elsewhere.
  bool is_spill_cell(int sheet, int row, int col) const;
  // The cell no longer holds the formula that did not parse (typed over or pinned).
  void forget_unparsed(int sheet, int row, int col);
  void remember_unparsed(int sheet, int row, int col, std::string text);
  // Installs the sheet's formula at its anchor and, unless only the anchor
  // is asked for, on every member cell; false (and nothing changed) when the
  // text does not parse.
  bool install_formula(int sheet, std::uint32_t index, bool members = true);

 private:
  static std::uint64_t key(int sheet, int row, int col) {
    return (std::uint64_t(sheet) << 40) | (std::uint64_t(row) << 14) | std::uint64_t(col);
  }
  std::unordered_map<std::uint64_t, std::string> unparsed_;
};

// Imports the package for the language "en"; a failure is the cause's text.
std::expected<RecalcModel, std::string> import_xlsx_model(Archive& archive);

// Quotes sheet names written without quotes ("Sales 2024!B2" -> "'Sales
// 2024'!B2"); the new text when anything changed.
std::optional<std::string> quote_sheet_references(std::string_view text,
                                                  const std::vector<std::string>& sheet_names);
// Repairs the formulas that did not parse by quoting their sheet names.
void repair_sheet_quoting(RecalcModel& model);
// Replaces every formula the engine cannot evaluate (it did not parse, calls
// a missing function or refers to another workbook) by the file's cached
// number, text or boolean.
void pin_unevaluable_formula_cells(RecalcModel& model);

// The error of a recalculation that a limit of its budget, or a cancel, stopped.
EngineError evaluation_stop_error(formula::EvaluationStop stop,
                                  const formula::EvaluationLimits& limits);

std::string blank_string_literals(std::string_view text);
bool references_external_workbook(std::string_view text);
bool is_name_char_before(std::string_view text, std::size_t position);

}  // namespace xlsx_engine
