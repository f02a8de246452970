#include "xlsx_engine/sheet/sheet_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/package/row_pieces.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/cell_events.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::uint64_t kMaxColumns = 16'384;
constexpr std::uint64_t kMaxRows = 1'048'576;

using Attr = std::optional<std::string>;

std::optional<double> float_attr(const Attr& v) {
  if (!v) return std::nullopt;
  return parse_decimal_double(*v);
}

std::optional<double> positive_float_attr(const Attr& v) {
  auto f = float_attr(v);
  if (f && *f > 0) return f;
  return std::nullopt;
}

std::optional<std::uint8_t> u8_attr(const Attr& v) {
  auto n = attr_unsigned(v);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// A zoom attribute that counts: above 0, rounded half away from zero, capped.
std::optional<std::uint64_t> zoom_attr(const Attr& v) {
  auto f = positive_float_attr(v);
  if (!f) return std::nullopt;
  const double rounded = std::round(*f);
  if (!(rounded < 65535.0)) return 65535;
  return static_cast<std::uint64_t>(rounded);
}

std::uint64_t split_attr(const Attr& v) {
  auto f = float_attr(v);
  if (!f || std::isnan(*f) || *f <= 0) return 0;
  const double t = std::trunc(*f);
  if (t >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

struct Dimension {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

enum class CellState { None, Unstored, Stored };

// What a part without a dimension, cells or sheet view gives: one cell, grid
// lines and headers shown.
SheetMetadata unread_sheet() {
  SheetMetadata sheet;
  sheet.row_count = 1;
  sheet.column_count = 1;
  sheet.show_grid_lines = true;
  sheet.show_row_col_headers = true;
  return sheet;
}

// Where the reader may skim: inside a sheetData element, from its start tag
// to the end tag that closes it, which next() reads.
class CellSkim {
 public:
  bool inside(const XmlReader& reader) const {
    return depth_ != 0 && reader.open_depth() >= depth_;
  }
  std::size_t depth() const { return depth_; }
  // Called with every event next() gave.
  void note(const XmlEvent& event, const XmlReader& reader) {
    if (event.kind == XmlEventKind::Start) {
      if (depth_ == 0 && event.tag().local_name() == "sheetData") depth_ = reader.open_depth();
    } else if (event.kind == XmlEventKind::End && reader.open_depth() < depth_) {
      depth_ = 0;
    }
  }

 private:
  std::size_t depth_ = 0;  // elements open inside the sheetData, itself included
};

// Takes the skimmed tags once the metadata is read.
class IgnoredTags final : public XmlTagSink {
 public:
  bool on_tag(XmlEventKind, std::string_view) override { return true; }
};

// The metadata's sink of the sheet's cell events: the sheet's extent and counts from its rows
// and cells, the rest from the tags around them.
//
// Read in pieces, a large part's rows are counted apart on helpers, each piece by a reader of
// its own, and the counts taken back here in the part's order, as if these rows had been read
// here: a piece whose first row has no number, or that holds an element other than rows and
// cells, is read here again in order, with all the state before it.
class MetadataReader {
 public:
  // `piece`: the reader of one piece of rows on a helper, which counts them and reads nothing
  // else.
  MetadataReader(const ThemePalette& colours, std::uint64_t& budget, bool piece = false)
      : colours_(colours), budget_(budget), piece_(piece) {}
  MetadataReader(const MetadataReader&) = delete;
  MetadataReader& operator=(const MetadataReader&) = delete;

  EngineResult<SheetMetadata> run(XmlReader& reader, bool skim) {
    CellSkim cells;
    while (!done()) {
      if (skim && cells.inside(reader)) {
        if (auto skimmed = skim_cells(reader, cells); !skimmed)
          return std::unexpected(skimmed.error());
        if (done()) break;
      }
      auto event = reader.next();
      if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
      auto handled = handle(*event);
      if (!handled) return std::unexpected(std::move(handled.error()));
      cells.note(*event, reader);
    }
    return take();
  }

  // Hands the cells the reader can skim to this reader, with the fault of
  // the first it could not take.
  EngineResult<void> skim_cells(XmlReader& reader, const CellSkim& cells) {
    reader.skim(events_, cells.depth());
    if (auto error = events_.take_skim_error()) return std::unexpected(std::move(*error));
    return {};
  }

  // True once the reading has stopped (at the end of the part, or where the
  // budget rule stops it); later events are not for this reader.
  bool done() const { return done_; }
  // True once a trusted dimension made the budget count.
  bool budget_used() const { return budget_used_; }
  SheetMetadata take() { return std::move(out_); }

  EngineResult<void> handle(const XmlEvent& event) { return events_.handle(event); }

  // What one piece of rows counted, for the pieces after it.
  struct PieceResult {
    std::optional<std::uint64_t> max_row;
    std::optional<std::uint64_t> max_column;
    std::optional<std::uint64_t> last_row;  // the row the piece ends in, if it had one
    std::uint64_t stored = 0;
    std::uint64_t valued = 0;
    std::uint64_t value_rows = 0;
    std::uint64_t value_columns = 0;
    bool needs_context = false;
  };

  // Counts one piece of rows on a helper, reading it to its end so that its faults are known.
  EngineResult<PieceResult> read_piece_apart(std::string_view text) const {
    std::uint64_t unused = std::numeric_limits<std::uint64_t>::max();
    MetadataReader piece(colours_, unused, true);
    XmlReader xml(text);
    if (auto read = read_cell_events(xml, piece, CellReferences::Ignored); !read)
      return std::unexpected(std::move(read.error()));
    PieceResult out;
    out.max_row = piece.max_row_;
    out.max_column = piece.max_column_;
    if (!piece.first_row_) out.last_row = piece.row_;
    out.stored = piece.stored_;
    out.valued = piece.valued_count_;
    out.value_rows = piece.value_rows_;
    out.value_columns = piece.value_columns_;
    out.needs_context = piece.needs_context_;
    return out;
  }

  // Once the reading has stopped, a piece only has to parse.
  bool needs_in_order(const PieceResult& piece) const { return !done_ && piece.needs_context; }

  EngineResult<void> take_piece(const PieceResult& piece) {
    if (done_) return {};
    if (piece.max_row) note_row(*piece.max_row);
    if (piece.max_column) note_column(*piece.max_column);
    if (piece.last_row) {
      row_ = *piece.last_row;
      first_row_ = false;
    }
    stored_ += piece.stored;
    valued_count_ += piece.valued;
    value_rows_ = std::max(value_rows_, piece.value_rows);
    value_columns_ = std::max(value_columns_, piece.value_columns);
    test_budget();
    return {};
  }

  EngineResult<void> read_piece_in_order(std::string_view text) {
    if (!done_) {
      XmlReader xml(text);
      in_piece_ = true;
      auto read = read_cell_events(xml, *this, CellReferences::Ignored);
      in_piece_ = false;
      if (!read) return read;
      if (!done_) return {};
    }
    // Where the reading stopped, the rest of the piece is still read for its faults.
    auto parsed = read_piece_apart(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
  }

  bool stopped() const { return done_; }
  EngineResult<void> row(const XmlTag& tag) { return read_row(tag); }
  EngineResult<void> cell(const XmlTag& tag, bool empty) { return start_cell(tag, empty); }
  EngineResult<void> cell_end() {
    end_cell();
    return {};
  }
  EngineResult<void> part(CellPart part, const XmlTag&, bool) {
    if (part == CellPart::Value || part == CellPart::Formula || part == CellPart::InlineString) {
      note_value();
    }
    return {};
  }
  EngineResult<void> outside(const XmlEvent& event) {
    if (piece_) {
      // What lies between a piece's rows other than text is read in order.
      if (event.kind == XmlEventKind::Start || event.kind == XmlEventKind::Empty)
        needs_context_ = true;
      return {};
    }
    if (event.kind == XmlEventKind::Eof) {
      if (in_piece_) return {};
      finish_at_end();
      done_ = true;
      return {};
    }
    return handle_markup(event);
  }

 private:
  EngineResult<Attr> attr(const XmlTag& tag, std::string_view name) {
    return read_start_tag_attr(tag, name);
  }

  void note_value() {
    if (cell_ != CellState::None) {
      cell_ = CellState::Stored;
      valued_ = true;
    }
  }

  EngineResult<void> handle_markup(const XmlEvent& event) {
    const bool start = event.kind == XmlEventKind::Start;
    const bool empty = event.kind == XmlEventKind::Empty;
    if (event.kind == XmlEventKind::End) {
      if (budget_mode_ && xml_local_name(event.text) == "sheetData") finish_budget_scan();
      return {};
    }
    if (!start && !empty) return {};
    const XmlTag tag = event.tag();
    const auto name = tag.local_name();
    if (name == "sheetData") {
      if (start) test_trusted_dimension();
      return {};
    }
    if (name == "dimension") return read_dimension(tag);
    if (name == "outlinePr") return read_outline(tag);
    if (name == "tabColor") return read_tab_color(tag);
    if (name == "sheetView") return read_sheet_view(tag);
    if (name == "pane") return read_pane(tag);
    if (name == "sheetFormatPr") return read_format(tag);
    if (name == "col") return read_col(tag);
    return {};
  }

  EngineResult<void> read_dimension(const XmlTag& tag) {
    auto ref = attr(tag, "ref");
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return {};
    std::string_view text(**ref);
    if (auto colon = text.rfind(':'); colon != std::string_view::npos)
      text = text.substr(colon + 1);
    auto cell = parse_cell_ref(without_dollars(text));
    if (cell) {
      dimension_ = Dimension{cell->row + 1, cell->column + 1};
    } else {
      dimension_.reset();
    }
    return {};
  }

  EngineResult<void> read_outline(const XmlTag& tag) {
    auto below = attr(tag, "summaryBelow");
    if (!below) return std::unexpected(below.error());
    auto right = attr(tag, "summaryRight");
    if (!right) return std::unexpected(right.error());
    out_.outline_summary_below = !attr_off_flag(*below);
    out_.outline_summary_right = !attr_off_flag(*right);
    return {};
  }

  EngineResult<void> read_tab_color(const XmlTag& tag) {
    Attr values[4];
    const std::string_view names[4] = {"rgb", "indexed", "theme", "tint"};
    for (int i = 0; i < 4; ++i) {
      auto v = attr(tag, names[i]);
      if (!v) return std::unexpected(v.error());
      values[i] = std::move(*v);
    }
    const auto view = [](const Attr& a) -> std::optional<std::string_view> {
      if (!a) return std::nullopt;
      return std::string_view(*a);
    };
    out_.tab_color = resolve_color_hex(view(values[0]), view(values[1]), view(values[2]),
                                       view(values[3]), colours_);
    return {};
  }

  EngineResult<void> read_sheet_view(const XmlTag& tag) {
    auto grid = attr(tag, "showGridLines");
    auto formulas = attr(tag, "showFormulas");
    auto headers = attr(tag, "showRowColHeaders");
    auto rtl = attr(tag, "rightToLeft");
    auto zoom = attr(tag, "zoomScale");
    auto zoom_normal = attr(tag, "zoomScaleNormal");
    auto view = attr(tag, "view");
    for (auto* r : {&grid, &formulas, &headers, &rtl, &zoom, &zoom_normal, &view}) {
      if (!*r) return std::unexpected(r->error());
    }
    if (*grid) out_.show_grid_lines = !attr_off_flag(*grid);
    if (*formulas) out_.show_formulas = attr_flag(*formulas);
    if (*headers) out_.show_row_col_headers = !attr_off_flag(*headers);
    if (*rtl) out_.right_to_left = attr_flag(*rtl);
    const auto scale = zoom_attr(*zoom);
    const auto normal = zoom_attr(*zoom_normal);
    std::optional<std::uint64_t> chosen;
    if (*view && (**view == "pageLayout" || **view == "pageBreakPreview")) {
      chosen = normal;
    } else {
      chosen = scale ? scale : normal;
    }
    if (chosen && *chosen != 100) {
      out_.zoom_scale = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*chosen, 10, 400));
    } else {
      out_.zoom_scale.reset();
    }
    return {};
  }

  EngineResult<void> read_pane(const XmlTag& tag) {
    auto state = attr(tag, "state");
    if (!state) return std::unexpected(state.error());
    if (!*state || (**state != "frozen" && **state != "frozenSplit")) return {};
    auto x = attr(tag, "xSplit");
    if (!x) return std::unexpected(x.error());
    auto y = attr(tag, "ySplit");
    if (!y) return std::unexpected(y.error());
    out_.freeze = FreezeInfo{split_attr(*y), split_attr(*x)};
    return {};
  }

  EngineResult<void> read_format(const XmlTag& tag) {
    auto height = attr(tag, "defaultRowHeight");
    auto width = attr(tag, "defaultColWidth");
    auto base = attr(tag, "baseColWidth");
    auto custom = attr(tag, "customHeight");
    auto level_row = attr(tag, "outlineLevelRow");
    auto level_col = attr(tag, "outlineLevelCol");
    for (auto* r : {&height, &width, &base, &custom, &level_row, &level_col}) {
      if (!*r) return std::unexpected(r->error());
    }
    out_.default_row_height = positive_float_attr(*height);
    out_.default_column_width = positive_float_attr(*width);
    out_.base_column_width = positive_float_attr(*base);
    out_.default_row_height_fixed = attr_flag(*custom);
    out_.outline_level_row = std::min<std::uint8_t>(u8_attr(*level_row).value_or(0), 7);
    out_.outline_level_col = std::min<std::uint8_t>(u8_attr(*level_col).value_or(0), 7);
    return {};
  }

  EngineResult<void> read_col(const XmlTag& tag) {
    auto min = attr(tag, "min");
    auto max = attr(tag, "max");
    auto width = attr(tag, "width");
    auto hidden = attr(tag, "hidden");
    auto collapsed = attr(tag, "collapsed");
    auto level = attr(tag, "outlineLevel");
    auto style = attr(tag, "style");
    for (auto* r : {&min, &max, &width, &hidden, &collapsed, &level, &style}) {
      if (!*r) return std::unexpected(r->error());
    }
    const auto first = attr_unsigned(*min);
    const auto last = attr_unsigned(*max);
    if (!first || !last) return {};
    ColumnWidthInfo col;
    col.start_column = *first == 0 ? 0 : *first - 1;
    col.end_column = *last == 0 ? 0 : *last - 1;
    col.width = float_attr(*width);
    col.hidden = attr_flag(*hidden);
    col.collapsed = attr_flag(*collapsed);
    if (auto l = u8_attr(*level); l && *l != 0) col.outline_level = std::min<std::uint8_t>(*l, 7);
    if (auto s = attr_unsigned(*style); s && *s != 0) col.style_index = s;
    if (col.hidden || col.outline_level || col.collapsed || col.style_index || col.width) {
      out_.column_widths.push_back(col);
    }
    return {};
  }

  void test_trusted_dimension() {
    if (!dimension_) return;
    const auto [rows, columns] = *dimension_;
    const bool trusted = columns >= 2 && columns < kMaxColumns && rows >= 2 && rows < kMaxRows &&
                         rows * columns >= 10'000;
    if (!trusted) return;
    budget_used_ = true;
    if (budget_ == 0) {
      stop_with_dimension(false);
      return;
    }
    budget_mode_ = true;
  }

  EngineResult<void> read_row(const XmlTag& tag) {
    if (auto read = row_attrs_.read(tag, {"r"}); !read) return read;
    const auto r = row_attrs_[0];
    const auto number = r ? parse_unsigned_decimal(*r) : std::nullopt;
    if (number && *number >= 1) {
      row_ = *number - 1;
    } else {
      // A piece's first row without its number follows a row of an earlier piece.
      if (piece_ && first_row_) needs_context_ = true;
      row_ = first_row_ ? 0 : row_ + 1;
    }
    first_row_ = false;
    running_column_ = 0;
    note_row(row_);
    return {};
  }

  void note_row(std::uint64_t row) {
    max_row_ = seen_row_ ? std::max(*max_row_, row) : row;
    seen_row_ = true;
  }

  void note_column(std::uint64_t column) {
    max_column_ = seen_column_ ? std::max(*max_column_, column) : column;
    seen_column_ = true;
  }

  EngineResult<void> start_cell(const XmlTag& tag, bool empty) {
    if (auto read = cell_attrs_.read(tag, {"r", "s"}); !read) return read;
    begin_cell(cell_attrs_[0], cell_attrs_[1].has_value(), empty);
    return {};
  }

  void begin_cell(std::optional<std::string_view> r, bool styled, bool empty) {
    std::uint64_t row = row_;
    std::uint64_t column = running_column_;
    if (r) {
      if (auto cell = parse_cell_ref(*r)) {
        row = cell->row;
        column = cell->column;
      }
    }
    note_row(row);
    note_column(column);
    running_column_ = column + 1;
    if (empty) {
      if (styled) {
        ++stored_;
        test_budget();
      }
      return;
    }
    cell_ = styled ? CellState::Stored : CellState::Unstored;
    valued_ = false;
    cell_row_ = row;
    cell_column_ = column;
  }

  void end_cell() {
    if (cell_ == CellState::None) return;
    if (cell_ == CellState::Stored) ++stored_;
    if (valued_) {
      ++valued_count_;
      value_rows_ = std::max(value_rows_, cell_row_ + 1);
      value_columns_ = std::max(value_columns_, cell_column_ + 1);
    }
    cell_ = CellState::None;
    valued_ = false;
    test_budget();
  }

  void test_budget() {
    if (done_ || !budget_mode_ || stored_ < budget_) return;
    stop_with_dimension(false);
    budget_ = 0;
  }

  void stop_with_dimension(bool with_counts) {
    out_.row_count = dimension_->rows;
    out_.column_count = dimension_->columns;
    if (with_counts) set_counts();
    done_ = true;
  }

  void finish_budget_scan() {
    stop_with_dimension(true);
    budget_ -= std::min(budget_, stored_);
  }

  void set_counts() {
    out_.stored_cell_count = stored_;
    out_.value_cell_count = valued_count_;
    out_.value_row_count = value_rows_;
    out_.value_column_count = value_columns_;
  }

  void finish_at_end() {
    const std::uint64_t seen_rows = seen_row_ ? *max_row_ + 1 : 0;
    const std::uint64_t seen_columns = seen_column_ ? *max_column_ + 1 : 0;
    std::uint64_t rows = seen_rows;
    std::uint64_t columns = seen_columns;
    if (dimension_ && dimension_->rows < kMaxRows) rows = std::max(dimension_->rows, seen_rows);
    if (dimension_ && dimension_->columns < kMaxColumns) {
      columns = std::max(dimension_->columns, seen_columns);
    }
    out_.row_count = std::max<std::uint64_t>(rows, 1);
    out_.column_count = std::max<std::uint64_t>(columns, 1);
    set_counts();
  }

  const ThemePalette& colours_;
  std::uint64_t& budget_;
  const bool piece_;
  bool in_piece_ = false;  // a piece is being read in order
  bool needs_context_ = false;
  // The metadata takes no text, so it resolves no reference.
  CellEvents<MetadataReader> events_{*this, CellReferences::Ignored};
  StartTagAttrs<2> cell_attrs_;
  StartTagAttrs<1> row_attrs_;
  SheetMetadata out_ = unread_sheet();
  std::optional<Dimension> dimension_;
  bool budget_mode_ = false;
  bool budget_used_ = false;
  bool done_ = false;
  std::uint64_t row_ = 0;
  bool first_row_ = true;
  std::uint64_t running_column_ = 0;
  bool seen_row_ = false;
  bool seen_column_ = false;
  std::optional<std::uint64_t> max_row_;
  std::optional<std::uint64_t> max_column_;
  CellState cell_ = CellState::None;
  bool valued_ = false;
  std::uint64_t cell_row_ = 0;
  std::uint64_t cell_column_ = 0;
  std::uint64_t stored_ = 0;
  std::uint64_t valued_count_ = 0;
  std::uint64_t value_rows_ = 0;
  std::uint64_t value_columns_ = 0;
};

// Copies every event in its raw form except the sheetData element and
// everything inside it.
class SkeletonWriter {
 public:
  void handle(const XmlEvent& e) {
    if (e.kind == XmlEventKind::Eof) return;
    if (!skipping_.empty()) {
      if (e.kind == XmlEventKind::Start && names_skipped(e.text)) ++depth_;
      if (e.kind == XmlEventKind::End && e.text == skipping_ && --depth_ == 0) skipping_.clear();
      return;
    }
    std::string& out = out_;
    switch (e.kind) {
      case XmlEventKind::Start:
        if (e.tag().local_name() == "sheetData") {
          skipping_ = std::string(e.tag().name());
          depth_ = 1;
          break;
        }
        out += "<";
        out += e.text;
        out += ">";
        break;
      case XmlEventKind::Empty:
        if (e.tag().local_name() == "sheetData") break;
        out += "<";
        out += e.text;
        out += "/>";
        break;
      case XmlEventKind::End:
        out += "</";
        out += e.text;
        out += ">";
        break;
      case XmlEventKind::Text:
        out += e.text;
        break;
      case XmlEventKind::CData:
        out += "<![CDATA[";
        out += e.text;
        out += "]]>";
        break;
      case XmlEventKind::Reference:
        out += "&";
        out += e.text;
        out += ";";
        break;
      case XmlEventKind::Comment:
        out += "<!--";
        out += e.text;
        out += "-->";
        break;
      case XmlEventKind::ProcessingInstruction:
        out += "<?";
        out += e.text;
        out += "?>";
        break;
      case XmlEventKind::Declaration:
        out += "<?xml";
        out += e.text;
        out += "?>";
        break;
      case XmlEventKind::DocType:
        out += "<!DOCTYPE ";
        out += e.text;
        out += ">";
        break;
      case XmlEventKind::Eof:
        break;
    }
  }

  // Whether a start tag's name is the skipped one, tested without taking the
  // name of every tag inside it apart.
  bool names_skipped(std::string_view body) const {
    if (!body.starts_with(skipping_)) return false;
    return XmlTag(body.substr(skipping_.size() - 1)).name().size() == 1;
  }

  EngineResult<std::string> finish(std::string_view part_name) {
    if (!is_valid_utf8(out_)) {
      return std::unexpected(
          EngineError::workbook(std::string(part_name) + " is not valid UTF-8."));
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  std::string skipping_;  // qualified name of the sheetData being left out
  std::size_t depth_ = 0;
};

EngineResult<std::string> skeleton_of(XmlReader& reader, std::string_view part_name) {
  SkeletonWriter writer;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    writer.handle(*event);
    if (event->kind == XmlEventKind::Eof) return writer.finish(part_name);
  }
}

}  // namespace

EngineResult<SheetMetadata> read_sheet_metadata(Archive& archive, std::string_view part_name,
                                                const ThemePalette& colours,
                                                std::uint64_t& budget) {
  auto entry = open_entry_by_name(archive, part_name);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  auto reader = entry_xml_reader(*entry);
  return MetadataReader(colours, budget).run(reader, true);
}

EngineResult<SheetMetadata> read_sheet_metadata_text(std::string_view document,
                                                     const ThemePalette& colours,
                                                     std::uint64_t& budget) {
  XmlReader reader(document);
  return MetadataReader(colours, budget).run(reader, true);
}

EngineResult<SheetMetadata> read_sheet_metadata_events(std::string_view document,
                                                       const ThemePalette& colours,
                                                       std::uint64_t& budget) {
  XmlReader reader(document);
  return MetadataReader(colours, budget).run(reader, false);
}

namespace {

// Both readings over one reader of the part.
EngineResult<SheetPartReading> read_part_events(XmlReader& reader, MetadataReader& metadata,
                                                std::uint64_t declared_size,
                                                std::string_view part_name) {
  SkeletonWriter skeleton;
  CellSkim cells;
  IgnoredTags ignored;
  while (true) {
    const bool inside = cells.inside(reader);
    if (inside) {
      if (!metadata.done()) {
        if (auto skimmed = metadata.skim_cells(reader, cells); !skimmed) {
          return std::unexpected(std::move(skimmed.error()));
        }
      }
      if (metadata.done()) reader.skim(ignored, cells.depth());
    }
    auto event = reader.next();
    if (!event) {
      auto error = xml_error_to_engine_error(event.error());
      // Past the point where the metadata reading stopped, the fault is the
      // skeleton's alone.
      if (!metadata.done()) return std::unexpected(std::move(error));
      return SheetPartReading{declared_size, metadata.take(), std::unexpected(std::move(error))};
    }
    if (!metadata.done()) {
      auto handled = metadata.handle(*event);
      if (!handled) return std::unexpected(std::move(handled.error()));
    }
    cells.note(*event, reader);
    // Inside the sheetData the skeleton is skipping; it sees the tag that
    // closes it, not what the skim left for next().
    if (!inside || !cells.inside(reader)) skeleton.handle(*event);
    if (event->kind == XmlEventKind::Eof) {
      return SheetPartReading{declared_size, metadata.take(), skeleton.finish(part_name)};
    }
  }
}

// The reading with the rows counted in pieces on helpers, when a helper is free and the rows
// can be cut where a cut can tell. None when anything went wrong in the pieces: a reading of
// the whole part meets it again in its own way.
std::optional<EngineResult<SheetPartReading>> read_part_in_pieces(
    ZipEntry& entry, std::string_view part_name, const ThemePalette& colours, std::uint64_t& budget,
    bool* budget_used, std::size_t piece_bytes) {
  MetadataReader metadata(colours, budget);
  auto source = entry_byte_source(entry, true, true);
  PartHead head = read_head(source);
  std::optional<RowPieceReading<MetadataReader>> pieces;
  if (rows_can_be_cut(head)) {
    pieces.emplace(metadata, piece_bytes);
    if (pieces->start_helpers() == 0) pieces.reset();
  }
  bool read_again = false;
  std::optional<XmlReader> reader;
  if (!pieces) {
    reader.emplace(after_bytes(std::make_shared<std::string>(std::move(head.bytes)),
                               std::move(head.error), source),
                   kPartReadBuffer);
  } else {
    reader.emplace(
        rows_read_apart(std::move(head), source,
                        [&](std::string body, const XmlReader::Source& rest, std::string& suffix) {
                          auto read = pieces->read(std::move(body), rest, suffix);
                          if (!read) read_again = true;
                          return read;
                        }),
        kPartReadBuffer);
  }
  auto reading = read_part_events(*reader, metadata, entry.declared_size(), part_name);
  if (read_again) return std::nullopt;
  if (budget_used) *budget_used = metadata.budget_used();
  return reading;
}

}  // namespace

EngineResult<SheetPartReading> read_sheet_part(Archive& archive, std::string_view part_name,
                                               const ThemePalette& colours, std::uint64_t& budget,
                                               bool* budget_used, const SheetPartPieces& pieces) {
  if (budget_used) *budget_used = false;
  const auto read_whole = [&](ZipEntry& entry) {
    MetadataReader metadata(colours, budget);
    auto reader = entry_xml_reader(entry, true, true);
    auto reading = read_part_events(reader, metadata, entry.declared_size(), part_name);
    if (budget_used) *budget_used = metadata.budget_used();
    return reading;
  };
  {
    auto entry = open_entry_by_name(archive, part_name);
    if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
    if (entry->declared_size() < pieces.from) return read_whole(*entry);
    const std::uint64_t budget_before = budget;
    auto reading =
        read_part_in_pieces(*entry, part_name, colours, budget, budget_used, pieces.bytes);
    if (reading) return std::move(*reading);
    budget = budget_before;
  }
  // Read again whole from the start: the entry the pieces read is closed first.
  auto entry = open_entry_by_name(archive, part_name);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  return read_whole(*entry);
}

EngineResult<std::string> copy_sheet_skeleton(Archive& archive, std::string_view part_name) {
  auto entry = open_entry_by_name(archive, part_name);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  auto reader = entry_xml_reader(*entry);
  return skeleton_of(reader, part_name);
}

EngineResult<std::string> copy_sheet_skeleton_text(std::string_view document,
                                                   std::string_view part_name) {
  XmlReader reader(document);
  return skeleton_of(reader, part_name);
}

}  // namespace xlsx_engine
