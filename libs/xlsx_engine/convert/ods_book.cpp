// OpenDocument spreadsheets: content.xml streamed once at open, every table
// kept as its cells. Repeated empty cells and rows only move the position;
// repeated cells with content are expanded within a budget per workbook, their
// text held once for all the copies.

#include <fmt/format.h>

#include <charconv>

#include "xlsx_engine/convert/legacy_book.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/entry_stream.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

const std::uint64_t kRepeatBudget = ConversionLimits{}.cells;
constexpr std::uint64_t kRows = 1'048'576;
constexpr std::uint64_t kColumns = 16'384;

struct OdsSheet {
  std::string name;
  LegacySheet data;
  std::optional<std::string> error;
  std::uint64_t text = 0;  // spent from the conversion budget
};

class OdsBook final : public LegacyBook {
 public:
  explicit OdsBook(std::vector<OdsSheet> sheets) : sheets_(std::move(sheets)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  std::expected<LegacySheet, std::string> read_sheet(std::size_t index) override {
    if (index >= sheets_.size()) return std::unexpected("no such sheet");
    if (sheets_[index].error) return std::unexpected(*sheets_[index].error);
    return std::move(sheets_[index].data);
  }

 private:
  std::vector<OdsSheet> sheets_;
  std::vector<std::string> names_;
};

struct CellAttributes {
  std::string value_type;
  std::string calc_value_type;
  std::string value, date_value, time_value, boolean_value, string_value;
  std::string formula;
  std::uint64_t repeat = 1;
};

std::uint64_t repeat_count(std::string_view text) {
  auto v = parse_unsigned_decimal(text);
  return v && *v >= 1 ? *v : 1;
}

std::optional<CellErrorText> odf_error(std::string_view text) {
  static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                                                 "#NUM!",   "#REF!", "#VALUE!", "#DATA!"};
  for (auto e : kErrors) {
    if (text == e) return CellErrorText{std::string(e)};
  }
  return CellErrorText{"#VALUE!"};  // LibreOffice's own codes such as Err:502
}

class ContentReader {
 public:
  EngineResult<std::vector<OdsSheet>> run(XmlReader& reader) {
    while (true) {
      auto event = reader.next();
      if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
      switch (event->kind) {
        case XmlEventKind::Eof:
          if (!saw_spreadsheet_) {
            return std::unexpected(EngineError::workbook("not an OpenDocument spreadsheet"));
          }
          return std::move(sheets_);
        case XmlEventKind::Start:
        case XmlEventKind::Empty: {
          auto handled = start(event->tag(), event->kind == XmlEventKind::Empty);
          if (!handled) return std::unexpected(std::move(handled.error()));
          if (stop_) return std::move(sheets_);
          break;
        }
        case XmlEventKind::End:
          end(event->text);
          if (stop_) return std::move(sheets_);
          break;
        case XmlEventKind::Text:
        case XmlEventKind::CData:
          if (in_paragraph_ && skip_depth_ == 0) add_text(event->text);
          break;
        case XmlEventKind::Reference:
          if (in_paragraph_ && skip_depth_ == 0) {
            auto text = resolve_text_reference(event->text);
            if (!text) return std::unexpected(std::move(text.error()));
            add_text(*text);
          }
          break;
        default:
          break;
      }
      // A cell's text is refused as soon as it is too long, not after the rest has streamed in.
      if (in_cell_ && paragraphs_.size() > kCellTextLimit) {
        refuse("too much text in one cell.");
        return std::move(sheets_);
      }
    }
  }

 private:
  struct RowCell {
    std::uint32_t column;
    LegacyValue value;
    std::string formula;
  };

  // Unescapes into the slot `slot_for` names for each attribute (none: skipped).
  template <class SlotFor>
  static EngineResult<void> read_attributes(const XmlTag& tag, SlotFor&& slot_for) {
    auto attrs = tag.attributes();
    while (true) {
      auto a = attrs.next();
      if (!a) return std::unexpected(xml_error_to_engine_error(a.error()));
      if (!*a) return {};
      std::string* slot = slot_for((*a)->name);
      if (!slot) continue;
      auto v = unescape_xml_value((*a)->raw_value);
      if (!v) return std::unexpected(xml_error_to_engine_error(v.error()));
      *slot = std::move(*v);
    }
  }

  EngineResult<void> start(const XmlTag& tag, bool empty) {
    const auto name = tag.name();
    if (skip_depth_ > 0) {
      if (!empty) ++skip_depth_;
      return {};
    }
    if (in_cell_) {
      if (name == "text:p") {
        if (!paragraphs_.empty() || has_paragraph_) paragraphs_ += '\n';
        has_paragraph_ = true;
        if (!empty) {
          in_paragraph_ = true;
          last_space_ = true;
          paragraph_depth_ = 0;
        }
        return {};
      }
      if (!in_paragraph_) {
        if (!empty) skip_depth_ = 1;  // annotations, frames, nested tables
        return {};
      }
      if (name == "text:s") {
        std::string c;
        auto read =
            read_attributes(tag, [&](std::string_view n) { return n == "text:c" ? &c : nullptr; });
        if (!read) return read;
        paragraphs_.append(std::min<std::uint64_t>(repeat_count(c), 65536), ' ');
        last_space_ = false;
        if (!empty) skip_depth_ = 1;
      } else if (name == "text:tab") {
        paragraphs_ += '\t';
        last_space_ = false;
        if (!empty) skip_depth_ = 1;
      } else if (name == "text:line-break") {
        paragraphs_ += '\n';
        last_space_ = false;
        if (!empty) skip_depth_ = 1;
      } else if (name == "text:note" || name == "office:annotation" || name.starts_with("draw:")) {
        if (!empty) skip_depth_ = 1;
      } else if (!empty) {
        ++paragraph_depth_;  // spans, links and other inline text
      }
      return {};
    }
    if (name == "office:spreadsheet") {
      saw_spreadsheet_ = true;
      return {};
    }
    if (!saw_spreadsheet_) return {};
    if (name == "table:table") {
      if (in_table_) {
        if (!empty) skip_depth_ = 1;
        return {};
      }
      OdsSheet sheet;
      auto read = read_attributes(
          tag, [&](std::string_view n) { return n == "table:name" ? &sheet.name : nullptr; });
      if (!read) return read;
      if (sheet.name.empty()) sheet.name = fmt::format("Sheet{}", sheets_.size() + 1);
      sheets_.push_back(std::move(sheet));
      row_ = 0;
      in_table_ = !empty;
      return {};
    }
    if (!in_table_) return {};
    if (name == "table:table-row") {
      std::string repeat;
      auto read = read_attributes(tag, [&](std::string_view n) {
        return n == "table:number-rows-repeated" ? &repeat : nullptr;
      });
      if (!read) return read;
      row_repeat_ = repeat_count(repeat);
      column_ = 0;
      row_cells_.clear();
      if (empty) {
        end_row();
      } else {
        in_row_ = true;
      }
      return {};
    }
    if (in_row_ && (name == "table:table-cell" || name == "table:covered-table-cell")) {
      cell_ = CellAttributes{};
      std::string repeat;
      auto read = read_attributes(tag, [&](std::string_view an) -> std::string* {
        if (an == "office:value-type") return &cell_.value_type;
        if (an == "calcext:value-type") return &cell_.calc_value_type;
        if (an == "office:value") return &cell_.value;
        if (an == "office:date-value") return &cell_.date_value;
        if (an == "office:time-value") return &cell_.time_value;
        if (an == "office:boolean-value") return &cell_.boolean_value;
        if (an == "office:string-value") return &cell_.string_value;
        if (an == "table:formula") return &cell_.formula;
        if (an == "table:number-columns-repeated") return &repeat;
        return nullptr;
      });
      if (!read) return read;
      cell_.repeat = repeat_count(repeat);
      paragraphs_.clear();
      has_paragraph_ = false;
      if (empty) {
        end_cell();
      } else {
        in_cell_ = true;
      }
    }
    return {};
  }

  void end(std::string_view name) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    if (in_paragraph_) {
      if (name == "text:p" && paragraph_depth_ == 0) {
        in_paragraph_ = false;
      } else if (paragraph_depth_ > 0) {
        --paragraph_depth_;
      }
      return;
    }
    if (in_cell_) {
      if (name == "table:table-cell" || name == "table:covered-table-cell") {
        in_cell_ = false;
        end_cell();
      }
      return;
    }
    if (in_row_ && name == "table:table-row") {
      in_row_ = false;
      end_row();
    } else if (in_table_ && name == "table:table") {
      in_table_ = false;
    }
  }

  // ODF white space: runs of spaces, tabs and line ends count as one space,
  // and a paragraph's leading ones as none; text:s and friends say the rest.
  void add_text(std::string_view text) {
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!last_space_) paragraphs_ += ' ';
        last_space_ = true;
      } else {
        paragraphs_ += c;
        last_space_ = false;
      }
    }
  }

  void end_cell() {
    const std::uint64_t repeat = cell_.repeat;
    LegacyValue value = cell_value();
    const bool content = !std::holds_alternative<std::monostate>(value) || !cell_.formula.empty();
    if (content && column_ < kColumns) {
      const std::uint64_t count = std::min(repeat, kColumns - column_);
      if (count > 1 && !spend(count)) return;
      if (count > 1) share(value);
      if (!spend_text(value, cell_.formula, count)) return;
      for (std::uint64_t k = 0; k < count; ++k) {
        row_cells_.push_back({static_cast<std::uint32_t>(column_ + k), value, cell_.formula});
      }
    }
    column_ = std::min(column_ + repeat, kColumns + 1);
  }

  // Copies of one text share it instead of each holding its own.
  static void share(LegacyValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) {
      value = SharedText{std::make_shared<const std::string>(std::move(*s))};
    }
  }

  LegacyValue cell_value() {
    if (cell_.calc_value_type == "error") return *odf_error(paragraphs_);
    const auto& t = cell_.value_type;
    if (t == "float" || t == "percentage" || t == "currency") {
      double v = 0;
      const auto& s = cell_.value;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
      return std::monostate{};
    }
    if (t == "date") return IsoDateTimeText{cell_.date_value};
    if (t == "time") return IsoDurationText{cell_.time_value};
    if (t == "boolean") return cell_.boolean_value == "true" || cell_.boolean_value == "1";
    if (t == "string") {
      if (has_paragraph_) return paragraphs_;
      return cell_.string_value;
    }
    if (has_paragraph_ && !paragraphs_.empty()) return paragraphs_;
    return std::monostate{};
  }

  void end_row() {
    if (row_ >= kRows) return;
    const std::uint64_t repeat = std::min(row_repeat_, kRows - row_);
    auto& data = sheets_.back().data;
    if (!row_cells_.empty()) {
      if (repeat > 1) {
        if (!spend(row_cells_.size() * repeat)) return;
        for (auto& c : row_cells_) {
          share(c.value);
          if (!spend_text(c.value, c.formula, repeat - 1)) return;
        }
      }
      for (std::uint64_t k = 0; k < repeat; ++k) {
        const auto r = static_cast<std::uint32_t>(row_ + k);
        for (const auto& c : row_cells_) {
          if (!std::holds_alternative<std::monostate>(c.value)) {
            data.cells.push_back({r, c.column, c.value});
          }
          if (!c.formula.empty()) data.formulas.push_back({r, c.column, c.formula});
        }
      }
    }
    row_ += repeat;
  }

  // Counts repeated copies; past the budget the sheet fails and reading stops.
  bool spend(std::uint64_t cells) {
    if (cells > kRepeatBudget - spent_) {
      refuse("too many repeated cells.");
      return false;
    }
    spent_ += cells;
    return true;
  }

  // Counts cells and the text they will write against the conversion's budget: a formula for
  // each copy, a shared text once.
  bool spend_text(const LegacyValue& value, const std::string& formula, std::uint64_t copies) {
    std::uint64_t bytes = formula.size();
    const std::string* shared = nullptr;
    if (const auto* s = std::get_if<std::string>(&value)) bytes += s->size();
    if (const auto* s = std::get_if<SharedText>(&value)) shared = s->text.get();
    if (auto refused = budget_.spend(sheets_.back().text, bytes, copies, shared)) {
      refuse(std::string(*refused));
      return false;
    }
    return true;
  }

  void refuse(std::string why) {
    sheets_.back().error = std::move(why);
    sheets_.back().data = {};
    stop_ = true;
  }

  std::vector<OdsSheet> sheets_;
  bool saw_spreadsheet_ = false;
  bool in_table_ = false, in_row_ = false, in_cell_ = false, in_paragraph_ = false;
  bool has_paragraph_ = false, last_space_ = false, stop_ = false;
  int skip_depth_ = 0;
  int paragraph_depth_ = 0;
  std::uint64_t row_ = 0, column_ = 0, row_repeat_ = 1;
  std::uint64_t spent_ = 0;
  ConversionBudget budget_;
  CellAttributes cell_;
  std::string paragraphs_;
  std::vector<RowCell> row_cells_;
};

}  // namespace

LegacyOpenResult open_ods_book(const std::filesystem::path& path) {
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(archive.error().message);
  if (!archive->locate("content.xml")) {
    return std::unexpected("not an OpenDocument package: content.xml is missing");
  }
  auto entry = archive->open_exact("content.xml");
  if (!entry) return std::unexpected(entry.error().message);
  XmlReader reader(entry_source(*entry));
  ContentReader content;
  auto sheets = content.run(reader);
  if (!sheets) return std::unexpected(std::move(sheets.error().message));
  return std::make_unique<OdsBook>(std::move(*sheets));
}

}  // namespace xlsx_engine
