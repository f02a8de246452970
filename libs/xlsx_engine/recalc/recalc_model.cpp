#include "xlsx_engine/recalc/recalc_model.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unordered_map>

#include "formula/text_rules.hpp"
#include "formula/workbook_state.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/entry_stream.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/parts/workbook_part.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/sheet/defined_names.hpp"
#include "xlsx_engine/sheet/tables.hpp"
#include "xlsx_engine/threads/work_pool.hpp"
#include "xlsx_engine/xml/cell_events.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

using formula::ErrorCode;
using formula::FormulaMode;

bool RecalcModel::is_formula(int sheet, int row, int col) const {
  return workbook.has_formula(sheet, row, col) || unparsed_.contains(key(sheet, row, col));
}

std::optional<std::string> RecalcModel::formula_text(int sheet, int row, int col) const {
  if (auto text = workbook.formula_text(sheet, row, col)) return text;
  if (auto it = unparsed_.find(key(sheet, row, col)); it != unparsed_.end()) return it->second;
  return std::nullopt;
}

bool RecalcModel::is_spill_cell(int sheet, int row, int col) const {
  auto& state = const_cast<formula::Workbook&>(workbook).state();
  const auto* cell = state.find_cell(sheet, row, col);
  return cell && cell->formula == 0 && cell->spill_from != 0;
}

void RecalcModel::forget_unparsed(int sheet, int row, int col) {
  if (!unparsed_.empty()) unparsed_.erase(key(sheet, row, col));
}

void RecalcModel::remember_unparsed(int sheet, int row, int col, std::string text) {
  unparsed_[key(sheet, row, col)] = std::move(text);
}

bool RecalcModel::install_formula(int sheet, std::uint32_t index, bool members) {
  auto& f = sheets[sheet].formulas[index];
  auto& state = workbook.state();
  auto unknown_at = [&](int row, int col) {
    const auto* cell = state.find_cell(sheet, row, col);
    return cell && cell->formula && state.formulas[cell->formula - 1].formula->unknown_function;
  };
  if (f.mode == FormulaMode::Array) {
    if (!workbook.set_array_formula(sheet, f.block, f.text)) return false;
  } else if (f.shared) {
    auto group = workbook.add_shared_formula(sheet, f.row, f.col, f.text, f.mode);
    if (!group) return false;
    f.group = *group;
  } else if (!workbook.set_formula(sheet, f.row, f.col, f.text, f.mode)) {
    return false;
  }
  f.parse_failed = false;
  f.unknown_function = unknown_at(f.row, f.col);
  forget_unparsed(sheet, f.row, f.col);
  if (f.shared && members) {
    for (const auto& cell : sheets[sheet].formula_cells) {
      if (cell.formula != index || (cell.row == f.row && cell.col == f.col)) continue;
      workbook.set_shared_formula(f.group, sheet, cell.row, cell.col);
      forget_unparsed(sheet, cell.row, cell.col);
    }
  }
  return true;
}

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::pair<int, int>> parse_cell(std::string_view ref) {
  auto at = parse_cell_ref(ref);
  if (!at || at->row >= std::uint64_t(formula::kMaxRows) ||
      at->column >= std::uint64_t(formula::kMaxColumns))
    return std::nullopt;
  return std::pair{int(at->row), int(at->column)};
}

std::optional<formula::Area> parse_block(std::string_view ref, int sheet) {
  auto range = parse_range_ref(ref);
  if (!range || range->end_row >= std::uint64_t(formula::kMaxRows) ||
      range->end_column >= std::uint64_t(formula::kMaxColumns))
    return std::nullopt;
  return formula::Area{sheet,
                       sheet,
                       int(range->start_row),
                       int(range->start_column),
                       int(range->end_row),
                       int(range->end_column)};
}

formula::Value to_value(const FileValue& v) {
  switch (v.index()) {
    case 1:
      return formula::Value(std::get<bool>(v));
    case 2:
      return formula::Value(std::get<double>(v));
    case 3:
      return formula::Value(std::get<formula::TextPtr>(v));
    case 4:
      return formula::Value(std::get<ErrorCode>(v));
    default:
      return formula::Value();
  }
}

// Calls f(local name, raw value) for each attribute of the tag; the values
// used here (references, types, numbers) never hold escapes.
template <class F>
EngineResult<void> for_each_attribute(const XmlTag& tag, F&& f) {
  auto attrs = tag.attributes();
  while (true) {
    auto a = attrs.next();
    if (!a) return std::unexpected(xml_error_to_engine_error(a.error()));
    if (!*a) return {};
    f(xml_local_name((*a)->name), (*a)->raw_value);
  }
}

// A cell's inline text is read as its value.
struct PendingCell : CellTexts {
  PendingCell() : CellTexts(true) {}
  int row = 0, col = 0;
  std::string_view type;
  std::uint32_t style = 0;
  bool dynamic = false;
  std::string formula_type;
  std::optional<std::uint32_t> shared_index;
  std::string ref;
};

// A cell format as the engine keeps it: the number format and what CELL reports of the rest.
struct EngineCellFormat {
  std::string code;  // "" for General
  formula::CellLook look;
  bool plain() const { return code.empty() && look == formula::CellLook{}; }
};

class SheetImporter {
 public:
  SheetImporter(RecalcModel& model, int sheet, const std::vector<formula::TextPtr>& strings,
                const std::vector<EngineCellFormat>& formats)
      : model_(model), sheet_(sheet), strings_(strings), formats_(formats) {}

  EngineResult<void> run(XmlReader& reader);

  // The recalculation's sink of the sheet's cell events: values, formulas with their kind,
  // array blocks and dynamic-array marks, and each cell's format.
  bool stopped() const { return false; }
  EngineResult<void> row(const XmlTag& tag);
  EngineResult<void> cell(const XmlTag& tag, bool empty);
  EngineResult<void> cell_end() {
    finish(cell_);
    return {};
  }
  EngineResult<void> part(CellPart part, const XmlTag& tag, bool empty);
  CellTexts& kept() { return cell_; }

 private:
  FileValue cached_value(PendingCell& cell) {
    const auto t = cell.type;
    if (t == "inlineStr") {
      if (cell.has_inline) {
        decode_cell_text(cell.value);
        return std::make_shared<const std::string>(std::move(cell.value));
      }
      return std::monostate{};
    }
    if (!cell.has_value) return std::monostate{};
    if (t == "s") {
      auto idx = parse_u32(trim_xml_text(cell.value, false));
      if (idx && *idx < strings_.size()) return strings_[*idx];
      return std::monostate{};
    }
    if (t == "str" || t == "d") {
      decode_cell_text(cell.value);
      return std::make_shared<const std::string>(std::move(cell.value));
    }
    const auto text = trim_xml_text(cell.value, false);
    if (t == "b") return text == "1" || text == "true";
    if (t == "e") {
      if (auto e = formula::error_from_text(text)) return *e;
      return std::monostate{};
    }
    double number = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return number;
    return std::monostate{};
  }

  bool in_block(int row, int col) const {
    for (const auto& b : blocks_)
      if (row >= b.row1 && row <= b.row2 && col >= b.col1 && col <= b.col2) return true;
    return false;
  }

  void finish(PendingCell& cell) {
    auto& sheet = model_.sheets[sheet_];
    auto& wb = model_.workbook;
    if (cell.style < formats_.size() && !formats_[cell.style].plain()) {
      const auto& f = formats_[cell.style];
      wb.set_cell_format(sheet_, cell.row, cell.col, f.code, f.look);
    }
    std::optional<std::uint32_t> index;
    if (cell.has_formula) {
      if (cell.formula_type == "shared" && cell.shared_index) {
        if (auto it = shared_.find(*cell.shared_index); it != shared_.end()) {
          index = it->second;
        } else if (!cell.formula.empty()) {
          index = add_formula(cell, FormulaMode::Single, true);
          shared_.emplace(*cell.shared_index, *index);
        }
      } else if (cell.formula_type == "array" && !cell.formula.empty()) {
        auto block = parse_block(cell.ref.empty() ? std::string_view("A1") : cell.ref, sheet_);
        if (cell.ref.empty() || !block || block->row1 != cell.row || block->col1 != cell.col)
          block = formula::Area{sheet_, sheet_, cell.row, cell.col, cell.row, cell.col};
        index = add_formula(cell, cell.dynamic ? FormulaMode::Dynamic : FormulaMode::Array, false,
                            *block);
        blocks_.push_back(*block);
      } else if (!cell.formula.empty() && cell.formula_type != "dataTable") {
        index = add_formula(cell, FormulaMode::Single, false);
      }
    }
    auto cached = cached_value(cell);
    if (index) {
      auto& f = sheet.formulas[*index];
      sheet.formula_cells.push_back({cell.row, cell.col, *index, std::move(cached)});
      // Array formulas go in at once; the others are parsed together when the sheet ends.
      if (f.mode != FormulaMode::Single && f.row == cell.row && f.col == cell.col &&
          !model_.install_formula(sheet_, *index, false)) {
        f.parse_failed = true;
        unparsed_value(cell.row, cell.col, f.text);
      }
      return;
    }
    if (!blocks_.empty() && in_block(cell.row, cell.col)) {
      sheet.spill_cells.push_back({cell.row, cell.col, std::move(cached)});
      return;
    }
    if (cached.index() != 0) wb.set_value(sheet_, cell.row, cell.col, to_value(cached));
  }

  // A formula the engine cannot read shows an error until it is pinned or typed over.
  void unparsed_value(int row, int col, std::string text) {
    model_.remember_unparsed(sheet_, row, col, std::move(text));
    model_.workbook.set_value(sheet_, row, col, formula::Value(ErrorCode::Name));
  }

  std::uint32_t add_formula(PendingCell& cell, FormulaMode mode, bool shared,
                            formula::Area block = {}) {
    auto& list = model_.sheets[sheet_].formulas;
    ModelFormula f;
    f.text = normalize_formula_text(cell.formula);
    f.row = cell.row;
    f.col = cell.col;
    f.mode = mode;
    f.block = block;
    f.shared = shared;
    list.push_back(std::move(f));
    return std::uint32_t(list.size() - 1);
  }

  EngineResult<void> settle();
  // The areas the formula installed at the cell reads, as written (a defined name counts as
  // none); 0 where there is none. The engine works them out only when it recalculates.
  std::uint64_t areas_at(int row, int col) {
    auto& state = model_.workbook.state();
    const auto* cell = state.find_cell(sheet_, row, col);
    if (!cell || !cell->formula) return 0;
    const auto& f = state.formulas[cell->formula - 1].formula;
    return f ? f->refs.size() + f->tables.size() : 0;
  }

  RecalcModel& model_;
  int sheet_;
  const std::vector<formula::TextPtr>& strings_;
  const std::vector<EngineCellFormat>& formats_;
  std::unordered_map<std::uint32_t, std::uint32_t> shared_;
  std::vector<formula::Area> blocks_;
  int row_ = -1;
  int next_col_ = 0;
  PendingCell cell_;
  std::string type_text_;  // the text cell_.type views
};

// Parses the sheet's plain and shared formulas, on several threads when
// there are many, then installs them and their shared members in file order. A group's
// members are counted at what its formula reads before any is installed, so a group the
// model cannot hold is refused before it takes the memory.
EngineResult<void> SheetImporter::settle() {
  auto& sheet = model_.sheets[sheet_];
  auto& wb = model_.workbook;
  std::vector<std::uint32_t> pending;
  for (std::uint32_t i = 0; i < sheet.formulas.size(); ++i)
    if (sheet.formulas[i].mode == FormulaMode::Single) pending.push_back(i);
  std::vector<std::shared_ptr<const formula::Formula>> parsed(pending.size());
  const auto* names = &wb.sheet_names();
  auto parse_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const auto& f = sheet.formulas[pending[k]];
      auto result =
          formula::parse_formula(f.text, formula::ParseContext{names, sheet_, f.row, f.col});
      if (result) parsed[k] = std::make_shared<const formula::Formula>(std::move(*result));
    }
  };
  constexpr std::size_t kPerThread = 8192;
  auto& pool = engine_pool();
  const std::size_t workers = std::max<std::size_t>(
      1,
      std::min<std::size_t>(pool.fan_out_width(), (pending.size() + kPerThread - 1) / kPerThread));
  const std::size_t n = pending.size();
  const std::size_t step = (n + workers - 1) / workers;
  // Each range is taken by whoever comes first: the caller parses what no
  // helper thread could be had for.
  std::atomic<std::size_t> next{0};
  pool.together(workers - 1, [&] {
    for (std::size_t w; (w = next.fetch_add(1)) < workers;) {
      parse_range(std::min(n, w * step), std::min(n, (w + 1) * step));
    }
  });

  for (std::size_t k = 0; k < pending.size(); ++k) {
    auto& f = sheet.formulas[pending[k]];
    if (!parsed[k]) {
      f.parse_failed = true;
      continue;
    }
    f.unknown_function = parsed[k]->unknown_function;
    if (f.shared) {
      f.group = wb.add_parsed_shared_formula(sheet_, f.row, f.col, std::move(parsed[k]));
    } else {
      wb.set_parsed_formula(sheet_, f.row, f.col, std::move(parsed[k]));
    }
  }
  std::vector<std::uint64_t> areas(sheet.formulas.size());
  for (std::size_t i = 0; i < sheet.formulas.size(); ++i) {
    areas[i] = areas_at(sheet.formulas[i].row, sheet.formulas[i].col);
  }
  std::uint64_t held = model_.dependency_areas;
  for (const auto& cell : sheet.formula_cells) {
    const auto& f = sheet.formulas[cell.formula];
    if (f.parse_failed) continue;
    held += areas[cell.formula];
    if (held > kMaxModelDependencyAreas) {
      return std::unexpected(EngineError::workbook(fmt::format(
          "the formulas read more than {} cell areas in all (a shared formula counted at each "
          "of its cells), more than one recalculation holds",
          kMaxModelDependencyAreas)));
    }
  }
  model_.dependency_areas = held;
  for (const auto& cell : sheet.formula_cells) {
    const auto& f = sheet.formulas[cell.formula];
    if (f.mode != FormulaMode::Single) continue;
    const bool anchor = f.row == cell.row && f.col == cell.col;
    if (f.parse_failed) {
      if (anchor) {
        unparsed_value(cell.row, cell.col, f.text);
      } else {
        auto moved = translate_formula(f.text, cell.row - f.row, cell.col - f.col);
        unparsed_value(cell.row, cell.col, moved.value_or(f.text));
      }
    } else if (!anchor) {
      wb.set_shared_formula(f.group, sheet_, cell.row, cell.col);
    }
  }
  return {};
}

EngineResult<void> SheetImporter::run(XmlReader& reader) {
  if (auto read = read_cell_events(reader, *this); !read) return read;
  return settle();
}

EngineResult<void> SheetImporter::row(const XmlTag& tag) {
  auto r = read_start_tag_attr(tag, "r");
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = *r ? parse_u32(**r) : std::nullopt;
  row_ = (n && *n >= 1 && *n <= std::uint32_t(formula::kMaxRows)) ? int(*n - 1) : row_ + 1;
  next_col_ = 0;
  return {};
}

EngineResult<void> SheetImporter::cell(const XmlTag& tag, bool empty) {
  cell_ = PendingCell{};
  type_text_ = "n";
  std::pair<int, int> at{row_ < 0 ? 0 : row_, next_col_};
  auto read = for_each_attribute(tag, [&](std::string_view an, std::string_view value) {
    if (an == "r") {
      if (auto p = parse_cell(value)) at = *p;
    } else if (an == "t") {
      type_text_ = std::string(value);
    } else if (an == "s") {
      cell_.style = parse_u32(value).value_or(0);
    } else if (an == "cm") {
      cell_.dynamic = true;
    }
  });
  if (!read) return read;
  cell_.row = at.first;
  cell_.col = at.second;
  cell_.type = type_text_;
  row_ = cell_.row;
  next_col_ = cell_.col + 1;
  if (next_col_ >= formula::kMaxColumns) next_col_ = formula::kMaxColumns - 1;
  if (empty) finish(cell_);
  return {};
}

EngineResult<void> SheetImporter::part(CellPart part, const XmlTag& tag, bool) {
  if (part == CellPart::Formula) {
    cell_.formula_type = "normal";
    auto read = for_each_attribute(tag, [&](std::string_view an, std::string_view value) {
      if (an == "t") {
        cell_.formula_type = std::string(value);
      } else if (an == "si") {
        cell_.shared_index = parse_u32(value);
      } else if (an == "ref") {
        cell_.ref = std::string(value);
      }
    });
    if (!read) return read;
  }
  return {};
}

bool is_general(std::string_view code) {
  if (code.size() != 7) return false;
  return formula::equal_ignore_case(code, "General");
}

const CustomTableStyleMap& no_custom_styles() {
  static const CustomTableStyleMap empty;
  return empty;
}

EngineResult<void> import_parts(Archive& archive, RecalcModel& model) {
  auto workbook = read_workbook_xml(archive);
  if (!workbook) return std::unexpected(std::move(workbook.error()));
  auto rels = read_workbook_rels(archive);
  if (!rels) return std::unexpected(std::move(rels.error()));
  auto& wb = model.workbook;
  wb.set_date1904(workbook->date1904);

  std::vector<std::string> parts;
  for (const auto& sheet : workbook->sheets) {
    wb.add_sheet(sheet.name);
    model.sheets.emplace_back();
    std::string part;
    if (auto it = rels->find(sheet.relationship_id); it != rels->end()) {
      auto resolved = resolve_workbook_target(it->second);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      part = std::move(*resolved);
    }
    parts.push_back(std::move(part));
  }

  auto table = read_shared_strings(archive, ThemePalette{});
  if (!table) return std::unexpected(std::move(table.error()));
  // Each shared string becomes one text that every cell showing it shares.
  std::vector<formula::TextPtr> strings;
  strings.reserve(table->size());
  for (auto& item : *table)
    strings.push_back(std::make_shared<const std::string>(std::move(item.text)));
  table = SharedStringTable{};
  StylesOptions options;
  options.locale = "en";
  auto styles = read_styles(archive, ThemePalette{}, options);
  if (!styles) return std::unexpected(std::move(styles.error()));
  std::vector<EngineCellFormat> formats;
  formats.reserve(styles->styles.size());
  for (const auto& style : styles->styles) {
    const auto& code = style.number_format;
    EngineCellFormat f;
    if (code && !is_general(*code)) f.code = *code;
    f.look.locked = style.locked.value_or(true);
    const std::string align = style.horizontal_alignment.value_or("");
    f.look.prefix = align == "right"                                   ? '"'
                    : align == "center" || align == "centerContinuous" ? '^'
                    : align == "fill"                                  ? '\\'
                                                                       : '\'';
    formats.push_back(std::move(f));
  }

  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    auto entry = open_entry_by_name(archive, parts[i]);
    if (!entry) return std::unexpected(EngineError::workbook(entry.error().message));
    XmlReader reader(entry_source(*entry));
    SheetImporter importer(model, int(i), strings, formats);
    if (auto done = importer.run(reader); !done) return done;
  }

  // Names and tables after the cells: a name or a table refers to sheets that all exist now.
  if (auto text = read_optional_metadata_part(archive, "xl/workbook.xml"); text && *text) {
    if (auto names = parse_defined_names(**text)) {
      for (const auto& name : names->names) {
        std::optional<int> scope;
        if (name.sheet_index) scope = int(*name.sheet_index);
        std::string_view body = name.formula;
        if (body.starts_with('=')) body.remove_prefix(1);
        (void)wb.define_name(name.name, body, scope);
      }
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    auto tables = read_tables(archive, parts[i], {}, no_custom_styles);
    if (!tables) continue;  // a table the engine cannot read leaves its references unresolved
    for (const auto& t : *tables) {
      if (!t.name || t.range.end_row >= std::uint64_t(formula::kMaxRows) ||
          t.range.end_column >= std::uint64_t(formula::kMaxColumns))
        continue;
      formula::TableDefinition def;
      def.name = *t.name;
      def.sheet = int(i);
      def.area = formula::Area{int(i),
                               int(i),
                               int(t.range.start_row),
                               int(t.range.start_column),
                               int(t.range.end_row),
                               int(t.range.end_column)};
      def.header_rows = int(t.header_row_count);
      def.totals_rows = int(t.totals_row_count);
      def.columns = t.columns;
      (void)wb.add_table(std::move(def));
    }
  }
  return {};
}

// The code point that ends at `position`, or none for a broken sequence.
std::optional<char32_t> code_point_before(std::string_view text, std::size_t position) {
  std::size_t start = position - 1;
  int back = 0;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && back < 3) {
    --start;
    ++back;
  }
  const auto lead = static_cast<unsigned char>(text[start]);
  const std::size_t len = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
  if (len == 0 || start + len != position) return std::nullopt;
  if (len == 1) return lead;
  char32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (text[start + i] & 0x3F);
  return cp;
}

// Whether a non-empty sheet name followed by "!" starts at `p`; the longest one's length.
std::size_t sheet_prefix_at(std::string_view text, std::size_t p,
                            const std::vector<std::string>& names) {
  std::size_t best = 0;
  for (const auto& name : names) {
    if (name.empty() || name.size() <= best) continue;
    if (text.size() - p < name.size() + 1) continue;
    if (text.compare(p, name.size(), name) == 0 && text[p + name.size()] == '!') best = name.size();
  }
  return best;
}

}  // namespace

std::expected<RecalcModel, std::string> import_xlsx_model(Archive& archive) {
  RecalcModel model;
  if (auto done = import_parts(archive, model); !done) return std::unexpected(done.error().message);
  return model;
}

EngineError evaluation_stop_error(formula::EvaluationStop stop,
                                  const formula::EvaluationLimits& limits) {
  switch (stop) {
    case formula::EvaluationStop::Cancelled:
      return EngineError::cancelled();
    case formula::EvaluationStop::ArrayBytes:
      return EngineError::workbook(fmt::format(
          "The recalculation stopped: a formula builds arrays of more than {} bytes, the array "
          "byte budget of one formula.",
          limits.formula_array_bytes));
    case formula::EvaluationStop::ResultBytes:
      return EngineError::workbook(fmt::format(
          "The recalculation stopped: its results hold more than {} bytes, the result byte "
          "budget of one recalculation.",
          limits.result_bytes));
    default:
      return EngineError::workbook(fmt::format(
          "The recalculation stopped: its formulas need more than {} steps (array elements "
          "and iterations), the work budget of one recalculation.",
          limits.work));
  }
}

bool is_name_char_before(std::string_view text, std::size_t position) {
  if (position == 0 || position > text.size()) return false;
  const char c = text[position - 1];
  if (c == '.' || c == '_' || c == '!' || c == '\'' || c == ']') return true;
  auto cp = code_point_before(text, position);
  return cp && u_isalnum(UChar32(*cp));
}

std::string blank_string_literals(std::string_view text) {
  std::string out(text);
  bool inside = false;
  for (auto& c : out) {
    if (c == '"') {
      inside = !inside;
    } else if (inside) {
      c = ' ';
    }
  }
  return out;
}

bool references_external_workbook(std::string_view raw) {
  const auto text = blank_string_literals(raw);
  auto is_run_char = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i + 1 || j >= text.size() || text[j] != ']') continue;
    std::size_t k = j + 1;
    if (i > 0 && text[i - 1] == '\'') {
      const auto quote = text.find('\'', k);
      if (quote != std::string::npos && quote + 1 < text.size() && text[quote + 1] == '!')
        return true;
      continue;
    }
    if (k < text.size() && text[k] == '\'') ++k;
    const std::size_t run_start = k;
    while (k < text.size() && is_run_char(text[k])) ++k;
    if (k > run_start && k < text.size() && text[k] == '\'') ++k;
    if (k < text.size() && text[k] == '!') return true;
  }
  return false;
}

std::optional<std::string> quote_sheet_references(std::string_view text,
                                                  const std::vector<std::string>& sheet_names) {
  std::string out;
  out.reserve(text.size() + 8);
  bool single = false, dbl = false, changed = false;
  std::size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (single || dbl) {
      out.push_back(c);
      if (single && c == '\'') single = false;
      if (dbl && c == '"') dbl = false;
      ++p;
      continue;
    }
    if (c == '\'') {
      single = true;
      out.push_back(c);
      ++p;
      continue;
    }
    if (c == '"') {
      dbl = true;
      out.push_back(c);
      ++p;
      continue;
    }
    const auto len = sheet_prefix_at(text, p, sheet_names);
    if (len > 0 && !is_name_char_before(text, p)) {
      out.push_back('\'');
      for (char ch : text.substr(p, len)) {
        out.push_back(ch);
        if (ch == '\'') out.push_back('\'');
      }
      out += "'!";
      p += len + 1;
      changed = true;
      continue;
    }
    out.push_back(c);
    ++p;
  }
  if (!changed) return std::nullopt;
  return out;
}

void repair_sheet_quoting(RecalcModel& model) {
  const auto& names = model.workbook.sheet_names();
  for (int s = 0; s < int(model.sheets.size()); ++s) {
    auto& formulas = model.sheets[s].formulas;
    for (std::uint32_t i = 0; i < formulas.size(); ++i) {
      if (!formulas[i].parse_failed) continue;
      auto quoted = quote_sheet_references(formulas[i].text, names);
      if (!quoted) continue;
      auto old = std::exchange(formulas[i].text, std::move(*quoted));
      if (!model.install_formula(s, i)) {
        formulas[i].text = std::move(old);
        formulas[i].parse_failed = true;
      }
    }
  }
}

void pin_unevaluable_formula_cells(RecalcModel& model) {
  const auto& names = model.workbook.sheet_names();
  struct Pin {
    int sheet, row, col;
    const FileValue* value;
  };
  std::vector<Pin> pins;
  for (int s = 0; s < int(model.sheets.size()); ++s) {
    auto& sheet = model.sheets[s];
    // Per formula: 0 not yet decided, 1 pinned, 2 left to the engine.
    std::vector<std::uint8_t> verdict(sheet.formulas.size(), 0);
    for (const auto& cell : sheet.formula_cells) {
      const auto kind = cell.cached.index();
      if (kind == 0 || kind == 4) continue;
      if (cell.formula >= sheet.formulas.size()) continue;
      auto& v = verdict[cell.formula];
      if (v == 0) {
        const auto& f = sheet.formulas[cell.formula];
        bool pin = f.parse_failed || f.unknown_function || references_external_workbook(f.text);
        if (pin) {
          const auto blanked = blank_string_literals(f.text);
          for (std::size_t p = 0; p < blanked.size() && pin; ++p) {
            if (sheet_prefix_at(blanked, p, names) > 0 && !is_name_char_before(blanked, p))
              pin = false;
          }
        }
        v = pin ? 1 : 2;
      }
      if (v == 1) pins.push_back({s, cell.row, cell.col, &cell.cached});
    }
  }
  for (const auto& pin : pins) {
    model.workbook.set_value(pin.sheet, pin.row, pin.col, to_value(*pin.value));
    model.forget_unparsed(pin.sheet, pin.row, pin.col);
  }
}

}  // namespace xlsx_engine
