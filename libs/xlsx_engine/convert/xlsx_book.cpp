#include "xlsx_engine/convert/xlsx_book.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "formula/a1.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/entry_stream.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/parts/workbook_part.hpp"
#include "xlsx_engine/xml/cell_events.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

bool is_date_format_code(std::string_view code) {
  std::size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      i += 2;  // the escaped, spacing or fill character is shown, not a field
      continue;
    }
    if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const auto inner = code.substr(i + 1, close - i - 1);
      // Elapsed-time fields [h], [mm], [ss] show a time; colours and conditions do not.
      if (!inner.empty()) {
        const char f = static_cast<char>(inner.front() | 0x20);
        bool all_same = true;
        for (char ch : inner) all_same = all_same && static_cast<char>(ch | 0x20) == f;
        if (all_same && (f == 'h' || f == 'm' || f == 's')) return true;
      }
      i = close + 1;
      continue;
    }
    switch (c | 0x20) {
      case 'd':
      case 'm':
      case 'y':
      case 'h':
      case 's':
        return true;
      case 'e':  // a scientific exponent, or the "General" keyword below
        if (code.substr(i).starts_with("e+") || code.substr(i).starts_with("E+") ||
            code.substr(i).starts_with("e-") || code.substr(i).starts_with("E-")) {
          i += 2;
          continue;
        }
        break;
      case 'g':
        if (code.size() - i >= 7) {
          std::string word(code.substr(i, 7));
          for (auto& ch : word) ch = static_cast<char>(ch | 0x20);
          if (word == "general") {
            i += 7;
            continue;
          }
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return false;
}

bool is_date_number_format(std::uint32_t id, const std::optional<std::string>& code) {
  if (code) return is_date_format_code(*code);
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

namespace {

std::string zip_text(const ZipError& e) { return e.message; }

struct SheetTarget {
  std::string name;
  std::string part;
};

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "A1" to a 0-based (row, column) within the sheet's bounds.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_ref(std::string_view ref) {
  const auto cell = formula::a1::parse_cell(ref);
  if (!cell) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(cell->row), static_cast<std::uint32_t>(cell->column)};
}

std::optional<CellErrorText> error_value(std::string_view text) {
  static constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                                                 "#NUM!",   "#REF!", "#VALUE!", "#DATA!"};
  for (auto e : kErrors) {
    if (text == e) return CellErrorText{std::string(e)};
  }
  if (text == "#GETTING_DATA") return CellErrorText{"#DATA!"};
  if (text.starts_with('#')) return CellErrorText{std::string(text)};
  return std::nullopt;
}

class XlsxBook final : public LegacyBook {
 public:
  XlsxBook(Archive archive, std::vector<SheetTarget> sheets, SharedStringTable strings,
           std::vector<bool> date_styles, bool date1904)
      : archive_(std::move(archive)),
        targets_(std::move(sheets)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904) {
    for (const auto& t : targets_) names_.push_back(t.name);
    // Each shared string is held once, for every cell that shows it.
    strings_.reserve(strings.size());
    for (auto& item : strings) {
      strings_.push_back(std::make_shared<const std::string>(std::move(item.text)));
    }
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<LegacySheet, std::string> read_sheet(std::size_t index) override {
    if (index >= targets_.size()) return std::unexpected("no such sheet");
    auto entry = open_entry_by_name(archive_, targets_[index].part);
    if (!entry) return std::unexpected(zip_text(entry.error()));
    XmlReader reader(entry_source(*entry));
    SheetScan scan(*this);
    if (auto read = read_cell_events(reader, scan); !read) {
      return std::unexpected(std::move(read.error().message));
    }
    if (scan.refused()) return std::unexpected(std::string(*scan.refused()));
    return scan.take();
  }

 private:
  struct Pending : CellTexts {
    std::uint32_t row = 0, column = 0;
    std::string type;
    std::uint32_t style = 0;
    std::string formula_type;
    std::optional<std::uint32_t> shared_index;
  };

  // The conversion's sink of a sheet's cell events: each cell's value, and its formula with the
  // members of a shared formula moved from their anchor.
  class SheetScan {
   public:
    explicit SheetScan(XlsxBook& book) : book_(book) {}

    LegacySheet take() { return std::move(sheet_); }
    // Past the conversion's budget the reading stops, with why.
    const std::optional<std::string_view>& refused() const { return refused_; }
    bool stopped() const { return refused_.has_value(); }

    EngineResult<void> row(const XmlTag& tag) {
      auto r = read_start_tag_attr(tag, "r");
      if (!r) return std::unexpected(std::move(r.error()));
      auto n = *r ? parse_u32(**r) : std::nullopt;
      row_ = (n && *n >= 1 && *n <= 1048576) ? *n - 1 : row_ + 1;
      next_column_ = 0;
      return {};
    }

    EngineResult<void> cell(const XmlTag& tag, bool empty) {
      cell_ = Pending{};
      auto r = read_start_tag_attr(tag, "r");
      auto t = read_start_tag_attr(tag, "t");
      auto s = read_start_tag_attr(tag, "s");
      if (!r || !t || !s) {
        return std::unexpected(std::move(!r ? r.error() : !t ? t.error() : s.error()));
      }
      std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
      if (*r) at = parse_ref(**r);
      if (!at) {
        if (row_ < 0) row_ = 0;
        at = std::pair{static_cast<std::uint32_t>(row_), next_column_};
      }
      cell_.row = at->first;
      cell_.column = at->second;
      row_ = cell_.row;
      next_column_ = cell_.column + 1;
      cell_.type = t->value_or("n");
      if (*s) cell_.style = parse_u32(**s).value_or(0);
      if (empty) finish_cell();
      return {};
    }

    EngineResult<void> cell_end() {
      finish_cell();
      return {};
    }

    EngineResult<void> part(CellPart part, const XmlTag& tag, bool) {
      if (part == CellPart::Formula) {
        auto ft = read_start_tag_attr(tag, "t");
        auto si = read_start_tag_attr(tag, "si");
        if (!ft || !si) return std::unexpected(std::move(!ft ? ft.error() : si.error()));
        cell_.formula_type = ft->value_or("normal");
        if (*si) cell_.shared_index = parse_u32(**si);
      }
      return {};
    }

    CellTexts& kept() { return cell_; }

   private:
    // A shared formula is kept as its group: the anchor's text once, and the cells it moves to.
    std::size_t formula_bytes() {
      if (!cell_.has_formula) return 0;
      if (cell_.formula_type == "shared" && cell_.shared_index) {
        auto it = shared_.find(*cell_.shared_index);
        if (!cell_.formula.empty() && it == shared_.end()) {
          shared_.emplace(*cell_.shared_index,
                          Group{sheet_.shared_formulas.size(),
                                std::make_shared<const SharedFormulaTemplate>(cell_.formula)});
          sheet_.shared_formulas.push_back({cell_.formula, cell_.row, cell_.column, {}});
          return cell_.formula.size();
        }
        if (it == shared_.end()) return 0;
        auto& group = sheet_.shared_formulas[it->second.index];
        const auto d_row = static_cast<std::int64_t>(cell_.row) - group.row;
        const auto d_col = static_cast<std::int64_t>(cell_.column) - group.column;
        if ((d_row != 0 || d_col != 0) && it->second.formula->moves(d_row, d_col)) {
          group.members.emplace_back(cell_.row, cell_.column);
        }
        return 0;
      }
      if (cell_.formula.empty()) return 0;
      const std::size_t bytes = cell_.formula.size();
      sheet_.formulas.push_back({cell_.row, cell_.column, std::move(cell_.formula)});
      return bytes;
    }

    void finish_cell() {
      if (refused_) return;
      const std::size_t formula = formula_bytes();
      LegacyValue value;
      const std::string& t = cell_.type;
      if (t == "inlineStr") {
        if (cell_.has_inline) {
          decode_cell_text(cell_.inline_text);
          value = std::move(cell_.inline_text);
        } else if (cell_.has_value) {
          value = cell_.value;
        }
      } else if (cell_.has_value) {
        if (t == "s") {
          auto idx = parse_u32(trim_xml_text(cell_.value, false));
          if (idx && *idx < book_.strings_.size()) value = SharedText{book_.strings_[*idx]};
        } else if (t == "str") {
          decode_cell_text(cell_.value);
          value = std::move(cell_.value);
        } else if (t == "b") {
          value = trim_xml_text(cell_.value, false) == "1" ||
                  trim_xml_text(cell_.value, false) == "true";
        } else if (t == "e") {
          if (auto e = error_value(trim_xml_text(cell_.value, false))) value = std::move(*e);
        } else if (t == "d") {
          value = IsoDateTimeText{trim_xml_text(cell_.value, false)};
        } else {
          const auto text = trim_xml_text(cell_.value, false);
          double number = 0;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
          if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) {
            if (cell_.style < book_.date_styles_.size() && book_.date_styles_[cell_.style]) {
              value = DateTimeSerial{book_.date1904_ ? number + kDate1904Offset : number};
            } else {
              value = number;
            }
          }
        }
      }
      const bool has_value = !std::holds_alternative<std::monostate>(value);
      if (!has_value && !cell_.has_formula) return;
      std::uint64_t bytes = formula;
      const std::string* shared = nullptr;
      if (const auto* text = std::get_if<std::string>(&value)) bytes += text->size();
      if (const auto* text = std::get_if<SharedText>(&value)) shared = text->text.get();
      if ((refused_ = book_.budget_.spend(text_, bytes, 1, shared))) {
        sheet_ = {};
        return;
      }
      if (has_value) sheet_.cells.push_back({cell_.row, cell_.column, std::move(value)});
    }

    struct Group {
      std::size_t index = 0;  // in sheet_.shared_formulas
      std::shared_ptr<const SharedFormulaTemplate> formula;
    };

    XlsxBook& book_;
    LegacySheet sheet_;
    std::map<std::uint32_t, Group> shared_;
    std::uint64_t text_ = 0;  // the sheet's spending from the conversion budget
    std::optional<std::string_view> refused_;
    std::int64_t row_ = -1;
    std::uint32_t next_column_ = 0;
    Pending cell_;
  };

  Archive archive_;
  std::vector<SheetTarget> targets_;
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const std::string>> strings_;
  std::vector<bool> date_styles_;
  bool date1904_ = false;
  ConversionBudget budget_;
};

// Per cell format: whether its number format shows a date or time.
EngineResult<std::vector<bool>> read_date_styles(Archive& archive) {
  std::vector<bool> dates;
  auto text = read_optional_metadata_part(archive, "xl/styles.xml");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return dates;
  auto doc = parse_xml_part(**text, "styles.xml");
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto sheet = (*doc)->document_element();
  std::unordered_map<std::uint32_t, std::string> codes;
  for (auto fmt : find_child_element(sheet, "numFmts").children()) {
    if (xml_local_name(fmt.name()) != "numFmt") continue;
    auto id = parse_attr_usize(fmt, "numFmtId");
    if (!id || *id > UINT32_MAX) continue;
    for (auto a : fmt.attributes()) {
      if (xml_local_name(a.name()) == "formatCode")
        codes[static_cast<std::uint32_t>(*id)] = a.value();
    }
  }
  for (auto xf : find_child_element(sheet, "cellXfs").children()) {
    if (xml_local_name(xf.name()) != "xf") continue;
    auto id = parse_attr_usize(xf, "numFmtId").value_or(0);
    std::optional<std::string> code;
    if (id <= UINT32_MAX) {
      if (auto it = codes.find(static_cast<std::uint32_t>(id)); it != codes.end())
        code = it->second;
    }
    dates.push_back(id <= UINT32_MAX &&
                    is_date_number_format(static_cast<std::uint32_t>(id), code));
  }
  return dates;
}

}  // namespace

LegacyOpenResult open_xlsx_book(const std::filesystem::path& path) {
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(zip_text(archive.error()));
  if (!archive->locate("xl/workbook.xml") && !open_entry_by_name(*archive, "xl/workbook.xml")) {
    return std::unexpected("not an xlsx package: xl/workbook.xml is missing");
  }
  auto workbook = read_workbook_xml(*archive);
  if (!workbook) return std::unexpected(std::move(workbook.error().message));
  // Every part is read as open reads it: within the metadata part limit, with its error.
  auto rels_text = read_optional_metadata_part(*archive, "xl/_rels/workbook.xml.rels");
  if (!rels_text) return std::unexpected(std::move(rels_text.error().message));
  RelationshipMap rels;
  if (*rels_text) {
    auto list = parse_relationship_list(**rels_text, "xl/_rels/workbook.xml.rels");
    if (!list) return std::unexpected(std::move(list.error().message));
    for (auto& [id, rel] : *list) rels.insert_or_assign(std::move(id), std::move(rel));
  }
  std::vector<SheetTarget> sheets;
  for (const auto& entry : workbook->sheets) {
    auto rel = rels.find(entry.relationship_id);
    if (rel == rels.end()) continue;
    if (!rel->second.type.empty() && !rel->second.type.ends_with("/worksheet")) continue;
    auto part = resolve_relationship_target("xl/workbook.xml", rel->second.target);
    if (!part) return std::unexpected(std::move(part.error().message));
    sheets.push_back({entry.name, std::move(*part)});
  }
  auto strings = read_shared_strings(*archive, ThemePalette{});
  if (!strings) return std::unexpected(std::move(strings.error().message));
  auto dates = read_date_styles(*archive);
  if (!dates) return std::unexpected(std::move(dates.error().message));
  return std::make_unique<XlsxBook>(std::move(*archive), std::move(sheets), std::move(*strings),
                                    std::move(*dates), workbook->date1904);
}

}  // namespace xlsx_engine
