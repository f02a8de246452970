#include "xlsx_engine/convert/spreadsheetml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"

namespace xlsx_engine {

namespace {

constexpr std::string_view kSpreadsheetNs = "urn:schemas-microsoft-com:office:spreadsheet";
constexpr std::string_view kExcelNs = "urn:schemas-microsoft-com:office:excel";

std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The namespace URI of the element's name, by the xmlns declarations in
// scope; empty for none.
std::string_view element_namespace(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  std::string attr = colon == std::string_view::npos
                         ? std::string("xmlns")
                         : "xmlns:" + std::string(name.substr(0, colon));
  for (auto n = node; n; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

bool matches(const pugi::xml_node& node, std::string_view name,
             std::string_view other_ns = kSpreadsheetNs) {
  if (node.type() != pugi::node_element || local_name(node.name()) != name) return false;
  const auto ns = element_namespace(node);
  return ns.empty() || ns == kSpreadsheetNs || ns == other_ns;
}

pugi::xml_node first_child(const pugi::xml_node& node, std::string_view name) {
  for (auto c : node.children()) {
    if (matches(c, name)) return c;
  }
  return {};
}

std::optional<std::string_view> attr(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes()) {
    const std::string_view n = a.name();
    if (n.starts_with("xmlns")) continue;
    if (local_name(n) == name) return std::string_view(a.value());
  }
  return std::nullopt;
}

std::string_view trim(std::string_view t) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t;
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> number_attr(const pugi::xml_node& node, std::string_view name) {
  auto a = attr(node, name);
  return a ? parse_double(*a) : std::nullopt;
}

bool flag_attr(const pugi::xml_node& node, std::string_view name) {
  auto a = attr(node, name);
  if (!a) return false;
  auto t = trim(*a);
  return t == "true" || t == "True" || t == "TRUE" || t == "1";
}

// An index or span attribute within 1..limit.
std::optional<std::uint64_t> bounded(const pugi::xml_node& node, std::string_view name,
                                     double limit) {
  auto v = number_attr(node, name);
  if (!v || *v < 1 || *v > limit) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// The texts under `node` in document order, walked without recursion: the nesting is the
// file's to choose.
void joined_text(const pugi::xml_node& node, std::string& out) {
  pugi::xml_node c = node.first_child();
  while (c) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_element && c.first_child()) {
      c = c.first_child();
      continue;
    }
    while (!c.next_sibling() && c.parent() != node) c = c.parent();
    c = c.next_sibling();
  }
}

std::string strip_leading_equals(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '=') text.remove_prefix(1);
  return std::string(text);
}

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '.' || c == '_' || c == '[' || c == ']';
}

struct R1C1Part {
  enum class Kind { Absolute, Relative, Invalid } kind = Kind::Relative;
  std::int64_t value = 0;
  std::size_t end = 0;
  bool consumed = false;
};

R1C1Part parse_r1c1_part(std::string_view text, std::size_t pos) {
  R1C1Part part;
  part.end = pos;
  if (pos >= text.size()) return part;
  if (text[pos] >= '0' && text[pos] <= '9') {
    std::size_t e = pos;
    std::int64_t v = 0;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') {
      if (v < 100'000'000) v = v * 10 + (text[e] - '0');
      ++e;
    }
    part.kind = R1C1Part::Kind::Absolute;
    part.value = v;
    part.end = e;
    part.consumed = true;
    return part;
  }
  if (text[pos] != '[') return part;
  std::size_t e = pos + 1;
  bool negative = false;
  if (e < text.size() && (text[e] == '+' || text[e] == '-')) negative = text[e++] == '-';
  std::size_t digits = 0;
  std::int64_t v = 0;
  while (e < text.size() && text[e] >= '0' && text[e] <= '9') {
    if (v < 100'000'000) v = v * 10 + (text[e] - '0');
    ++e;
    ++digits;
  }
  if (digits == 0 || e >= text.size() || text[e] != ']') {
    part.kind = R1C1Part::Kind::Invalid;
    return part;
  }
  part.kind = R1C1Part::Kind::Relative;
  part.value = negative ? -v : v;
  part.end = e + 1;
  part.consumed = true;
  return part;
}

}  // namespace

std::optional<std::string> convert_r1c1_formula(std::string_view text, std::uint32_t base_row0,
                                                std::uint32_t base_col0, bool allow_relative) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out.append(text.substr(start, i - start));
      continue;
    }
    const bool starts_ref = (c == 'R' || c == 'C') && (i == 0 || !is_word_char(text[i - 1]));
    if (!starts_ref) {
      out += c;
      ++i;
      continue;
    }
    R1C1Part row, col;
    bool have_row = false;
    std::size_t after = i + 1;
    if (c == 'R') {
      row = parse_r1c1_part(text, i + 1);
      if (row.kind == R1C1Part::Kind::Invalid) return std::nullopt;
      have_row = true;
      after = row.end;
    }
    bool cell = false;
    if (have_row && after < text.size() && text[after] == 'C') {
      col = parse_r1c1_part(text, after + 1);
      if (col.kind == R1C1Part::Kind::Invalid) return std::nullopt;
      cell = col.end >= text.size() || !is_word_char(text[col.end]);
      if (cell) after = col.end;
    } else if (!have_row) {
      col = parse_r1c1_part(text, i + 1);
      if (col.kind == R1C1Part::Kind::Invalid) return std::nullopt;
      after = col.end;
    }
    if (cell) {
      const bool row_relative = row.kind == R1C1Part::Kind::Relative;
      const bool col_relative = col.kind == R1C1Part::Kind::Relative;
      if (!allow_relative && (row_relative || col_relative)) return std::nullopt;
      std::int64_t r =
          row_relative ? static_cast<std::int64_t>(base_row0) + row.value : row.value - 1;
      std::int64_t k =
          col_relative ? static_cast<std::int64_t>(base_col0) + col.value : col.value - 1;
      if (r < 0 || r > 1048575 || k < 0 || k > 16383) return std::nullopt;
      const std::string ref = cell_ref(0, static_cast<std::uint32_t>(k));
      if (!col_relative) out += '$';
      out.append(ref, 0, ref.size() - 1);
      if (!row_relative) out += '$';
      out += fmt::format("{}", r + 1);
      i = after;
      continue;
    }
    const R1C1Part& lead = have_row ? row : col;
    if (lead.consumed) return std::nullopt;  // whole rows and columns have no A1 form here
    if (i + 1 >= text.size() || !is_word_char(text[i + 1])) return std::nullopt;
    out += c;
    ++i;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_a1_ref(std::string_view text) {
  std::string t;
  for (char c : trim(text)) {
    if (c != '$') t += c;
  }
  const auto col = formula::a1::read_letters(t);
  if (col.length == 0) return std::nullopt;
  std::size_t i = col.length;
  if (i < t.size() && t[i] == '+') ++i;
  const auto row = formula::a1::read_digits(std::string_view(t).substr(i));
  if (row.length == 0 || i + row.length != t.size() || row.overflow || col.overflow ||
      row.value < 1 || row.value > UINT32_MAX || col.value > UINT32_MAX) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(row.value - 1),
                   static_cast<std::uint32_t>(col.value - 1)};
}

namespace {

struct MergeRange {
  std::uint32_t r1, c1, r2, c2;
};

// Merged-away positions, by testing the ranges that reach a block of rows.
// A range reaches at most 4,096 rows and columns from its top-left corner.
class MergedArea {
 public:
  static constexpr std::uint32_t kReach = 4096;
  explicit MergedArea(const std::vector<std::string>& ranges) {
    for (const auto& text : ranges) {
      const auto colon = text.find(':');
      auto a = parse_a1_ref(std::string_view(text).substr(0, colon));
      auto b = parse_a1_ref(std::string_view(text).substr(colon + 1));
      if (!a || !b) continue;
      MergeRange m{a->first, a->second,
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(
                       b->first, static_cast<std::uint64_t>(a->first) + kReach - 1)),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(
                       b->second, static_cast<std::uint64_t>(a->second) + kReach - 1))};
      corners_.insert(key(m.r1, m.c1));
      if (m.r2 < m.r1 || m.c2 < m.c1) continue;
      const auto index = ranges_.size();
      ranges_.push_back(m);
      for (auto block = m.r1 / kReach; block <= m.r2 / kReach; ++block) {
        blocks_[block].push_back(index);
      }
    }
  }
  bool drops(std::uint32_t row, std::uint32_t col) const {
    if (ranges_.empty() || corners_.contains(key(row, col))) return false;
    auto it = blocks_.find(row / kReach);
    if (it == blocks_.end()) return false;
    for (auto i : it->second) {
      const auto& m = ranges_[i];
      if (row >= m.r1 && row <= m.r2 && col >= m.c1 && col <= m.c2) return true;
    }
    return false;
  }
  static std::uint64_t key(std::uint64_t r, std::uint64_t c) { return r << 32 | c; }

 private:
  std::vector<MergeRange> ranges_;
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> blocks_;
  std::unordered_set<std::uint64_t> corners_;
};

struct HeldCell {
  std::uint32_t row, col;
  std::string xml;
};

struct HeldRow {
  std::uint32_t row0;
  std::optional<double> height;
  bool hidden = false;
  std::vector<HeldCell> cells;
};

std::string sheet_xml(const pugi::xml_node& table, std::uint64_t& total_cells) {
  if (!table) return worksheet_xml("A1:A1", "", "", "");
  std::string cols;
  std::uint64_t next_col = 0, next_row = 0;
  std::vector<HeldRow> rows;
  std::vector<std::string> merges;
  for (auto child : table.children()) {
    if (matches(child, "Column")) {
      const auto index = bounded(child, "Index", 16384);
      const std::uint64_t col0 = index ? *index - 1 : next_col;
      const std::uint64_t span = bounded(child, "Span", 1048576).value_or(0);
      next_col = std::min<std::uint64_t>(col0 + 1 + span, 16384);
      const auto width = number_attr(child, "Width");
      const bool hidden = flag_attr(child, "Hidden");
      if (!(width && *width > 0) && !hidden) continue;
      cols += fmt::format(
          R"(<col min="{}" max="{}"{}{}/>)", col0 + 1,
          std::min<std::uint64_t>(col0 + span + 1, 16384),
          width && *width > 0 ? fmt::format(R"( width="{}")", plain_number(*width)) : std::string(),
          hidden ? R"( hidden="1")" : "");
    } else if (matches(child, "Row")) {
      const auto index = bounded(child, "Index", 1048576);
      const std::uint64_t row0 = index ? *index - 1 : next_row;
      const std::uint64_t span = bounded(child, "Span", 1048576).value_or(0);
      next_row = std::min<std::uint64_t>(row0 + 1 + span, 1048576);
      HeldRow row{static_cast<std::uint32_t>(std::min<std::uint64_t>(row0, 1048575)),
                  {},
                  flag_attr(child, "Hidden"),
                  {}};
      if (auto h = number_attr(child, "Height"); h && *h > 0) row.height = *h;
      std::uint64_t cell_next = 0;
      for (auto cell : child.children()) {
        if (!matches(cell, "Cell")) continue;
        const auto ci = bounded(cell, "Index", 16384);
        const std::uint64_t col0 = ci ? *ci - 1 : std::min<std::uint64_t>(cell_next, 16383);
        const std::uint64_t across = bounded(cell, "MergeAcross", 1048576).value_or(0);
        const std::uint64_t down = bounded(cell, "MergeDown", 1048576).value_or(0);
        const std::uint64_t end_col = col0 + across;
        cell_next = std::min<std::uint64_t>(end_col + 1, 16384);
        const auto r = row.row0;
        const auto c = static_cast<std::uint32_t>(col0);
        const std::string ref = cell_ref(r, c);
        if (across || down) {
          merges.push_back(fmt::format(
              "{}:{}", ref,
              cell_ref(static_cast<std::uint32_t>(std::min<std::uint64_t>(r + down, 1048575)),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(end_col, 16383)))));
        }
        std::string formula_element;
        if (auto f = attr(cell, "Formula")) {
          const auto text = strip_leading_equals(*f);
          if (!text.empty()) {
            if (auto a1 = convert_r1c1_formula(text, r, c, true)) {
              formula_element = "<f>" + escape_xml_text(*a1) + "</f>";
            }
          }
        }
        const auto data = first_child(cell, "Data");
        std::string xml;
        if (!data) {
          if (!formula_element.empty()) {
            xml = fmt::format(R"(<c r="{}">{}</c>)", ref, formula_element);
          }
        } else {
          std::string text;
          joined_text(data, text);
          const std::string_view type = attr(data, "Type").value_or("String");
          auto as_string = [&] {
            return fmt::format(
                R"(<c r="{}" t="inlineStr">{}<is><t xml:space="preserve">{}</t></is></c>)", ref,
                formula_element, escape_xml_text(text));
          };
          if (type == "Error") {
            xml = fmt::format(R"(<c r="{}" t="e">{}<v>{}</v></c>)", ref, formula_element,
                              escape_xml_text(trim(text)));
          } else if (type == "Number") {
            if (auto v = parse_double(text); v && std::isfinite(*v)) {
              xml = fmt::format(R"(<c r="{}">{}<v>{}</v></c>)", ref, formula_element,
                                plain_number(*v));
            } else {
              xml = as_string();
            }
          } else if (type == "Boolean") {
            const auto t = trim(text);
            const bool on = t == "true" || t == "True" || t == "TRUE" || t == "1";
            xml =
                fmt::format(R"(<c r="{}" t="b">{}<v>{}</v></c>)", ref, formula_element, on ? 1 : 0);
          } else if (type == "DateTime") {
            if (auto serial = parse_iso_datetime_serial(trim(text))) {
              xml = date_cell_xml(ref, formula_element, std::nullopt, *serial);
            } else {
              xml = as_string();
            }
          } else {
            xml = as_string();
          }
        }
        if (!xml.empty()) row.cells.push_back({r, c, std::move(xml)});
      }
      if (row.height || row.hidden || !row.cells.empty()) rows.push_back(std::move(row));
    }
  }

  const MergedArea area(merges);
  std::unordered_set<std::uint64_t> written;
  std::uint32_t min_r = UINT32_MAX, min_c = UINT32_MAX, max_r = 0, max_c = 0;
  std::string rows_xml;
  for (const auto& row : rows) {
    std::string cells;
    for (const auto& cell : row.cells) {
      if (area.drops(cell.row, cell.col)) continue;
      if (!written.insert(MergedArea::key(cell.row, cell.col)).second) continue;
      cells += cell.xml;
      ++total_cells;
      min_r = std::min(min_r, cell.row);
      min_c = std::min(min_c, cell.col);
      max_r = std::max(max_r, cell.row);
      max_c = std::max(max_c, cell.col);
    }
    if (cells.empty() && !row.height && !row.hidden) continue;
    rows_xml += fmt::format(
        R"(<row r="{}"{}{}>)", row.row0 + 1,
        row.height ? fmt::format(R"( ht="{}")", plain_number(*row.height)) : std::string(),
        row.hidden ? R"( hidden="1")" : "");
    rows_xml += cells;
    rows_xml += "</row>";
  }
  const std::string dimension = min_r == UINT32_MAX
                                    ? std::string("A1:A1")
                                    : cell_ref(min_r, min_c) + ":" + cell_ref(max_r, max_c);
  std::string tail;
  if (!merges.empty()) {
    tail = fmt::format(R"(<mergeCells count="{}">)", merges.size());
    for (const auto& m : merges) tail += fmt::format(R"(<mergeCell ref="{}"/>)", m);
    tail += "</mergeCells>";
  }
  return worksheet_xml(dimension, cols.empty() ? std::string() : "<cols>" + cols + "</cols>",
                       rows_xml, tail);
}

std::string defined_names_xml(const pugi::xml_node& root) {
  std::string out;
  for (auto names : root.children()) {
    if (!matches(names, "Names")) continue;
    for (auto named : names.children()) {
      if (!matches(named, "NamedRange")) continue;
      const auto name = attr(named, "Name");
      const auto refers = attr(named, "RefersTo");
      if (!name || !refers) continue;
      const auto text = strip_leading_equals(*refers);
      if (text.empty()) continue;
      auto a1 = convert_r1c1_formula(text, 0, 0, false);
      if (!a1) continue;
      if ((name->starts_with("_xlnm") && name->size() > 4) || *name == "_FilterDatabase") continue;
      out += fmt::format(R"(<definedName name="{}"{}>{}</definedName>)", escape_xml_attr(*name),
                         flag_attr(named, "Hidden") ? R"( hidden="1")" : "", escape_xml_text(*a1));
    }
  }
  return out;
}

}  // namespace

EngineResult<ConversionResult> read_spreadsheetml_2003(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination) {
  std::string text;
  {
    std::ifstream in(source, std::ios::binary);
    if (!in)
      return std::unexpected(
          io_error_to_engine_error(std::error_code(errno, std::system_category())));
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      return std::unexpected(
          io_error_to_engine_error(std::error_code(EIO, std::system_category())));
    }
  }
  if (!pelto::encoding::is_valid_utf8(text)) {
    return std::unexpected(EngineError::io("stream did not contain valid UTF-8"));
  }
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size(),
                                pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
  auto malformed = [](std::string_view why) {
    return std::unexpected(
        EngineError::workbook(fmt::format("The XML spreadsheet is malformed: {}", why)));
  };
  if (!parsed) {
    return malformed(fmt::format("{} at byte {}", parsed.description(), parsed.offset));
  }
  for (auto node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) {
      return malformed("document type declarations are not allowed");
    }
  }
  const auto root = doc.document_element();
  if (!matches(root, "Workbook")) {
    return std::unexpected(EngineError::workbook(
        "This is not an XML spreadsheet: its root element is not a Workbook."));
  }
  std::vector<ConvertedSheet> sheets;
  std::vector<std::string> worksheets;
  std::uint64_t cells = 0;
  for (auto ws : root.children()) {
    if (!matches(ws, "Worksheet")) continue;
    ConvertedSheet sheet;
    if (auto name = attr(ws, "Name")) {
      sheet.name = std::string(*name);
    } else {
      sheet.name = fmt::format("Sheet{}", sheets.size() + 1);
    }
    pugi::xml_node options;
    for (auto c : ws.children()) {
      if (c.type() == pugi::node_element && local_name(c.name()) == "WorksheetOptions") {
        options = c;
        break;
      }
    }
    if (options) {
      for (auto c : options.children()) {
        if (!matches(c, "Visible", kExcelNs)) continue;
        const auto v = trim(c.child_value());
        if (v == "SheetHidden") sheet.state = "hidden";
        if (v == "SheetVeryHidden") sheet.state = "veryHidden";
      }
    }
    worksheets.push_back(sheet_xml(first_child(ws, "Table"), cells));
    sheets.push_back(std::move(sheet));
  }
  if (sheets.empty()) {
    return std::unexpected(EngineError::workbook("The XML spreadsheet has no worksheets."));
  }
  auto written = write_minimal_xlsx(destination, sheets, defined_names_xml(root), worksheets, {},
                                    default_styles_xml());
  if (!written) return std::unexpected(std::move(written.error()));
  return ConversionResult{sheets.size(), cells};
}

}  // namespace xlsx_engine
