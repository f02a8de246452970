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
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904) {
    for (const auto& t : targets_) names_.push_back(t.name);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<LegacySheet, std::string> read_sheet(std::size_t index) override {
    if (index >= targets_.size()) return std::unexpected("no such sheet");
    auto entry = open_entry_by_name(archive_, targets_[index].part);
    if (!entry) return std::unexpected(zip_text(entry.error()));
    XmlReader reader(entry_source(*entry));
    auto sheet = scan(reader);
    if (!sheet) return std::unexpected(std::move(sheet.error().message));
    return std::move(*sheet);
  }

 private:
  struct Pending {
    std::uint32_t row = 0, column = 0;
    std::string type;
    std::uint32_t style = 0;
    std::string value;
    bool has_value = false;
    std::string formula;
    bool has_formula = false;
    std::string formula_type;
    std::optional<std::uint32_t> shared_index;
    std::string inline_text;
    bool has_inline = false;
  };

  EngineResult<LegacySheet> scan(XmlReader& reader) {
    LegacySheet sheet;
    std::map<std::uint32_t, std::tuple<std::string, std::uint32_t, std::uint32_t>> shared;
    std::int64_t row = -1;
    std::uint32_t next_column = 0;
    Pending cell;
    bool in_cell = false;
    enum class Into { None, Value, Formula, InlineText } into = Into::None;
    int phonetic_depth = 0;
    std::string* sink = nullptr;

    auto finish_cell = [&]() {
      if (cell.has_formula) {
        std::string text;
        if (cell.formula_type == "shared" && cell.shared_index) {
          auto it = shared.find(*cell.shared_index);
          if (!cell.formula.empty() && it == shared.end()) {
            shared.emplace(*cell.shared_index, std::tuple{cell.formula, cell.row, cell.column});
            text = cell.formula;
          } else if (it != shared.end()) {
            auto& [anchor, arow, acol] = it->second;
            if (arow == cell.row && acol == cell.column) {
              text = anchor;
            } else if (auto moved =
                           translate_formula(anchor, static_cast<std::int64_t>(cell.row) - arow,
                                             static_cast<std::int64_t>(cell.column) - acol)) {
              text = std::move(*moved);
            }
          }
        } else {
          text = cell.formula;
        }
        if (!text.empty()) sheet.formulas.push_back({cell.row, cell.column, std::move(text)});
      }
      LegacyValue value;
      const std::string& t = cell.type;
      if (t == "inlineStr") {
        if (cell.has_inline) {
          decode_cell_text(cell.inline_text);
          value = std::move(cell.inline_text);
        } else if (cell.has_value) {
          value = cell.value;
        }
      } else if (cell.has_value) {
        if (t == "s") {
          auto idx = parse_u32(trim_xml_text(cell.value, false));
          if (idx && *idx < strings_.size()) value = strings_[*idx].text;
        } else if (t == "str") {
          decode_cell_text(cell.value);
          value = std::move(cell.value);
        } else if (t == "b") {
          value =
              trim_xml_text(cell.value, false) == "1" || trim_xml_text(cell.value, false) == "true";
        } else if (t == "e") {
          if (auto e = error_value(trim_xml_text(cell.value, false))) value = std::move(*e);
        } else if (t == "d") {
          value = IsoDateTimeText{trim_xml_text(cell.value, false)};
        } else {
          const auto text = trim_xml_text(cell.value, false);
          double number = 0;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
          if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) {
            if (cell.style < date_styles_.size() && date_styles_[cell.style]) {
              value = DateTimeSerial{date1904_ ? number + kDate1904Offset : number};
            } else {
              value = number;
            }
          }
        }
      }
      if (!std::holds_alternative<std::monostate>(value)) {
        sheet.cells.push_back({cell.row, cell.column, std::move(value)});
      }
    };

    while (true) {
      auto event = reader.next();
      if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
      switch (event->kind) {
        case XmlEventKind::Eof:
          return sheet;
        case XmlEventKind::Start:
        case XmlEventKind::Empty: {
          const bool empty = event->kind == XmlEventKind::Empty;
          const auto tag = event->tag();
          const auto name = tag.local_name();
          if (!in_cell) {
            if (name == "row") {
              auto r = read_start_tag_attr(tag, "r");
              if (!r) return std::unexpected(std::move(r.error()));
              auto n = *r ? parse_u32(**r) : std::nullopt;
              row = (n && *n >= 1 && *n <= 1048576) ? *n - 1 : row + 1;
              next_column = 0;
            } else if (name == "c") {
              cell = Pending{};
              auto r = read_start_tag_attr(tag, "r");
              auto t = read_start_tag_attr(tag, "t");
              auto s = read_start_tag_attr(tag, "s");
              if (!r || !t || !s) {
                return std::unexpected(std::move(!r ? r.error() : !t ? t.error() : s.error()));
              }
              std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
              if (*r) at = parse_ref(**r);
              if (!at) {
                if (row < 0) row = 0;
                at = std::pair{static_cast<std::uint32_t>(row), next_column};
              }
              cell.row = at->first;
              cell.column = at->second;
              row = cell.row;
              next_column = cell.column + 1;
              cell.type = t->value_or("n");
              if (*s) cell.style = parse_u32(**s).value_or(0);
              if (empty) {
                finish_cell();
              } else {
                in_cell = true;
              }
            }
            break;
          }
          if (phonetic_depth > 0) {
            if (!empty) ++phonetic_depth;
            break;
          }
          if (name == "rPh") {
            if (!empty) phonetic_depth = 1;
          } else if (name == "v" && !empty) {
            into = Into::Value;
            cell.has_value = true;
            sink = &cell.value;
          } else if (name == "f") {
            cell.has_formula = true;
            auto ft = read_start_tag_attr(tag, "t");
            auto si = read_start_tag_attr(tag, "si");
            if (!ft || !si) return std::unexpected(std::move(!ft ? ft.error() : si.error()));
            cell.formula_type = ft->value_or("normal");
            if (*si) cell.shared_index = parse_u32(**si);
            if (!empty) {
              into = Into::Formula;
              sink = &cell.formula;
            }
          } else if (name == "t" && !empty) {
            into = Into::InlineText;
            cell.has_inline = true;
            sink = &cell.inline_text;
          } else if (name == "is") {
            cell.has_inline = true;
          }
          break;
        }
        case XmlEventKind::End: {
          const auto name = xml_local_name(event->text);
          if (!in_cell) break;
          if (phonetic_depth > 0) {
            --phonetic_depth;
            break;
          }
          if (name == "c") {
            in_cell = false;
            finish_cell();
          } else if ((name == "v" && into == Into::Value) ||
                     (name == "f" && into == Into::Formula) ||
                     (name == "t" && into == Into::InlineText)) {
            into = Into::None;
            sink = nullptr;
          }
          break;
        }
        case XmlEventKind::Text:
        case XmlEventKind::CData:
          if (sink && phonetic_depth == 0) sink->append(event->text);
          break;
        case XmlEventKind::Reference:
          if (sink && phonetic_depth == 0) {
            auto text = resolve_text_reference(event->text);
            if (!text) return std::unexpected(std::move(text.error()));
            sink->append(*text);
          }
          break;
        default:
          break;
      }
    }
  }

  Archive archive_;
  std::vector<SheetTarget> targets_;
  std::vector<std::string> names_;
  SharedStringTable strings_;
  std::vector<bool> date_styles_;
  bool date1904_ = false;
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
