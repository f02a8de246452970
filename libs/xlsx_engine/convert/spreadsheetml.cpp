#include "xlsx_engine/convert/spreadsheetml.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/convert/legacy_book.hpp"
#include "xlsx_engine/convert/xlsx_writer.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::string_view kSpreadsheetNs = "urn:schemas-microsoft-com:office:spreadsheet";
constexpr std::string_view kExcelNs = "urn:schemas-microsoft-com:office:excel";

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

// One element's attributes by local name, the first of a name winning, their values unescaped
// with XML's white space in attributes read as spaces; its namespace declarations apart.
struct Attributes {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, std::string>> declarations;  // prefix ("" the default), uri

  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& [local, value] : values) {
      if (local == name) return std::string_view(value);
    }
    return std::nullopt;
  }
  std::optional<double> number(std::string_view name) const {
    auto a = get(name);
    return a ? parse_double(*a) : std::nullopt;
  }
  bool flag(std::string_view name) const {
    auto a = get(name);
    if (!a) return false;
    auto t = trim(*a);
    return t == "true" || t == "True" || t == "TRUE" || t == "1";
  }
  // An index or span within 1..limit.
  std::optional<std::uint64_t> bounded(std::string_view name, double limit) const {
    auto v = number(name);
    if (!v || *v < 1 || *v > limit) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  }
};

EngineResult<Attributes> read_attributes(const XmlTag& tag) {
  Attributes out;
  auto scanner = tag.attributes();
  std::string raw;
  while (true) {
    auto next = scanner.next();
    if (!next) return std::unexpected(xml_error_to_engine_error(next.error()));
    if (!*next) return out;
    raw.clear();
    const std::string_view value = (*next)->raw_value;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      raw.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    }
    auto unescaped = unescape_xml_value(raw);
    if (!unescaped) return std::unexpected(xml_error_to_engine_error(unescaped.error()));
    const std::string_view name = (*next)->name;
    if (name == "xmlns") {
      out.declarations.emplace_back("", std::move(*unescaped));
    } else if (name.starts_with("xmlns:")) {
      out.declarations.emplace_back(std::string(name.substr(6)), std::move(*unescaped));
    } else if (!name.starts_with("xmlns")) {
      std::string local(xml_local_name(name));
      bool seen = false;
      for (const auto& [n, v] : out.values) seen = seen || n == local;
      if (!seen) out.values.emplace_back(std::move(local), std::move(*unescaped));
    }
  }
}

// The file's bytes for the XML reader, a piece at a time, checked to be UTF-8 as they go.
class Utf8FileSource {
 public:
  explicit Utf8FileSource(int fd) : fd_(fd) {}
  bool invalid() const { return invalid_; }
  const std::optional<int>& read_error() const { return read_error_; }

  std::expected<std::size_t, std::string> operator()(char* buffer, std::size_t capacity) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      read_error_ = errno;
      return std::unexpected(std::string("read failed"));
    }
    const std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (piece.empty()) {
      if (!carry_.empty()) return fail();
      return 0;
    }
    // The last sequence may go on in the next piece: it is checked with it.
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, piece.size()); ++back) {
      const auto lead = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((lead & 0xC0) == 0x80) continue;
      const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (length > back) cut = piece.size() - back;
      break;
    }
    carry_.append(piece.substr(0, cut));
    if (!pelto::encoding::is_valid_utf8(carry_)) return fail();
    carry_.assign(piece.substr(cut));
    return piece.size();
  }

 private:
  std::expected<std::size_t, std::string> fail() {
    invalid_ = true;
    return std::unexpected(std::string("not UTF-8"));
  }

  int fd_;
  std::string carry_;
  bool invalid_ = false;
  std::optional<int> read_error_;
};

// A retained row: its cells' XML one after another, and where each cell's lies.
struct HeldRow {
  struct Cell {
    std::uint32_t col;
    std::uint32_t at, size;  // in xml
  };
  std::uint32_t row0;
  std::optional<double> height;
  bool hidden = false;
  std::string xml;
  std::vector<Cell> cells;
};

// One worksheet's Table as it streams by: its columns, its rows with their cells' XML held until
// the merged ranges of the whole table are known, then the worksheet text.
class TableWriter {
 public:
  TableWriter(ConversionBudget& budget, std::uint64_t& sheet_text)
      : budget_(budget), sheet_text_(sheet_text) {}

  void column(const Attributes& a) {
    const auto index = a.bounded("Index", 16384);
    const std::uint64_t col0 = index ? *index - 1 : next_col_;
    const std::uint64_t span = a.bounded("Span", 1048576).value_or(0);
    next_col_ = std::min<std::uint64_t>(col0 + 1 + span, 16384);
    const auto width = a.number("Width");
    const bool hidden = a.flag("Hidden");
    if (!(width && *width > 0) && !hidden) return;
    cols_ += fmt::format(
        R"(<col min="{}" max="{}"{}{}/>)", col0 + 1,
        std::min<std::uint64_t>(col0 + span + 1, 16384),
        width && *width > 0 ? fmt::format(R"( width="{}")", plain_number(*width)) : std::string(),
        hidden ? R"( hidden="1")" : "");
  }

  void row_start(const Attributes& a) {
    const auto index = a.bounded("Index", 1048576);
    const std::uint64_t row0 = index ? *index - 1 : next_row_;
    const std::uint64_t span = a.bounded("Span", 1048576).value_or(0);
    next_row_ = std::min<std::uint64_t>(row0 + 1 + span, 1048576);
    row_ = HeldRow{static_cast<std::uint32_t>(std::min<std::uint64_t>(row0, 1048575)),
                   {},
                   a.flag("Hidden"),
                   {},
                   {}};
    if (auto h = a.number("Height"); h && *h > 0) row_.height = *h;
    cell_next_ = 0;
  }

  void row_end() {
    if (row_.height || row_.hidden || !row_.cells.empty()) rows_.push_back(std::move(row_));
    row_ = {};
  }

  // A cell's start: its place, its merge and its formula.
  void cell_start(const Attributes& a) {
    const auto ci = a.bounded("Index", 16384);
    const std::uint64_t col0 = ci ? *ci - 1 : std::min<std::uint64_t>(cell_next_, 16383);
    const std::uint64_t across = a.bounded("MergeAcross", 1048576).value_or(0);
    const std::uint64_t down = a.bounded("MergeDown", 1048576).value_or(0);
    const std::uint64_t end_col = col0 + across;
    cell_next_ = std::min<std::uint64_t>(end_col + 1, 16384);
    cell_row_ = row_.row0;
    cell_col_ = static_cast<std::uint32_t>(col0);
    ref_ = cell_ref(cell_row_, cell_col_);
    if (across || down) {
      merges_.push_back(fmt::format(
          "{}:{}", ref_,
          cell_ref(static_cast<std::uint32_t>(std::min<std::uint64_t>(cell_row_ + down, 1048575)),
                   static_cast<std::uint32_t>(std::min<std::uint64_t>(end_col, 16383)))));
    }
    formula_.clear();
    formula_text_ = 0;
    if (auto f = a.get("Formula")) {
      const auto text = strip_leading_equals(*f);
      if (!text.empty()) {
        if (auto a1 = convert_r1c1_formula(text, cell_row_, cell_col_, true)) {
          formula_ = "<f>" + escape_xml_text(*a1) + "</f>";
          formula_text_ = a1->size();
        }
      }
    }
  }

  // The cell's end: its Data element's type and joined text, when it had one.
  std::optional<std::string_view> cell_end(std::optional<std::string> type, const std::string& text,
                                           bool has_data) {
    std::string xml;
    std::uint64_t bytes = formula_text_;
    if (!has_data) {
      if (!formula_.empty()) xml = fmt::format(R"(<c r="{}">{}</c>)", ref_, formula_);
    } else {
      const std::string_view kind = type ? std::string_view(*type) : "String";
      auto as_string = [&] {
        bytes += text.size();
        return fmt::format(
            R"(<c r="{}" t="inlineStr">{}<is><t xml:space="preserve">{}</t></is></c>)", ref_,
            formula_, escape_xml_text(text));
      };
      if (kind == "Error") {
        bytes += text.size();
        xml = fmt::format(R"(<c r="{}" t="e">{}<v>{}</v></c>)", ref_, formula_,
                          escape_xml_text(trim(text)));
      } else if (kind == "Number") {
        if (auto v = parse_double(text); v && std::isfinite(*v)) {
          xml = fmt::format(R"(<c r="{}">{}<v>{}</v></c>)", ref_, formula_, plain_number(*v));
        } else {
          xml = as_string();
        }
      } else if (kind == "Boolean") {
        const auto t = trim(text);
        const bool on = t == "true" || t == "True" || t == "TRUE" || t == "1";
        xml = fmt::format(R"(<c r="{}" t="b">{}<v>{}</v></c>)", ref_, formula_, on ? 1 : 0);
      } else if (kind == "DateTime") {
        if (auto serial = parse_iso_datetime_serial(trim(text))) {
          xml = date_cell_xml(ref_, formula_, std::nullopt, *serial);
        } else {
          xml = as_string();
        }
      } else {
        xml = as_string();
      }
    }
    if (xml.empty()) return std::nullopt;
    if (auto refused = budget_.spend(sheet_text_, bytes)) return refused;
    row_.cells.push_back({cell_col_, static_cast<std::uint32_t>(row_.xml.size()),
                          static_cast<std::uint32_t>(xml.size())});
    row_.xml += xml;
    return std::nullopt;
  }

  // The worksheet text, the cells on merged-away and repeated positions left out.
  std::string finish(std::uint64_t& total_cells) {
    const MergedArea area(merges_);
    std::unordered_set<std::uint64_t> written;
    std::uint32_t min_r = UINT32_MAX, min_c = UINT32_MAX, max_r = 0, max_c = 0;
    std::string rows_xml;
    std::string cells;
    for (auto& row : rows_) {
      cells.clear();
      for (const auto& cell : row.cells) {
        if (area.drops(row.row0, cell.col)) continue;
        if (!written.insert(MergedArea::key(row.row0, cell.col)).second) continue;
        cells.append(row.xml, cell.at, cell.size);
        ++total_cells;
        min_r = std::min(min_r, row.row0);
        min_c = std::min(min_c, cell.col);
        max_r = std::max(max_r, row.row0);
        max_c = std::max(max_c, cell.col);
      }
      row.xml = {};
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
    if (!merges_.empty()) {
      tail = fmt::format(R"(<mergeCells count="{}">)", merges_.size());
      for (const auto& m : merges_) tail += fmt::format(R"(<mergeCell ref="{}"/>)", m);
      tail += "</mergeCells>";
    }
    return worksheet_xml(dimension, cols_.empty() ? std::string() : "<cols>" + cols_ + "</cols>",
                         rows_xml, tail);
  }

 private:
  ConversionBudget& budget_;
  std::uint64_t& sheet_text_;
  std::string cols_;
  std::uint64_t next_col_ = 0, next_row_ = 0, cell_next_ = 0;
  std::vector<HeldRow> rows_;
  std::vector<std::string> merges_;
  HeldRow row_{};
  std::uint32_t cell_row_ = 0, cell_col_ = 0;
  std::string ref_;
  std::string formula_;
  std::uint64_t formula_text_ = 0;
};

// What an element is to the reader, by its place and name.
enum class Role : std::uint8_t {
  Skipped,  // read past, its content unused
  Workbook,
  Worksheet,
  Table,
  Column,  // read at its start tag; what it holds is not
  Row,
  Cell,
  Data,  // the first Data of a cell: all the text inside it is the cell's
  InData,
  Options,  // the first WorksheetOptions of a worksheet
  Visible,
  Names,
  NamedRange,
};

struct Frame {
  Role role;
  std::size_t declarations = 0;  // pushed by this element
};

// The SpreadsheetML document read as it streams: every worksheet's text as its Table ends, and
// the defined names, within the conversion's budget.
class SpreadsheetMlReader {
 public:
  EngineResult<void> run(XmlReader& reader, const Utf8FileSource& source) {
    while (true) {
      auto event = reader.next();
      if (!event) {
        if (source.invalid()) {
          return std::unexpected(EngineError::io("stream did not contain valid UTF-8"));
        }
        if (source.read_error()) {
          return std::unexpected(io_error_to_engine_error(
              std::error_code(*source.read_error(), std::system_category())));
        }
        return malformed(fmt::format("{} at byte {}", event.error().message, event.error().offset));
      }
      if (auto handled = handle(*event); !handled) return handled;
      if (event->kind == XmlEventKind::Eof) break;
    }
    if (!saw_root_) return not_a_workbook();
    return {};
  }

  std::vector<ConvertedSheet> sheets;
  std::vector<std::string> worksheets;
  std::string defined_names;
  std::uint64_t cells = 0;

 private:
  static std::unexpected<EngineError> malformed(std::string_view why) {
    return std::unexpected(
        EngineError::workbook(fmt::format("The XML spreadsheet is malformed: {}", why)));
  }
  static std::unexpected<EngineError> not_a_workbook() {
    return std::unexpected(EngineError::workbook(
        "This is not an XML spreadsheet: its root element is not a Workbook."));
  }
  std::unexpected<EngineError> refused(std::string_view why) const {
    return std::unexpected(
        EngineError::workbook(fmt::format("Sheet {}: {}", sheets.back().name, why)));
  }

  EngineResult<void> handle(const XmlEvent& event) {
    switch (event.kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        if (auto started = start(event.tag()); !started) return started;
        if (event.kind == XmlEventKind::Empty) return end();
        return {};
      }
      case XmlEventKind::End:
        return end();
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        return text(event.text, event.kind == XmlEventKind::CData);
      case XmlEventKind::Reference: {
        if (!takes_text()) return {};
        auto text = resolve_text_reference(event.text);
        // An entity XML does not define is kept as it stands.
        return append_text(text ? *text : "&" + std::string(event.text) + ";");
      }
      case XmlEventKind::DocType:
        return malformed("document type declarations are not allowed");
      default:
        // Markup between texts ends a run of text: a CR LF pair is not cut across it.
        after_cr_ = false;
        return {};
    }
  }

  bool takes_text() const {
    if (frames_.empty()) return false;
    const Role role = frames_.back().role;
    return role == Role::Data || role == Role::InData || (role == Role::Visible && !visible_done_);
  }

  EngineResult<void> text(std::string_view piece, bool cdata) {
    if (!takes_text()) {
      after_cr_ = false;
      return {};
    }
    std::string read;
    append_xml_text(read, piece, after_cr_);
    if (cdata) after_cr_ = false;
    return append_text(read);
  }

  EngineResult<void> append_text(std::string_view piece) {
    if (frames_.back().role == Role::Visible) {
      visible_text_ += piece;
      return {};
    }
    data_text_ += piece;
    if (data_text_.size() > budget_.limits().cell_text)
      return refused("too much text in one cell.");
    return {};
  }

  // The namespace of a qualified name, by the declarations in scope.
  std::string_view namespace_of(std::string_view name) const {
    const auto colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : name.substr(0, colon);
    for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return {};
  }

  bool matches(std::string_view name, std::string_view local,
               std::string_view other_ns = kSpreadsheetNs) const {
    if (xml_local_name(name) != local) return false;
    const auto ns = namespace_of(name);
    return ns.empty() || ns == kSpreadsheetNs || ns == other_ns;
  }

  // A tag whose content is not read still has well-formed attributes.
  static EngineResult<void> check_attributes(const XmlTag& tag) {
    auto scanner = tag.attributes();
    while (true) {
      auto next = scanner.next();
      if (!next) return malformed(next.error().message);
      if (!*next) return {};
      if (!holds_reference((*next)->raw_value)) continue;
      if (auto value = unescape_xml_value((*next)->raw_value); !value) {
        return malformed(value.error().message);
      }
    }
  }

  EngineResult<void> start(const XmlTag& tag) {
    after_cr_ = false;
    const Role parent = frames_.empty() ? Role::Workbook : frames_.back().role;
    if (!frames_.empty() && (parent == Role::Skipped || parent == Role::Column)) {
      frames_.push_back({Role::Skipped});
      return check_attributes(tag);
    }
    if (parent == Role::Data || parent == Role::InData) {
      frames_.push_back({Role::InData});
      return check_attributes(tag);
    }
    if (parent == Role::Visible) visible_done_ = visible_done_ || !visible_text_.empty();
    auto attributes = read_attributes(tag);
    if (!attributes) return malformed(attributes.error().message);
    Frame frame{Role::Skipped, attributes->declarations.size()};
    for (auto& d : attributes->declarations) declarations_.push_back(std::move(d));
    const std::string_view name = tag.name();
    if (frames_.empty()) {
      if (saw_root_ || !matches(name, "Workbook")) return not_a_workbook();
      saw_root_ = true;
      frame.role = Role::Workbook;
    } else if (parent == Role::Workbook) {
      if (matches(name, "Worksheet")) {
        frame.role = Role::Worksheet;
        ConvertedSheet sheet;
        if (auto n = attributes->get("Name")) {
          sheet.name = std::string(*n);
        } else {
          sheet.name = fmt::format("Sheet{}", sheets.size() + 1);
        }
        sheets.push_back(std::move(sheet));
        worksheets.emplace_back();
        sheet_text_ = 0;
        table_seen_ = options_seen_ = false;
      } else if (matches(name, "Names")) {
        frame.role = Role::Names;
      }
    } else if (parent == Role::Worksheet) {
      if (!table_seen_ && matches(name, "Table")) {
        frame.role = Role::Table;
        table_seen_ = true;
        table_.emplace(budget_, sheet_text_);
      } else if (!options_seen_ && xml_local_name(name) == "WorksheetOptions") {
        frame.role = Role::Options;
        options_seen_ = true;
      }
    } else if (parent == Role::Options) {
      if (matches(name, "Visible", kExcelNs)) {
        frame.role = Role::Visible;
        visible_text_.clear();
        visible_done_ = false;
      }
    } else if (parent == Role::Table) {
      if (matches(name, "Column")) {
        table_->column(*attributes);
        frame.role = Role::Column;
      } else if (matches(name, "Row")) {
        table_->row_start(*attributes);
        frame.role = Role::Row;
      }
    } else if (parent == Role::Row) {
      if (matches(name, "Cell")) {
        table_->cell_start(*attributes);
        frame.role = Role::Cell;
        has_data_ = false;
        data_type_.reset();
        data_text_.clear();
      }
    } else if (parent == Role::Cell) {
      if (!has_data_ && matches(name, "Data")) {
        frame.role = Role::Data;
        has_data_ = true;
        if (auto t = attributes->get("Type")) data_type_ = std::string(*t);
      }
    } else if (parent == Role::Names) {
      if (matches(name, "NamedRange")) named_range(*attributes);
    }
    frames_.push_back(frame);
    return {};
  }

  EngineResult<void> end() {
    after_cr_ = false;
    if (frames_.empty()) return {};
    const Frame frame = frames_.back();
    frames_.pop_back();
    declarations_.resize(declarations_.size() - frame.declarations);
    switch (frame.role) {
      case Role::Cell:
        if (auto why = table_->cell_end(data_type_, data_text_, has_data_)) return refused(*why);
        data_text_.clear();
        break;
      case Role::Row:
        table_->row_end();
        break;
      case Role::Table:
        worksheets.back() = table_->finish(cells);
        table_.reset();
        break;
      case Role::Worksheet:
        if (!table_seen_) worksheets.back() = worksheet_xml("A1:A1", "", "", "");
        break;
      case Role::Visible: {
        const auto v = trim(visible_text_);
        if (v == "SheetHidden") sheets.back().state = "hidden";
        if (v == "SheetVeryHidden") sheets.back().state = "veryHidden";
        break;
      }
      default:
        break;
    }
    return {};
  }

  void named_range(const Attributes& a) {
    const auto name = a.get("Name");
    const auto refers = a.get("RefersTo");
    if (!name || !refers) return;
    const auto text = strip_leading_equals(*refers);
    if (text.empty()) return;
    auto a1 = convert_r1c1_formula(text, 0, 0, false);
    if (!a1) return;
    if ((name->starts_with("_xlnm") && name->size() > 4) || *name == "_FilterDatabase") return;
    defined_names +=
        fmt::format(R"(<definedName name="{}"{}>{}</definedName>)", escape_xml_attr(*name),
                    a.flag("Hidden") ? R"( hidden="1")" : "", escape_xml_text(*a1));
  }

  ConversionBudget budget_;
  std::uint64_t sheet_text_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, std::string>> declarations_;
  bool saw_root_ = false;
  bool table_seen_ = false, options_seen_ = false;
  std::optional<TableWriter> table_;
  bool has_data_ = false;
  std::optional<std::string> data_type_;
  std::string data_text_;
  std::string visible_text_;
  bool visible_done_ = false;
  bool after_cr_ = false;
};

}  // namespace

EngineResult<ConversionResult> read_spreadsheetml_2003(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination) {
  pelto::files::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(
        io_error_to_engine_error(std::error_code(errno, std::system_category())));
  }
  Utf8FileSource bytes(fd.get());
  XmlReader xml([&bytes](char* buffer, std::size_t capacity) { return bytes(buffer, capacity); });
  SpreadsheetMlReader reader;
  if (auto read = reader.run(xml, bytes); !read) return std::unexpected(std::move(read.error()));
  if (reader.sheets.empty()) {
    return std::unexpected(EngineError::workbook("The XML spreadsheet has no worksheets."));
  }
  auto written = write_minimal_xlsx(destination, reader.sheets, reader.defined_names,
                                    reader.worksheets, {}, default_styles_xml());
  if (!written) return std::unexpected(std::move(written.error()));
  return ConversionResult{reader.sheets.size(), reader.cells};
}

}  // namespace xlsx_engine
