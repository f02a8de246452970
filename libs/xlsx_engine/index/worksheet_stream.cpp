#include "xlsx_engine/index/worksheet_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/index/sheet_layout.hpp"
#include "xlsx_engine/index/sheet_rules.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/package/row_pieces.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/sheet/header_footer.hpp"
#include "xlsx_engine/threads/work_pool.hpp"
#include "xlsx_engine/xml/cell_events.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace fs = std::filesystem;

namespace {

EngineError errno_error(int code) {
  return io_error_to_engine_error(std::error_code(code, std::system_category()));
}

// The attributes named in `names` of one tag, read in a single scan. A
// repeated attribute is malformed; values are unescaped only when they hold
// a reference.
template <std::size_t N>
class TagAttributes {
 public:
  EngineResult<void> read(const XmlTag& tag, const std::array<std::string_view, N>& names) {
    if (read_plain_attributes(tag.attribute_text(), names, values_)) return {};
    values_.fill(std::nullopt);
    // Left unset: only the first `seen_count` are read.
    constexpr std::size_t kSeen = 16;
    const char* seen_data[kSeen];
    std::size_t seen_size[kSeen];
    std::size_t seen_count = 0;
    auto scanner = tag.attributes();
    while (true) {
      auto attr = scanner.next();
      if (!attr) return std::unexpected(xml_error_to_engine_error(attr.error()));
      if (!*attr) return {};
      const auto& a = **attr;
      for (std::size_t k = 0; k < std::min(seen_count, kSeen); ++k) {
        if (same_name(std::string_view(seen_data[k], seen_size[k]), a.name)) {
          return std::unexpected(EngineError::workbook(
              fmt::format("duplicated attribute `{}` in element `{}`", a.name, tag.name())));
        }
      }
      if (seen_count < kSeen) {
        seen_data[seen_count] = a.name.data();
        seen_size[seen_count] = a.name.size();
      }
      ++seen_count;
      const auto local = xml_local_name(a.name);
      for (std::size_t i = 0; i < N; ++i) {
        if (values_[i] || !same_name(local, names[i])) continue;
        if (!holds_reference(a.raw_value)) {
          values_[i] = a.raw_value;
        } else {
          auto value = unescape_xml_value(a.raw_value);
          if (!value) return std::unexpected(xml_error_to_engine_error(value.error()));
          buffers_[i] = std::move(*value);
          values_[i] = std::string_view(buffers_[i]);
        }
        break;
      }
    }
  }
  std::optional<std::string_view> operator[](std::size_t i) const { return values_[i]; }
  std::optional<std::string> owned(std::size_t i) const {
    if (!values_[i]) return std::nullopt;
    return std::string(*values_[i]);
  }

 private:
  std::array<std::optional<std::string_view>, N> values_;
  std::array<std::string, N> buffers_;
};

std::optional<std::uint64_t> unsigned_of(std::optional<std::string_view> v) {
  return parse_unsigned_text(v);
}

bool flag_of(std::optional<std::string_view> v) { return v && (*v == "1" || *v == "true"); }

enum class CellType : std::uint8_t { Other, InlineStr, Str, Error, Bool, Shared };

CellType cell_type_of(std::optional<std::string_view> t) {
  if (!t) return CellType::Other;
  if (*t == "s") return CellType::Shared;
  if (*t == "str") return CellType::Str;
  if (*t == "inlineStr") return CellType::InlineStr;
  if (*t == "b") return CellType::Bool;
  if (*t == "e") return CellType::Error;
  return CellType::Other;
}

bool run_has_format(const RichRun& r) {
  return r.bold || r.italic || r.underline || r.strikethrough || r.color || r.size || r.family ||
         r.vert_align;
}

std::uint64_t block_start_through(std::uint64_t row) {
  const std::uint64_t base = row / kChunkRows * kChunkRows;
  return base == 0 ? 0 : base - 1;
}

struct OpenCell {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::optional<std::uint64_t> style;
  CellType type = CellType::Other;
  std::string value;
  std::string formula;
  std::string inline_text;
  std::vector<RichRun> runs;
  std::optional<RichRun> open_run;
  std::optional<std::string> array_ref;
  std::optional<std::uint32_t> shared_formula;  // a member of this group, its formula moved here
  bool derived = false;

  void reset(std::uint64_t r, std::uint64_t c) {
    row = r;
    column = c;
    style.reset();
    type = CellType::Other;
    value.clear();
    formula.clear();
    inline_text.clear();
    runs.clear();
    open_run.reset();
    array_ref.reset();
    shared_formula.reset();
    derived = false;
  }
};

// The index's sink of the sheet's cell events: stored cells, rows and formula cells by chunk,
// and what lies outside the cells to the layout and rules readers.
class WorksheetReader {
 public:
  enum class Role : std::uint8_t {
    Whole,  // the one reader of the part
    Shell,  // reads what lies around the sheet data; the rows come in pieces
    Piece,  // reads one piece of rows on a helper into blocks, publishing nothing
  };

  WorksheetReader(const WorksheetStreamInputs& in,
                  std::unordered_map<std::string, std::string> hyperlink_targets,
                  Role role = Role::Whole)
      : in_(in),
        strings_(in.tables->shared_strings),
        style_flags_(in.tables->style_differs),
        role_(role),
        layout_(std::move(hyperlink_targets)),
        rules_(in.tables->palette) {}

  // A reader run again after a parallel pass gave up: the publications that pass made are
  // made again only as far as the reader's own bookkeeping goes.
  void skip_publications(std::size_t count) { skip_publications_ = count; }
  std::size_t publications() const { return publications_; }
  Role role() const { return role_; }

  // A piece's cells and rows, cut where the sheet moves to another chunk, and what the piece
  // leaves for the pieces after it.
  struct Block {
    std::uint64_t first_row = 0;  // the row that moved to this block's chunk
    std::string cells_json;
    std::size_t cell_count = 0;
    std::vector<RowProperty> rows;
    std::vector<CellRecord> formula_cells;
  };
  struct PieceResult {
    std::vector<Block> blocks;
    std::uint64_t highest_cell_row = 0;
    std::uint64_t last_row = 0;
    bool had_row = false;
    bool outside_text = false;
    // What the piece met reads state from before it (a shared formula, a first row without
    // its number, an element other than a row's): it is read again in order.
    bool needs_context = false;
  };

  // Reads one piece of rows; an error is the piece's own and is met again in order.
  EngineResult<PieceResult> read_piece(std::string_view text) {
    XmlReader xml(text);
    if (auto r = read_cell_events(xml, *this, CellReferences::Checked); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (needs_context_ || cancelled()) {
      PieceResult none;
      none.needs_context = true;
      return none;
    }
    close_block();
    PieceResult out;
    out.blocks = std::move(blocks_);
    out.highest_cell_row = highest_cell_row_;
    out.last_row = current_row_;
    out.had_row = !first_row_;
    out.outside_text = outside_text_;
    return out;
  }

  // The shell reads a piece itself, in order, with all the state before it.
  EngineResult<void> read_piece_in_order(std::string_view text) {
    XmlReader xml(text);
    in_piece_ = true;
    auto r = read_cell_events(xml, *this, CellReferences::Checked);
    in_piece_ = false;
    return r;
  }

  // Takes a piece a helper read, as if its rows had been read here.
  EngineResult<void> take_piece(PieceResult& piece) {
    for (auto& block : piece.blocks) {
      if (auto r = move_to_chunk(block.first_row); !r) return r;
      if (block.cell_count) {
        if (cell_count_ == 0) {
          cells_json_.swap(block.cells_json);
        } else {
          cells_json_.push_back(',');
          cells_json_ += block.cells_json;
        }
        cell_count_ += block.cell_count;
      }
      rows_.insert(rows_.end(), block.rows.begin(), block.rows.end());
      formula_cells_.insert(formula_cells_.end(),
                            std::make_move_iterator(block.formula_cells.begin()),
                            std::make_move_iterator(block.formula_cells.end()));
    }
    highest_cell_row_ = std::max(highest_cell_row_, piece.highest_cell_row);
    if (piece.had_row) {
      current_row_ = piece.last_row;
      first_row_ = false;
    }
    return {};
  }

  // Whether text between the rows would be taken by what lies around the cells.
  bool takes_text_between_rows() const { return layout_.takes_text() || rules_.takes_text(); }

  // A piece read on a helper, by a reader of its own.
  EngineResult<PieceResult> read_piece_apart(std::string_view text) const {
    WorksheetReader piece(in_, {}, Role::Piece);
    return piece.read_piece(text);
  }

  bool needs_in_order(const PieceResult& piece) const {
    return piece.needs_context || (piece.outside_text && takes_text_between_rows());
  }

  SheetLayoutReader& layout() { return layout_; }
  SheetRulesReader& rules() { return rules_; }

  EngineResult<void> run(XmlReader& reader) {
    if (cancelled()) return {};
    // A bad character reference inside a cell is a fault even where its text is not kept.
    return read_cell_events(reader, *this, CellReferences::Checked);
  }

  std::vector<SharedFormulaGroup> take_shared_groups() {
    return collect_shared_groups(std::move(groups_));
  }

  bool stopped() const { return cancelled() || needs_context_; }

  EngineResult<void> row(const XmlTag& tag) {
    if (auto r = outside_pieces(); !r) return r;
    return row_properties(tag);
  }

  EngineResult<void> cell(const XmlTag& tag, bool empty) {
    if (auto r = outside_pieces(); !r) return r;
    if (auto r = cell_start(tag); !r) return r;
    if (empty) return finish_cell(true);
    next_column_ = cell_.column + 1;
    return {};
  }

  EngineResult<void> cell_end() { return finish_cell(false); }

  // The calls for a cell's parts and text are made in line: a sheet has several per cell.
  [[gnu::always_inline]] EngineResult<void> part(CellPart part, const XmlTag& tag, bool empty) {
    switch (part) {
      case CellPart::Formula:
        return formula_start(tag, empty);
      case CellPart::Value:
        if (empty) break;
        in_v_ = true;
        return {};
      case CellPart::Text:
        if (empty) break;
        return text_start(tag, true);
      case CellPart::Run:
        if (empty) break;
        cell_.open_run = RichRun{};
        return {};
      default:
        break;
    }
    if (cell_.open_run) return read_run_property(*cell_.open_run, tag, in_.tables->palette);
    return {};
  }

  [[gnu::always_inline]] EngineResult<void> part_end(CellPart part) {
    switch (part) {
      case CellPart::Value:
        in_v_ = false;
        break;
      case CellPart::Formula:
        formula_end();
        break;
      case CellPart::Text:
        text_end();
        break;
      case CellPart::Run:
        if (cell_.open_run) {
          cell_.runs.push_back(std::move(*cell_.open_run));
          cell_.open_run.reset();
        }
        break;
      default:
        break;
    }
    return {};
  }

  [[gnu::always_inline]] void text(std::string_view text) {
    if (in_f_) {
      cell_.formula += text;
    } else if (in_v_) {
      cell_.value += text;
    } else if (collecting_t_) {
      t_buffer_ += text;
    }
  }

  // Outside the cells the names of a cell's parts keep their meaning (a formula element opens
  // a formula, a t element collects its text); the rest goes to the layout and rules readers.
  EngineResult<void> outside(const XmlEvent& event) {
    if (role_ == Role::Piece) return piece_outside(event);
    if (in_piece_ && event.kind == XmlEventKind::Eof) return {};
    switch (event.kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
        return outside_start(event.tag(), event.kind == XmlEventKind::Empty);
      case XmlEventKind::End:
        outside_end(xml_local_name(event.text));
        return {};
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        outside_text(event.text);
        return {};
      case XmlEventKind::Reference: {
        auto text = resolve_text_reference(event.text);
        if (!text) return std::unexpected(std::move(text.error()));
        outside_text(*text);
        return {};
      }
      case XmlEventKind::Eof:
        return finish_part();
      default:
        return {};
    }
  }

 private:
  bool cancelled() const { return in_.cancel && in_.cancel->load(std::memory_order_acquire); }

  // The shell meets rows and cells only in its pieces: one around them means the sheet data
  // was not where the cut put it, and the part is read again whole.
  EngineResult<void> outside_pieces() const {
    if (role_ == Role::Shell && !in_piece_) {
      return std::unexpected(EngineError::workbook("cells outside the sheet data"));
    }
    return {};
  }

  // Between a piece's rows: texts are noted (taken only if the shell would take them), a
  // reference is still checked, and any element asks for the piece to be read in order.
  EngineResult<void> piece_outside(const XmlEvent& event) {
    switch (event.kind) {
      case XmlEventKind::End: {
        // A row's end, and the ends the whole reader drops as well.
        const auto name = xml_local_name(event.text);
        if (name == "row" || name == "c" || name == "r" || name == "is") return {};
        needs_context_ = true;
        return {};
      }
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
        needs_context_ = true;
        return {};
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        outside_text_ = true;
        return {};
      case XmlEventKind::Reference: {
        auto text = resolve_text_reference(event.text);
        if (!text) return std::unexpected(std::move(text.error()));
        outside_text_ = true;
        return {};
      }
      default:
        return {};
    }
  }

  EngineResult<void> outside_start(const XmlTag& tag, bool empty) {
    const std::string_view name = tag.local_name();
    if (name.size() == 1) {
      switch (name[0]) {
        case 'f':
          return formula_start(tag, empty);
        case 'v':
          if (empty) break;
          in_v_ = true;
          return {};
        case 't':
          if (empty) break;
          return text_start(tag, !in_rph_);
        default:
          break;
      }
    } else if (name == "rPh" && !empty) {
      in_rph_ = true;
      return {};
    }
    if (auto r = layout_.on_start(tag, empty); !r) return r;
    return rules_.on_start(tag, empty);
  }

  void outside_end(std::string_view name) {
    if (name == "v") {
      in_v_ = false;
    } else if (name == "f") {
      formula_end();
    } else if (name == "t") {
      text_end();
    } else if (name == "rPh") {
      in_rph_ = false;
    } else if (name == "c" || name == "r" || name == "is" || name == "row") {
      // Neither the layout nor the rules reader takes these.
    } else {
      layout_.on_end(name);
      rules_.on_end(name);
    }
  }

  void outside_text(std::string_view text) {
    if (!layout_.on_text(text)) rules_.on_text(text);
  }

  EngineResult<void> text_start(const XmlTag& tag, bool collect) {
    TagAttributes<1> attrs;
    if (auto r = attrs.read(tag, {"space"}); !r) return r;
    preserve_ = attrs[0] == std::optional<std::string_view>("preserve");
    t_buffer_.clear();
    collecting_t_ = collect;
    return {};
  }

  void text_end() {
    if (!collecting_t_) return;
    const std::string text = trim_xml_text(t_buffer_, preserve_);
    if (cell_open_) {
      cell_.inline_text += text;
      if (cell_.open_run) cell_.open_run->text += text;
    }
    collecting_t_ = false;
  }

  EngineResult<void> row_properties(const XmlTag& tag) {
    TagAttributes<7> a;
    if (auto r =
            a.read(tag, {"r", "ht", "customHeight", "hidden", "outlineLevel", "collapsed", "s"});
        !r) {
      return r;
    }
    // customFormat is read apart: it only decides whether s counts.
    TagAttributes<1> custom_format;
    if (auto r = custom_format.read(tag, {"customFormat"}); !r) return r;
    const auto r_value = unsigned_of(a[0]);
    if (r_value && *r_value >= 1) {
      current_row_ = *r_value - 1;
    } else if (role_ == Role::Piece && first_row_) {
      needs_context_ = true;
      return {};
    } else {
      current_row_ = first_row_ ? 0 : current_row_ + 1;
    }
    first_row_ = false;
    next_column_ = 0;

    RowProperty row;
    row.row = current_row_;
    if (a[1]) {
      const auto height = parse_decimal_double(*a[1]);
      if (height && *height >= 0) row.height = *height;
    }
    row.custom_height = row.height && flag_of(a[2]);
    row.hidden = flag_of(a[3]);
    if (a[4]) {
      const auto level = parse_unsigned_text(a[4]);
      if (level && *level <= 255 && *level != 0) {
        row.outline_level = static_cast<std::uint8_t>(std::min<std::uint64_t>(*level, 7));
      }
    }
    row.collapsed = flag_of(a[5]);
    if (custom_format[0] && (*custom_format[0] == "1" || *custom_format[0] == "true")) {
      row.style_index = unsigned_of(a[6]);
    }
    if (!row.height && !row.hidden && !row.outline_level && !row.collapsed && !row.style_index) {
      return {};
    }
    if (auto r = move_to_chunk(current_row_); !r) return r;
    rows_.push_back(row);
    return {};
  }

  EngineResult<void> cell_start(const XmlTag& tag) {
    TagAttributes<3> a;
    if (auto r = a.read(tag, {"r", "s", "t"}); !r) return r;
    std::uint64_t row = current_row_;
    std::uint64_t column = next_column_;
    if (a[0]) {
      if (auto pos = parse_cell_ref(*a[0])) {
        row = pos->row;
        column = pos->column;
      }
    }
    cell_.reset(row, column);
    cell_.style = unsigned_of(a[1]);
    cell_.type = cell_type_of(a[2]);
    cell_open_ = true;
    in_v_ = in_f_ = collecting_t_ = false;
    return {};
  }

  EngineResult<void> formula_start(const XmlTag& tag, bool empty) {
    TagAttributes<3> a;
    if (auto r = a.read(tag, {"t", "si", "ref"}); !r) return r;
    group_.reset();
    group_range_.reset();
    if (a[0] == std::optional<std::string_view>("shared")) {
      if (const auto si = unsigned_of(a[1]); si && *si <= 0xFFFFFFFFull) {
        group_ = static_cast<std::uint32_t>(*si);
      }
    }
    if (group_ && role_ == Role::Piece) {
      needs_context_ = true;
      return {};
    }
    if (empty) {
      if (cell_open_ && group_) expand_member();
      group_.reset();
      return {};
    }
    if (group_ && a[2]) group_range_ = parse_area_ref(*a[2]);
    if (cell_open_ && a[0] == std::optional<std::string_view>("array")) {
      cell_.array_ref = a.owned(2);
    }
    in_f_ = true;
    return {};
  }

  // A member names its group: the formula is held once, and moved to the cell when a reply
  // shows it.
  void expand_member() {
    if (add_shared_member(groups_, *group_, cell_.row, cell_.column)) {
      cell_.shared_formula = *group_;
      cell_.derived = true;
    }
  }

  void formula_end() {
    if (cell_open_ && group_) {
      if (!cell_.formula.empty()) {
        if (!groups_.contains(*group_)) new_groups_.push_back(*group_);
        register_shared_group(groups_, *group_, group_range_, cell_.formula, cell_.row,
                              cell_.column);
      } else {
        expand_member();
      }
    }
    in_f_ = false;
    group_.reset();
  }

  bool is_picture_cell(std::uint64_t row, std::uint64_t column) const {
    return !in_.picture_cells.empty() &&
           std::binary_search(in_.picture_cells.begin(), in_.picture_cells.end(),
                              std::pair{row, column});
  }

  EngineResult<void> finish_cell(bool empty) {
    cell_open_ = false;
    in_v_ = in_f_ = collecting_t_ = false;
    OpenCell& c = cell_;
    highest_cell_row_ = std::max(highest_cell_row_, c.row);
    if (auto r = move_to_chunk(c.row); !r) return r;
    if (empty) next_column_ = c.column + 1;

    CellView view;
    view.row = c.row;
    view.column = c.column;
    std::string formula;
    std::string decoded;
    const std::vector<RichRun>* runs = nullptr;
    if (!is_picture_cell(c.row, c.column)) {
      if (!c.formula.empty()) {
        formula = "=" + normalize_formula_text(c.formula);
        view.formula = &formula;
        if (c.array_ref) view.array_ref = &*c.array_ref;
      } else if (c.shared_formula) {
        view.shared_formula = c.shared_formula;
      }
      switch (c.type) {
        case CellType::InlineStr:
          decode_cell_text(c.inline_text);
          view.kind = CellView::Kind::Text;
          view.text = c.inline_text;
          for (auto& run : c.runs) decode_cell_text(run.text);
          if (c.runs.size() >= 2 || (c.runs.size() == 1 && run_has_format(c.runs.front()))) {
            runs = &c.runs;
          }
          break;
        case CellType::Str:
        case CellType::Error:
          decode_cell_text(c.value);
          view.kind = CellView::Kind::Text;
          view.text = c.value;
          break;
        case CellType::Bool:
          view.kind = CellView::Kind::Bool;
          view.boolean = c.value == "1";
          break;
        case CellType::Shared: {
          // The cell names the string, which the table holds once for all that show it.
          const auto index = parse_unsigned_text(std::string_view(c.value));
          if (index && *index < strings_.size()) view.shared_string = *index;
          break;
        }
        case CellType::Other: {
          std::string_view trimmed = c.value;
          const auto is_space = [](char ch) {
            return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
          };
          while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
          while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
          if (trimmed.empty()) break;
          if (const auto number = parse_decimal_double(trimmed)) {
            view.kind = CellView::Kind::Number;
            view.number = *number;
          } else {
            decode_cell_text(c.value);
            view.kind = CellView::Kind::Text;
            view.text = c.value;
          }
          break;
        }
      }
    }
    view.rich = runs;
    const bool styled = c.style && (*c.style >= style_flags_.size() || style_flags_[*c.style]);
    if (view.kind == CellView::Kind::None && !view.shared_string && !view.formula &&
        !view.shared_formula && !styled) {
      return {};
    }
    view.style_index = c.style.value_or(0);
    if (!valid_texts(view)) {
      return std::unexpected(EngineError::workbook("Worksheet cell text is not valid UTF-8."));
    }
    if (cell_count_) cells_json_.push_back(',');
    append_stored_cell(cells_json_, view);
    ++cell_count_;
    if (view.formula && !c.derived) formula_cells_.push_back(record_of(view));
    return {};
  }

  // A formula cell's share of what read_formula_cells may hold: its texts and its keys.
  static std::size_t formula_cell_bytes(const CellRecord& cell) {
    std::size_t bytes = 96 + cell.formula.value_or("").size() + cell.array_ref.value_or("").size();
    if (cell.value) {
      if (const auto* text = std::get_if<std::string>(&*cell.value)) bytes += text->size();
    }
    if (cell.rich) {
      for (const auto& run : *cell.rich) bytes += 128 + run.text.size();
    }
    return bytes;
  }

  static bool valid_texts(const CellView& v) {
    if (v.kind == CellView::Kind::Text && !is_valid_utf8(v.text)) return false;
    if (v.formula && !is_valid_utf8(*v.formula)) return false;
    return true;
  }

  CellRecord record_of(const CellView& v) const {
    CellRecord r;
    r.row = v.row;
    r.column = v.column;
    if (v.shared_string) {
      const auto& item = strings_[*v.shared_string];
      r.value = CellValue{item.text};
      if (item.rich) r.rich = *item.rich;
    }
    switch (v.kind) {
      case CellView::Kind::None:
        break;
      case CellView::Kind::Text:
        r.value = CellValue{std::string(v.text)};
        break;
      case CellView::Kind::Number:
        r.value = CellValue{v.number};
        break;
      case CellView::Kind::Bool:
        r.value = CellValue{v.boolean};
        break;
    }
    if (v.formula) r.formula = *v.formula;
    if (v.array_ref) r.array_ref = *v.array_ref;
    r.style_index = v.style_index;
    if (v.rich) r.rich = *v.rich;
    return r;
  }

  EngineResult<void> move_to_chunk(std::uint64_t row) {
    const std::uint64_t chunk = row / kChunkRows;
    if (role_ == Role::Piece) {
      if (block_open_ && chunk == current_chunk_) return {};
      close_block();
      block_open_ = true;
      block_first_row_ = row;
      current_chunk_ = chunk;
      // Blocks of one sheet come out much alike: room for one like the last, so the cells
      // are not copied as their text grows.
      cells_json_.reserve(last_block_bytes_ + last_block_bytes_ / 8);
      return {};
    }
    if (chunk == current_chunk_) return {};
    if (auto r = publish(current_chunk_, block_start_through(row)); !r) return r;
    current_chunk_ = chunk;
    return {};
  }

  void close_block() {
    if (!block_open_) return;
    Block block;
    block.first_row = block_first_row_;
    last_block_bytes_ = std::max(last_block_bytes_, cells_json_.size());
    block.cells_json = std::move(cells_json_);
    block.cell_count = cell_count_;
    block.rows = std::move(rows_);
    block.formula_cells = std::move(formula_cells_);
    blocks_.push_back(std::move(block));
    cells_json_ = {};
    cell_count_ = 0;
    rows_ = {};
    formula_cells_ = {};
    block_open_ = false;
  }

  EngineResult<void> finish_part() { return publish(current_chunk_, highest_cell_row_); }

  std::string rows_text() const {
    std::string text;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (i) text.push_back(',');
      append_stored_row(text, rows_[i]);
    }
    return text;
  }

  // The block's text as written, in pieces: the cells go out from where they were made.
  static std::array<std::string_view, 5> block_pieces(const std::string& cells,
                                                      const std::string& rows) {
    return {"{\"cells\":[", cells, "],\"rows\":[", rows, "]}"};
  }

  // The text of a chunk met again: merged with what its file holds, so rows written out of
  // order keep their data.
  EngineResult<std::string> merged_block_text(const fs::path& path) {
    const std::string rows_json = rows_text();
    std::string text;
    for (const auto piece : block_pieces(cells_json_, rows_json)) text += piece;

    std::ifstream old(path, std::ios::binary);
    std::string old_text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    auto earlier = deserialize_chunk_data(old_text);
    auto later = deserialize_chunk_data(text);
    if (!earlier || !later) {
      return std::unexpected(EngineError::io(!earlier ? earlier.error() : later.error()));
    }
    ChunkData merged;
    merged.cells = std::move(earlier->cells);
    merged.cells.insert(merged.cells.end(), std::make_move_iterator(later->cells.begin()),
                        std::make_move_iterator(later->cells.end()));
    merged.rows = std::move(earlier->rows);
    merged.rows.insert(merged.rows.end(), later->rows.begin(), later->rows.end());
    // Sheet order, a cell or row given twice keeping its later form: the
    // position in the merged list breaks ties.
    std::vector<std::pair<std::size_t, CellRecord*>> order;
    for (std::size_t k = 0; k < merged.cells.size(); ++k) order.emplace_back(k, &merged.cells[k]);
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      return std::tuple(x.second->row, x.second->column, x.first) <
             std::tuple(y.second->row, y.second->column, y.first);
    });
    std::vector<CellRecord> cells;
    for (auto& [k, cell] : order) {
      if (!cells.empty() && cells.back().row == cell->row && cells.back().column == cell->column) {
        cells.back() = std::move(*cell);
      } else {
        cells.push_back(std::move(*cell));
      }
    }
    merged.cells = std::move(cells);
    std::vector<std::pair<std::size_t, RowProperty>> row_order;
    for (std::size_t k = 0; k < merged.rows.size(); ++k) row_order.emplace_back(k, merged.rows[k]);
    std::sort(row_order.begin(), row_order.end(), [](const auto& x, const auto& y) {
      return std::pair(x.second.row, x.first) < std::pair(y.second.row, y.first);
    });
    std::vector<RowProperty> rows;
    for (const auto& [k, row] : row_order) {
      if (!rows.empty() && rows.back().row == row.row) {
        rows.back() = row;
      } else {
        rows.push_back(row);
      }
    }
    merged.rows = std::move(rows);
    return serialize_chunk_data(merged);
  }

  // Created alone under a temporary name and renamed into place, so a reader
  // that takes the published path never sees half a file.
  static EngineResult<void> write_chunk_file(const fs::path& path,
                                             std::span<const std::string_view> pieces) {
    const fs::path temp = path.string() + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      ::unlink(temp.c_str());
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return std::unexpected(errno_error(errno));
    // One call for the whole block as a rule; a short write goes on where it stopped.
    std::array<iovec, 8> vectors{};
    std::size_t count = 0;
    for (const auto piece : pieces) {
      if (!piece.empty() && count < vectors.size()) {
        vectors[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
      }
    }
    std::size_t first = 0;
    while (first < count) {
      const ssize_t n = ::writev(fd, vectors.data() + first, static_cast<int>(count - first));
      if (n < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_error(code));
      }
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
      if (first < count) {
        vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
        vectors[first].iov_len -= left;
      }
    }
    if (::close(fd) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return std::unexpected(errno_error(code));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int code = errno;
      ::unlink(temp.c_str());
      return std::unexpected(errno_error(code));
    }
    return {};
  }

  EngineResult<void> publish(std::uint64_t chunk, std::uint64_t indexed_through) {
    if (skip_publications_ > 0) {
      // Made before, the same: its file is in place and the index holds it.
      --skip_publications_;
      if (cell_count_ || !rows_.empty()) written_.insert(chunk);
      cells_json_.clear();
      cell_count_ = 0;
      rows_.clear();
      formula_cells_.clear();
      return {};
    }
    ++publications_;
    std::vector<RowOutlineEntry> outline;
    for (const auto& row : rows_) {
      if (row.outline_level || row.collapsed) {
        outline.push_back(
            RowOutlineEntry{row.row, row.outline_level.value_or(0), row.hidden, row.collapsed});
      }
    }
    std::optional<fs::path> path;
    if (cell_count_ || !rows_.empty()) {
      path = chunk_file_path(in_.index_dir, in_.sheet_position, chunk);
      if (written_.contains(chunk)) {
        auto text = merged_block_text(*path);
        if (!text) return std::unexpected(std::move(text.error()));
        const std::string_view whole[] = {*text};
        if (auto r = write_chunk_file(*path, whole); !r) return r;
      } else {
        const std::string rows = rows_text();
        if (auto r = write_chunk_file(*path, block_pieces(cells_json_, rows)); !r) return r;
      }
      written_.insert(chunk);
      cells_json_.clear();
      cell_count_ = 0;
      rows_.clear();
    }
    {
      SheetIndex& index = *in_.index;
      std::lock_guard lock(index.lock);
      if (path) index.chunks[chunk] = std::move(*path);
      index.outline.insert(index.outline.end(), outline.begin(), outline.end());
      // The first cells that fit both the count and the bytes; the rest are dropped.
      std::size_t taken = 0;
      while (taken < formula_cells_.size() && !index.formula_cells_truncated) {
        const std::size_t bytes = formula_cell_bytes(formula_cells_[taken]);
        if (index.formula_cells.size() >= kMaxIndexedFormulaCells ||
            bytes > kMaxIndexedFormulaBytes - index.formula_cells_bytes) {
          index.formula_cells_truncated = true;
          break;
        }
        index.formula_cells_bytes += bytes;
        index.formula_cells.push_back(std::move(formula_cells_[taken++]));
      }
      if (taken < formula_cells_.size()) index.formula_cells_truncated = true;
      for (const auto si : new_groups_)
        index.formula_anchors.emplace(si, anchor_of(groups_.at(si)));
      index.indexed_through = std::max(index.indexed_through.value_or(0), indexed_through);
    }
    new_groups_.clear();
    formula_cells_.clear();
    in_.index->changed.notify_all();
    if (in_.after_publish) in_.after_publish(chunk);
    return {};
  }

  const WorksheetStreamInputs& in_;
  const SharedStringTable& strings_;
  const std::vector<bool>& style_flags_;
  const Role role_;
  bool in_piece_ = false;
  std::size_t skip_publications_ = 0;
  std::size_t publications_ = 0;
  bool needs_context_ = false;
  bool outside_text_ = false;
  bool block_open_ = false;
  std::size_t last_block_bytes_ = 4096;
  std::uint64_t block_first_row_ = 0;
  std::vector<Block> blocks_;

  std::uint64_t current_row_ = 0;
  bool first_row_ = true;
  std::uint64_t next_column_ = 0;
  std::uint64_t current_chunk_ = 0;
  std::uint64_t highest_cell_row_ = 0;

  std::string cells_json_;
  std::size_t cell_count_ = 0;
  std::vector<RowProperty> rows_;
  std::vector<CellRecord> formula_cells_;
  std::set<std::uint64_t> written_;

  bool cell_open_ = false;
  OpenCell cell_;
  bool in_v_ = false;
  bool in_f_ = false;
  bool in_rph_ = false;
  bool collecting_t_ = false;
  bool preserve_ = false;
  std::string t_buffer_;
  std::optional<std::uint32_t> group_;
  std::optional<CellRange> group_range_;
  SharedFormulaMap groups_;
  std::vector<std::uint32_t> new_groups_;  // registered since the last publication
  SheetLayoutReader layout_;
  SheetRulesReader rules_;
};

}  // namespace

fs::path chunk_file_path(const fs::path& index_dir, std::size_t sheet_position,
                         std::uint64_t chunk) {
  return index_dir / fmt::format("sheet-{}-chunk-{}.json", sheet_position, chunk);
}

EngineResult<void> read_worksheet_stream(const WorksheetStreamInputs& in) {
  std::optional<Archive> archive;
  if (in.file) {
    auto opened = Archive::open(in.file);
    if (!opened) return std::unexpected(zip_error_to_engine_error(opened.error()));
    archive.emplace(std::move(*opened));
  } else {
    auto file = open_package_file(in.source_path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto opened = Archive::open(*file);
    if (!opened) return std::unexpected(zip_error_to_engine_error(opened.error()));
    archive.emplace(std::move(*opened));
  }
  auto rels = read_part_relationships(*archive, in.part_name);
  if (!rels) return std::unexpected(std::move(rels.error()));
  std::unordered_map<std::string, std::string> hyperlinks;
  for (const auto& [id, rel] : *rels) {
    if (rel.type.ends_with("/hyperlink")) hyperlinks[id] = rel.target;
  }
  const auto cancelled = [&] { return in.cancel && in.cancel->load(std::memory_order_acquire); };
  std::optional<WorksheetReader> reader;
  EngineResult<void> streamed;
  std::size_t made = 0;  // publications made before the part is read again whole
  {
    // The entry is dropped before the archive serves the pictures below.
    auto entry = open_entry_by_name(*archive, in.part_name);
    if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
    const std::uint64_t pieces_from = in.pieces_from.value_or(kPiecesFrom);
    std::optional<RowPieceReading<WorksheetReader>> pieces;
    if (entry->declared_size() >= pieces_from) {
      reader.emplace(in, hyperlinks, WorksheetReader::Role::Shell);
      pieces.emplace(*reader, in.piece_bytes.value_or(kPieceBytes), in.cancel);
      if (pieces->start_helpers() == 0) pieces.reset();
    }
    if (!pieces) {
      reader.emplace(in, hyperlinks);
      auto xml = entry_xml_reader(*entry, true, true);
      streamed = reader->run(xml);
    } else {
      auto source = entry_byte_source(*entry, true, true);
      PartHead head = read_head(source);
      if (!rows_can_be_cut(head)) {
        // No rows to cut, or not where a cut can tell: the part is read whole.
        pieces.reset();
        reader.emplace(in, hyperlinks);
        XmlReader xml(after_bytes(std::make_shared<std::string>(std::move(head.bytes)),
                                  std::move(head.error), source),
                      kPartReadBuffer);
        streamed = reader->run(xml);
      } else {
        // The shell reads the bytes up to the first row; asked for more, it has the rows read
        // in pieces, then reads on from the sheet data's end.
        XmlReader xml(rows_read_apart(std::move(head), source,
                                      [&](std::string body, const XmlReader::Source& rest,
                                          std::string& suffix) {
                                        return pieces->read(std::move(body), rest, suffix);
                                      }),
                      kPartReadBuffer);
        streamed = reader->run(xml);
        made = reader->publications();
      }
    }
  }
  if (cancelled()) return {};
  if (!streamed && reader->role() == WorksheetReader::Role::Shell) {
    reader.emplace(in, hyperlinks);
    reader->skip_publications(made);
    auto entry = open_entry_by_name(*archive, in.part_name);
    if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
    auto xml = entry_xml_reader(*entry, true, true);
    streamed = reader->run(xml);
    if (cancelled()) return {};
  }
  if (!streamed) return streamed;
  SheetRecords records;
  reader->layout().finish(records);
  reader->rules().finish(records);
  std::vector<std::pair<std::string, std::string>> media;
  if (const auto& id = reader->layout().header_footer_relationship()) {
    auto pictures = read_header_footer_pictures(*archive, in.part_name, *id, in.sheet_position);
    if (!pictures) return std::unexpected(std::move(pictures.error()));
    if (!pictures->empty() && !records.page_setup) records.page_setup.emplace();
    for (auto& entry : *pictures) {
      media.emplace_back(entry.picture.id, entry.path);
      records.page_setup->header_footer_pictures.push_back(std::move(entry.picture));
    }
  }
  auto groups = reader->take_shared_groups();
  // The groups go in the same reply as the formula cells, within the same bytes.
  std::size_t group_bytes = 0;
  for (const auto& g : groups) {
    group_bytes += 128 + g.formula.size() + 16 * (g.cells ? g.cells->size() : 0);
  }
  {
    std::lock_guard lock(in.index->lock);
    if (group_bytes > kMaxIndexedFormulaBytes -
                          std::min(kMaxIndexedFormulaBytes, in.index->formula_cells_bytes)) {
      in.index->formula_cells_truncated = true;
    }
    in.index->shared_groups = std::move(groups);
    in.index->records = std::move(records);
    in.index->header_footer_media = std::move(media);
  }
  in.index->changed.notify_all();
  return {};
}

void SheetCellSources::take_groups(const SheetIndex& index) {
  // Groups are only ever added, so the ones past the last taken are new.
  if (index.formula_anchors.size() == anchors_.size()) return;
  for (const auto& [si, anchor] : index.formula_anchors) anchors_.emplace(si, anchor);
}

std::optional<std::string> SheetCellSources::shared_formula(std::uint32_t si, std::uint64_t row,
                                                            std::uint64_t column) const {
  const auto it = anchors_.find(si);
  if (it == anchors_.end()) return std::nullopt;
  const auto& group = it->second;
  std::string text = "=";
  const auto d_row = static_cast<std::int64_t>(row) - static_cast<std::int64_t>(group.row);
  const auto d_col = static_cast<std::int64_t>(column) - static_cast<std::int64_t>(group.column);
  if (!group.formula->append_moved(text, d_row, d_col)) return std::nullopt;
  // Function prefixes are dropped as for a formula of its own; most formulas have none.
  if (group.formula->has_function_prefix() && text.find("_xl") != std::string::npos) {
    return "=" + normalize_formula_text(std::string_view(text).substr(1));
  }
  return text;
}

void index_thread_main(const IndexThreadContext& context) {
  WorksheetStreamInputs inputs;
  inputs.file = context.file;
  inputs.source_path = context.source_path;
  inputs.part_name = context.part_path;
  inputs.sheet_position = context.sheet_position;
  inputs.index_dir = context.index_dir;
  inputs.tables = context.tables;
  inputs.picture_cells = context.picture_cells;
  inputs.index = context.index;
  inputs.cancel = context.cancel.get();
  EngineResult<void> result;
  try {
    result = read_worksheet_stream(inputs);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(
        EngineError::limit_exceeded("The workbook engine ran out of memory indexing this sheet."));
  } catch (const std::exception& e) {
    result = std::unexpected(EngineError::io(e.what()));
  }
  {
    std::lock_guard lock(context.index->lock);
    if (result) {
      context.index->complete = true;
    } else {
      context.index->error = result.error().reply_message();
    }
  }
  context.index->changed.notify_all();
}

}  // namespace xlsx_engine
