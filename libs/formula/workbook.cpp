#include "formula/workbook.hpp"

#include <algorithm>

#include "formula/eval.hpp"
#include "formula/format/number_format.hpp"
#include "formula/functions/arguments.hpp"
#include "formula/workbook_state.hpp"

namespace formula {

namespace {

class Recalculator {
 public:
  explicit Recalculator(WorkbookState& wb) : wb_(wb) {}

  void mark_dirty(std::uint32_t fid) {
    auto& fc = wb_.formulas[fid - 1];
    if (!fc.alive || fc.state != CellState::Clean) return;
    fc.state = CellState::Dirty;
    fc.cyclic = false;
    work_.push_back(fid);
    spread(fc);
    drain();
  }

  // Marks dirty every formula that reads `area`, and what reads those, without recursion.
  void dirty_readers(const Area& area) {
    areas_.push_back(area);
    drain();
  }

  void add_work(std::uint32_t fid) { work_.push_back(fid); }

  // False when the budget stopped it; the formulas not computed by then stay dirty.
  bool run() {
    for (std::size_t i = 0; i < work_.size(); ++i) {
      if (!compute(work_[i])) {
        abandon();
        return false;
      }
    }
    work_.clear();
    return true;
  }

 private:
  void spread(const FormulaCell& fc) {
    areas_.push_back(Area{fc.sheet, fc.sheet, fc.row, fc.col, fc.row, fc.col});
    if (fc.spill) areas_.push_back(*fc.spill);
  }

  void drain() {
    while (!areas_.empty()) {
      Area a = areas_.back();
      areas_.pop_back();
      wb_.index.query(a, [&](std::uint32_t key, std::uint32_t gen) {
        const bool spill_entry = key & kSpillEntry;
        const std::uint32_t fid = key & ~kSpillEntry;
        auto& fc = wb_.formulas[fid - 1];
        if (!fc.alive || gen != (spill_entry ? fc.spill_generation : fc.generation)) return;
        if (fc.state != CellState::Clean) return;
        fc.state = CellState::Dirty;
        fc.cyclic = false;
        work_.push_back(fid);
        spread(fc);
      });
    }
  }

  // Pushes the formulas in `fc`'s dependencies that are not computed yet; reports a cycle.
  bool wait_for_dependencies(std::uint32_t fid, FormulaCell& fc, bool& cycle) {
    bool waiting = false;
    for (const auto& dep : fc.deps) {
      for (int s = dep.sheet; s <= dep.sheet_last && s < int(wb_.sheets.size()); ++s) {
        auto& cols = wb_.sheets[s].columns;
        int last = std::min(dep.col2, int(cols.size()) - 1);
        for (int c = dep.col1; c <= last; ++c) {
          const auto& rows = cols[c].formula_rows;
          auto it = std::lower_bound(rows.begin(), rows.end(), dep.row1);
          for (; it != rows.end() && *it <= dep.row2; ++it) {
            std::uint32_t gid = cols[c].cells[*it].formula;
            if (!gid) continue;
            auto& g = wb_.formulas[gid - 1];
            if (g.state == CellState::Dirty) {
              stack_.push_back(gid);
              waiting = true;
            } else if (g.state == CellState::Busy) {
              cycle = true;
              if (gid != fid) g.cyclic = true;
            }
          }
        }
      }
    }
    return waiting;
  }

  void abandon() {
    for (auto fid : stack_)
      if (wb_.formulas[fid - 1].state == CellState::Busy)
        wb_.formulas[fid - 1].state = CellState::Dirty;
    stack_.clear();
    work_.clear();
    wb_.interrupted = true;
  }

  bool compute(std::uint32_t root) {
    if (wb_.formulas[root - 1].state != CellState::Dirty) return true;
    stack_.push_back(root);
    while (!stack_.empty()) {
      const std::uint32_t fid = stack_.back();
      auto& fc = wb_.formulas[fid - 1];
      if (fc.state == CellState::Clean || !fc.alive) {
        stack_.pop_back();
        continue;
      }
      fc.state = CellState::Busy;
      bool cycle = false;
      if (wait_for_dependencies(fid, fc, cycle) && !cycle) continue;
      Value result;
      if (cycle) {
        result = ErrorCode::Value;
      } else {
        wb_.budget.start_formula();
        if (!wb_.budget.spend(1)) return false;
        CallContext ctx(wb_, fc.sheet, fc.row, fc.col, fc.mode, fid);
        result = evaluate(*fc.formula, ctx);
        result = finish(std::move(result), ctx, fc.mode);
        if (wb_.budget.stopped()) return false;
        if (!ctx.pending().empty() && !ctx.met_cycle()) {
          for (auto p : ctx.pending()) stack_.push_back(p);
          continue;
        }
        if (ctx.met_cycle()) result = ErrorCode::Value;
      }
      auto& done = wb_.formulas[fid - 1];
      if (done.cyclic) result = ErrorCode::Value;
      place(fid, std::move(result));
      wb_.formulas[fid - 1].state = CellState::Clean;
      ++wb_.evaluated;
      stack_.pop_back();
      if (wb_.budget.stopped()) return false;
    }
    return true;
  }

  // What a value written into a cell holds beyond the cell itself.
  void hold_result(const Value& v, bool spilled) {
    std::uint64_t bytes = spilled ? sizeof(Cell) : 0;
    if (v.is_text()) bytes += v.text().size();
    if (bytes) wb_.budget.hold_result_bytes(bytes);
  }

  static Value finish(Value v, CallContext& ctx, FormulaMode mode) {
    if (mode == FormulaMode::Single) {
      if (v.is_ref() || v.is_array()) v = to_scalar(v, ctx);
    } else if (v.is_ref()) {
      if (v.refs().size() != 1) return ErrorCode::Value;
      v = ctx.deref(v.refs()[0]);
    }
    if (v.is_array()) {
      const auto& m = v.array();
      // Copied out first: assigning the element straight to v would free the array it lives in.
      if (m.rows == 1 && m.cols == 1) v = Value(m.cells[0]);
    }
    if (v.is_empty()) return 0.0;
    return v;
  }

  static Value zero_empty(const Value& v) { return v.is_empty() ? Value(0.0) : v; }

  void clear_spill(std::uint32_t fid, const Area& area, const std::optional<Area>& keep) {
    auto& fc = wb_.formulas[fid - 1];
    for (int r = area.row1; r <= area.row2; ++r)
      for (int c = area.col1; c <= area.col2; ++c) {
        if (r == fc.row && c == fc.col) continue;
        if (keep && keep->contains(area.sheet, r, c)) continue;
        auto* cell = const_cast<Cell*>(wb_.find_cell(area.sheet, r, c));
        if (cell && cell->spill_from == fid) {
          cell->value = Value();
          cell->spill_from = 0;
        }
      }
  }

  void place(std::uint32_t fid, Value v) {
    auto& fc = wb_.formulas[fid - 1];
    const std::optional<Area> old = fc.spill;
    std::optional<Area> now;
    if (fc.mode == FormulaMode::Array) {
      now = fc.block;
      MatrixPtr m = v.is_array() ? v.array_ptr() : std::make_shared<const Matrix>(1, 1, v);
      for (int r = fc.block.row1; r <= fc.block.row2; ++r)
        for (int c = fc.block.col1; c <= fc.block.col2; ++c) {
          int rr = r - fc.block.row1, cc = c - fc.block.col1;
          if (m->rows == 1) rr = 0;
          if (m->cols == 1) cc = 0;
          Value e = rr < m->rows && cc < m->cols ? zero_empty(m->at(rr, cc)) : Value(ErrorCode::NA);
          hold_result(e, true);
          Cell& cell = wb_.cell_at(fc.sheet, r, c);
          cell.value = std::move(e);
          if (!(r == fc.row && c == fc.col)) cell.spill_from = fid;
        }
      fc.spill = now;
    } else if (v.is_array()) {
      const auto& m = v.array();
      Area wanted{fc.sheet, fc.sheet, fc.row, fc.col, fc.row + m.rows - 1, fc.col + m.cols - 1};
      if (!fc.wanted || !(*fc.wanted == wanted)) {
        fc.wanted = wanted;
        ++fc.spill_generation;
        wb_.index.add(fid | kSpillEntry, fc.spill_generation, wanted);
      }
      bool blocked = wanted.row2 >= kMaxRows || wanted.col2 >= kMaxColumns;
      for (int r = wanted.row1; r <= wanted.row2 && !blocked; ++r)
        for (int c = wanted.col1; c <= wanted.col2 && !blocked; ++c) {
          if (r == fc.row && c == fc.col) continue;
          const Cell* cell = wb_.find_cell(fc.sheet, r, c);
          if (!cell) continue;
          if (cell->formula || (cell->spill_from && cell->spill_from != fid) ||
              (!cell->spill_from && !cell->value.is_empty()))
            blocked = true;
        }
      if (old) clear_spill(fid, *old, blocked ? std::nullopt : std::optional<Area>(wanted));
      if (blocked) {
        wb_.cell_at(fc.sheet, fc.row, fc.col).value = ErrorCode::Spill;
        fc.spill.reset();
      } else {
        for (int r = 0; r < m.rows; ++r)
          for (int c = 0; c < m.cols; ++c) {
            Cell& cell = wb_.cell_at(fc.sheet, fc.row + r, fc.col + c);
            cell.value = zero_empty(m.at(r, c));
            hold_result(cell.value, true);
            if (r || c) cell.spill_from = fid;
          }
        fc.spill = wanted;
      }
      now = fc.spill;
    } else {
      if (old) clear_spill(fid, *old, std::nullopt);
      fc.spill.reset();
      if (fc.mode == FormulaMode::Dynamic && fc.wanted) {
        fc.wanted.reset();
        ++fc.spill_generation;
      }
      hold_result(v, false);
      wb_.cell_at(fc.sheet, fc.row, fc.col).value = std::move(v);
    }
    if (old != now && fc.mode != FormulaMode::Array) {
      // A spill that changes shape changes what its readers see, computed or not.
      if (++redirties_[fid] <= 8) {
        if (old) dirty_readers_except(*old, fid);
        if (now) dirty_readers_except(*now, fid);
      }
    }
  }

  void dirty_readers_except(const Area& area, std::uint32_t self) {
    auto& fc = wb_.formulas[self - 1];
    auto state = fc.state;
    fc.state = CellState::Busy;  // keeps the formula itself out of the marking
    dirty_readers(area);
    wb_.formulas[self - 1].state = state;
  }

  WorkbookState& wb_;
  std::vector<std::uint32_t> work_;
  std::vector<std::uint32_t> stack_;
  std::vector<Area> areas_;
  std::unordered_map<std::uint32_t, int> redirties_;
};

void register_formula(WorkbookState& wb, std::uint32_t fid) {
  auto& fc = wb.formulas[fid - 1];
  fc.deps = formula_dependencies(*fc.formula, wb, fc.sheet, fc.row, fc.col);
  for (const auto& d : fc.deps) wb.index.add(fid, fc.generation, d);
  if (fc.wanted) wb.index.add(fid | kSpillEntry, fc.spill_generation, *fc.wanted);
}

void rebuild_index(WorkbookState& wb) {
  wb.index.clear();
  for (std::uint32_t i = 0; i < wb.formulas.size(); ++i)
    if (wb.formulas[i].alive) register_formula(wb, i + 1);
  wb.index_stale = false;
}

void remove_formula(WorkbookState& wb, Cell& cell) {
  if (!cell.formula) return;
  std::uint32_t fid = cell.formula;
  auto& fc = wb.formulas[fid - 1];
  if (fc.spill) {
    const Area a = *fc.spill;
    for (int r = a.row1; r <= a.row2; ++r)
      for (int c = a.col1; c <= a.col2; ++c) {
        auto* spilled = const_cast<Cell*>(wb.find_cell(a.sheet, r, c));
        if (spilled && spilled->spill_from == fid) {
          spilled->value = Value();
          spilled->spill_from = 0;
        }
      }
    wb.edits.push_back(a);
  }
  auto& rows = wb.sheets[fc.sheet].columns[fc.col].formula_rows;
  auto it = std::lower_bound(rows.begin(), rows.end(), fc.row);
  if (it != rows.end() && *it == fc.row) rows.erase(it);
  fc.alive = false;
  fc.formula.reset();
  fc.deps.clear();
  fc.spill.reset();
  fc.wanted.reset();
  ++fc.generation;
  ++fc.spill_generation;
  wb.free_formulas.push_back(fid);
  cell.formula = 0;
  cell.value = Value();
}

void install(WorkbookState& wb, int sheet, int row, int col, std::shared_ptr<const Formula> f,
             FormulaMode mode, const Area* block) {
  Cell& cell = wb.cell_at(sheet, row, col);
  remove_formula(wb, cell);
  std::uint32_t fid;
  if (!wb.free_formulas.empty()) {
    fid = wb.free_formulas.back();
    wb.free_formulas.pop_back();
  } else {
    wb.formulas.emplace_back();
    fid = std::uint32_t(wb.formulas.size());
  }
  auto& fc = wb.formulas[fid - 1];
  const auto generation = fc.generation, spill_generation = fc.spill_generation;
  fc = FormulaCell{};
  fc.generation = generation;
  fc.spill_generation = spill_generation;
  fc.sheet = sheet;
  fc.row = row;
  fc.col = col;
  fc.formula = std::move(f);
  fc.mode = mode;
  if (block) fc.block = *block;
  Cell& placed = wb.cell_at(sheet, row, col);
  placed.formula = fid;
  placed.spill_from = 0;
  placed.value = Value();
  auto& rows = wb.sheets[sheet].columns[col].formula_rows;
  if (rows.empty() || rows.back() < row)
    rows.push_back(row);
  else
    rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
  if (!wb.index_stale) register_formula(wb, fid);
  if (fc.formula->is_volatile) wb.volatile_formulas.push_back(fid);
  wb.dirty_roots.push_back(fid);
  wb.edits.push_back(Area{sheet, sheet, row, col, row, col});
}

}  // namespace

Workbook::Workbook() : state_(std::make_unique<WorkbookState>()) {}
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

int Workbook::add_sheet(std::string name) {
  state_->sheet_names.push_back(name);
  state_->sheets.push_back(SheetData{std::move(name), {}});
  state_->index_stale = true;
  return int(state_->sheets.size() - 1);
}

int Workbook::sheet_count() const { return int(state_->sheets.size()); }
const std::string& Workbook::sheet_name(int sheet) const { return state_->sheet_names.at(sheet); }
const std::vector<std::string>& Workbook::sheet_names() const { return state_->sheet_names; }

std::optional<int> Workbook::find_sheet(std::string_view name) const {
  for (std::size_t i = 0; i < state_->sheet_names.size(); ++i)
    if (compare_text(state_->sheet_names[i], name) == 0) return int(i);
  return std::nullopt;
}

void Workbook::set_date1904(bool on) {
  if (state_->date1904 != on) state_->index_stale = true;
  state_->date1904 = on;
}
bool Workbook::date1904() const { return state_->date1904; }

void Workbook::set_value(int sheet, int row, int col, Value value) {
  auto& wb = *state_;
  if (value.is_ref()) value = ErrorCode::Value;
  if (value.is_text() && value.text().size() > kMaxTextLength) value = text_result(value.text());
  Cell& cell = wb.cell_at(sheet, row, col);
  remove_formula(wb, cell);
  Cell& now = wb.cell_at(sheet, row, col);
  if (now.spill_from) {
    if (value.is_empty()) return;  // a spilled cell stays the formula's
    now.spill_from = 0;
  }
  now.value = std::move(value);
  wb.edits.push_back(Area{sheet, sheet, row, col, row, col});
}

std::expected<void, std::string> Workbook::set_formula(int sheet, int row, int col,
                                                       std::string_view text, FormulaMode mode) {
  ParseContext ctx{&state_->sheet_names, sheet, row, col};
  auto parsed = parse_formula(text, ctx);
  if (!parsed) return std::unexpected(parsed.error().message);
  install(*state_, sheet, row, col, std::make_shared<const Formula>(std::move(*parsed)), mode,
          nullptr);
  return {};
}

std::expected<void, std::string> Workbook::set_array_formula(int sheet, const Area& block,
                                                             std::string_view text) {
  ParseContext ctx{&state_->sheet_names, sheet, block.row1, block.col1};
  auto parsed = parse_formula(text, ctx);
  if (!parsed) return std::unexpected(parsed.error().message);
  Area b = block;
  b.sheet = b.sheet_last = sheet;
  for (int r = b.row1; r <= b.row2; ++r)
    for (int c = b.col1; c <= b.col2; ++c)
      if (r != b.row1 || c != b.col1) set_value(sheet, r, c, Value());
  install(*state_, sheet, b.row1, b.col1, std::make_shared<const Formula>(std::move(*parsed)),
          FormulaMode::Array, &b);
  return {};
}

std::expected<int, std::string> Workbook::add_shared_formula(int sheet, int row, int col,
                                                             std::string_view text,
                                                             FormulaMode mode) {
  ParseContext ctx{&state_->sheet_names, sheet, row, col};
  auto parsed = parse_formula(text, ctx);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto f = std::make_shared<const Formula>(std::move(*parsed));
  state_->shared.push_back(f);
  state_->shared_anchor.emplace_back(row, col);
  state_->shared_sheet.push_back(sheet);
  install(*state_, sheet, row, col, f, mode, nullptr);
  return int(state_->shared.size() - 1);
}

void Workbook::set_parsed_formula(int sheet, int row, int col,
                                  std::shared_ptr<const Formula> formula, FormulaMode mode) {
  install(*state_, sheet, row, col, std::move(formula), mode, nullptr);
}

int Workbook::add_parsed_shared_formula(int sheet, int row, int col,
                                        std::shared_ptr<const Formula> formula, FormulaMode mode) {
  state_->shared.push_back(formula);
  state_->shared_anchor.emplace_back(row, col);
  state_->shared_sheet.push_back(sheet);
  install(*state_, sheet, row, col, std::move(formula), mode, nullptr);
  return int(state_->shared.size() - 1);
}

void Workbook::set_shared_formula(int group, int sheet, int row, int col) {
  if (group < 0 || group >= int(state_->shared.size())) return;
  install(*state_, sheet, row, col, state_->shared[group], FormulaMode::Single, nullptr);
}

std::expected<void, std::string> Workbook::define_name(std::string name, std::string_view text,
                                                       std::optional<int> scope) {
  ParseContext ctx{&state_->sheet_names, scope.value_or(0), 0, 0};
  auto parsed = parse_formula(text, ctx);
  if (!parsed) return std::unexpected(parsed.error().message);
  int s = scope.value_or(-1);
  auto f = std::make_shared<const Formula>(std::move(*parsed));
  for (auto& n : state_->names) {
    if (n.scope == s && compare_text(n.name, name) == 0) {
      n.text = std::string(text);
      n.formula = f;
      state_->index_stale = true;
      return {};
    }
  }
  state_->names.push_back(NameDefinition{std::move(name), s, std::string(text), f});
  state_->index_stale = true;
  return {};
}

std::expected<void, std::string> Workbook::add_table(TableDefinition table) {
  if (table.area.cols() != int(table.columns.size()))
    return std::unexpected("a table needs one name per column");
  if (state_->find_table(table.name)) return std::unexpected("a table of that name exists");
  table.area.sheet = table.area.sheet_last = table.sheet;
  state_->tables.push_back(std::move(table));
  state_->index_stale = true;
  return {};
}

std::expected<void, EvaluationStop> Workbook::recalculate(const EvaluationLimits& limits) {
  auto& wb = *state_;
  if (wb.index_stale) rebuild_index(wb);
  wb.budget = EvaluationBudget(limits);
  if (limits.cancel && limits.cancel->load(std::memory_order_acquire))
    return std::unexpected(EvaluationStop::Cancelled);
  wb.interrupted = false;
  wb.evaluated = 0;
  wb.edits.clear();
  wb.dirty_roots.clear();
  Recalculator calc(wb);
  for (std::uint32_t i = 0; i < wb.formulas.size(); ++i) {
    auto& fc = wb.formulas[i];
    if (!fc.alive) continue;
    fc.state = CellState::Dirty;
    fc.cyclic = false;
    calc.add_work(i + 1);
  }
  if (!calc.run()) return std::unexpected(wb.budget.stop());
  return {};
}

std::expected<void, EvaluationStop> Workbook::recalculate_dirty(const EvaluationLimits& limits) {
  auto& wb = *state_;
  if (wb.index_stale || wb.interrupted) return recalculate(limits);
  wb.budget = EvaluationBudget(limits);
  if (limits.cancel && limits.cancel->load(std::memory_order_acquire))
    return std::unexpected(EvaluationStop::Cancelled);
  wb.evaluated = 0;
  Recalculator calc(wb);
  for (auto fid : wb.dirty_roots) {
    auto& fc = wb.formulas[fid - 1];
    if (!fc.alive) continue;
    if (fc.state == CellState::Dirty) {
      fc.state = CellState::Clean;  // re-marked below with its readers
    }
    calc.mark_dirty(fid);
  }
  for (const auto& a : wb.edits) calc.dirty_readers(a);
  // Replaced formulas leave the list as it is walked; a slot taken again is seen once.
  std::erase_if(wb.volatile_formulas, [&](std::uint32_t fid) {
    const auto& fc = wb.formulas[fid - 1];
    return !fc.alive || !fc.formula->is_volatile;
  });
  std::sort(wb.volatile_formulas.begin(), wb.volatile_formulas.end());
  wb.volatile_formulas.erase(std::unique(wb.volatile_formulas.begin(), wb.volatile_formulas.end()),
                             wb.volatile_formulas.end());
  for (auto fid : wb.volatile_formulas) calc.mark_dirty(fid);
  wb.edits.clear();
  wb.dirty_roots.clear();
  if (!calc.run()) return std::unexpected(wb.budget.stop());
  return {};
}

std::size_t Workbook::evaluated_count() const { return state_->evaluated; }

const Value& Workbook::value(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  return cell ? cell->value : state_->empty;
}

bool Workbook::has_formula(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  return cell && cell->formula;
}

std::optional<std::string> Workbook::formula_text(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  if (!cell || !cell->formula) return std::nullopt;
  ParseContext ctx{&state_->sheet_names, sheet, row, col};
  return print_formula(*state_->formulas[cell->formula - 1].formula, ctx);
}

std::optional<Area> Workbook::spill_area(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  if (!cell || !cell->formula) return std::nullopt;
  return state_->formulas[cell->formula - 1].spill;
}

void Workbook::set_number_format(int sheet, int row, int col, std::string_view code) {
  // A format a typed value brings keeps the rest of the cell's style.
  set_cell_format(sheet, row, col, code, cell_look(sheet, row, col));
}

void Workbook::set_cell_format(int sheet, int row, int col, std::string_view code,
                               const CellLook& look) {
  auto& wb = *state_;
  if (equal_ignore_case(code, "General")) code = {};
  std::uint32_t id = 0;
  if (!code.empty() || !(look == CellLook{})) {
    std::string key(code);
    key += '\x1f';
    key += look.locked ? '1' : '0';
    key += look.prefix;
    auto [it, added] = wb.format_ids.emplace(std::move(key), std::uint32_t(wb.formats.size()));
    if (added) {
      wb.formats.emplace_back(code);
      wb.looks.push_back(look);
    }
    id = it->second;
  }
  wb.cell_at(sheet, row, col).format = id;
}

CellLook Workbook::cell_look(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  return cell ? state_->looks[cell->format] : CellLook{};
}

std::string_view Workbook::number_format(int sheet, int row, int col) const {
  const Cell* cell = state_->find_cell(sheet, row, col);
  return cell ? std::string_view(state_->formats[cell->format]) : std::string_view();
}

std::string Workbook::formatted_text(int sheet, int row, int col) const {
  auto& wb = *state_;
  const Cell* cell = wb.find_cell(sheet, row, col);
  const Value& v = cell ? cell->value : wb.empty;
  const std::uint32_t id = cell ? cell->format : 0;
  if (wb.formats[id].empty()) return format_value(v, {}, wb.date1904);
  if (wb.parsed_formats.size() <= id) wb.parsed_formats.resize(wb.formats.size());
  auto& parsed = wb.parsed_formats[id];
  if (!parsed) parsed = std::make_unique<NumberFormat>(wb.formats[id]);
  return parsed->render(v, wb.date1904).value_or(std::string());
}

std::pair<int, int> Workbook::used_size(int sheet) const {
  return {state_->used_rows(sheet), state_->used_cols(sheet)};
}

}  // namespace formula
