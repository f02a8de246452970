#include "xlsx_engine/recalc/external_links.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <unordered_map>

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"
#include "formula/input/cell_input.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/external_links.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/recalc/rels_normalize.hpp"
#include "xlsx_engine/reply/response.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with_drive(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(char(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return replace_invalid_utf8(out);
}

std::string backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// "." components removed, each ".." removing the one before it.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  const bool absolute = path.starts_with('/');
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      auto piece = path.substr(start, i - start);
      start = i + 1;
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!absolute) {
          parts.push_back(piece);
        }
        continue;
      }
      parts.push_back(piece);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// Calls f on every element of the document in document order, without recursion.
template <class F>
void for_each_element(const pugi::xml_document& doc, F&& f) {
  pugi::xml_node node = doc.first_child();
  while (node) {
    if (node.type() == pugi::node_element) f(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
}

std::unordered_map<std::string, std::string> read_relationships_map(std::string_view text) {
  std::unordered_map<std::string, std::string> map;
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return map;
  for_each_element(doc, [&](const pugi::xml_node& e) {
    if (xml_local_name(e.name()) != std::string_view("Relationship")) return;
    auto id = e.attribute("Id"), target = e.attribute("Target");
    if (id && target) map.emplace(id.value(), target.value());
  });
  return map;
}

std::string workbook_part_target(std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

pugi::xml_attribute attribute_by_local_name(const pugi::xml_node& e, std::string_view name) {
  for (auto a : e.attributes())
    if (xml_local_name(a.name()) == name) return a;
  return {};
}

// The package opened for the link commands: none when the file cannot be opened.
EngineResult<std::optional<Archive>> open_package(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::optional<Archive>{};
  ::close(fd);
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(zip_error_to_engine_error(archive.error()));
  return std::optional<Archive>{std::move(*archive)};
}

struct WorkbookParts {
  std::string workbook;
  std::unordered_map<std::string, std::string> rels;
};

std::optional<WorkbookParts> read_workbook_parts(Archive& archive) {
  auto workbook = read_metadata_part(archive, "xl/workbook.xml");
  auto rels = read_metadata_part(archive, "xl/_rels/workbook.xml.rels");
  if (!workbook || !rels) return std::nullopt;
  return WorkbookParts{std::move(*workbook), read_relationships_map(*rels)};
}

// Raw scanning of worksheet text: elements by local name with any prefix,
// attribute values in either quote.
struct RawElement {
  std::string_view tag;      // between "<" and ">"
  std::string_view content;  // empty for an empty element
  std::size_t end = 0;       // position after the element
};

bool tag_delimiter(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

std::optional<RawElement> find_xml_element(std::string_view text, std::string_view name,
                                           std::size_t from, std::size_t limit) {
  for (std::size_t i = text.find('<', from); i != std::string_view::npos && i < limit;
       i = text.find('<', i + 1)) {
    std::size_t j = i + 1;
    while (j < text.size() && !tag_delimiter(text[j])) ++j;
    if (j >= text.size()) return std::nullopt;
    const auto qualified = text.substr(i + 1, j - i - 1);
    if (xml_local_name(qualified) != name || qualified.starts_with('/')) continue;
    const auto close = text.find('>', j);
    if (close == std::string_view::npos) return std::nullopt;
    RawElement e;
    e.tag = text.substr(i + 1, close - i - 1);
    if (e.tag.ends_with('/')) {
      e.end = close + 1;
      return e;
    }
    const std::string closing = "</" + std::string(qualified) + ">";
    const auto stop = text.find(closing, close + 1);
    if (stop == std::string_view::npos) return std::nullopt;
    e.content = text.substr(close + 1, stop - close - 1);
    e.end = stop + closing.size();
    return e;
  }
  return std::nullopt;
}

std::optional<std::string_view> xml_attribute_text(std::string_view tag, std::string_view name) {
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (!(tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) continue;
    std::size_t j = i + 1;
    std::size_t k = j;
    while (k < tag.size() && tag[k] != '=' && !tag_delimiter(tag[k])) ++k;
    if (k + 1 >= tag.size() || tag[k] != '=') continue;
    if (xml_local_name(tag.substr(j, k - j)) != name) continue;
    const char quote = tag[k + 1];
    if (quote != '"' && quote != '\'') continue;
    const auto stop = tag.find(quote, k + 2);
    if (stop == std::string_view::npos) return std::nullopt;
    return tag.substr(k + 2, stop - k - 2);
  }
  return std::nullopt;
}

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const auto semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const auto entity = text.substr(i + 1, semi - i - 1);
    std::string replacement;
    if (entity == "amp")
      replacement = "&";
    else if (entity == "lt")
      replacement = "<";
    else if (entity == "gt")
      replacement = ">";
    else if (entity == "quot")
      replacement = "\"";
    else if (entity == "apos")
      replacement = "'";
    else if (entity.starts_with('#') && entity.size() > 1) {
      std::uint32_t cp = 0;
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const auto digits = entity.substr(hex ? 2 : 1);
      auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() &&
          cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        pelto::encoding::append_utf8(replacement, char32_t(cp));
      }
    }
    if (replacement.empty()) {
      out.push_back('&');
      continue;
    }
    out += replacement;
    i = semi;
  }
  return out;
}

// A cached cell's reference: three letters at most, but any row the cache can
// hold, as an external book's cached rows are kept whatever they name.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell_ref(std::string_view ref) {
  const auto cell = formula::a1::parse_cell(ref, {.columns = UINT64_MAX, .rows = UINT32_MAX});
  if (!cell) return std::nullopt;
  return std::pair{std::uint32_t(cell->row), std::uint32_t(cell->column)};
}

CachedValue cached_cell_value(std::string_view tag, std::string_view content) {
  CachedValue v;
  const auto type = xml_attribute_text(tag, "t").value_or("");
  auto value = find_xml_element(content, "v", 0, content.size());
  const std::optional<std::string_view> raw =
      value ? std::optional<std::string_view>(value->content) : std::nullopt;
  if (type == "b") {
    v.kind = CachedValue::Kind::Bool;
    v.boolean = raw && (*raw == "true" || *raw == "1");
  } else if (type == "e") {
    v.kind = CachedValue::Kind::Error;
    v.text = raw ? xml_unescape(*raw) : std::string();
  } else if (type == "str") {
    v.kind = CachedValue::Kind::Text;
    v.text = raw ? xml_unescape(*raw) : std::string();
  } else if (raw && !raw->empty()) {
    double number = 0;
    const auto trimmed = pelto::encoding::trim_unicode_white_space(*raw);
    auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    if (!trimmed.empty() && ec == std::errc() && p == trimmed.data() + trimmed.size()) {
      v.kind = CachedValue::Kind::Number;
      v.number = number;
    } else {
      v.kind = CachedValue::Kind::Text;
      v.text = xml_unescape(*raw);
    }
  }
  return v;
}

// One [n] external reference found in a formula: its place and what it names.
struct ExternalRef {
  std::size_t begin = 0, end = 0;
  std::uint64_t index = 0;
  std::string sheet;
  enum class Kind { Cell, Area, Columns, Rows } kind = Kind::Cell;
  std::uint32_t row1 = 0, col1 = 0, row2 = 0, col2 = 0;
};

std::size_t skip_dollar(std::string_view t, std::size_t i) {
  return i < t.size() && t[i] == '$' ? i + 1 : i;
}

std::optional<std::uint32_t> read_column(std::string_view t, std::size_t& i) {
  const std::size_t j = skip_dollar(t, i);
  const auto col = formula::a1::read_letters(t.substr(j));
  if (col.length == 0 || col.length > 3 || col.value > formula::a1::kSheetColumns) {
    return std::nullopt;
  }
  i = j + col.length;
  return std::uint32_t(col.value - 1);
}

std::optional<std::uint32_t> read_row(std::string_view t, std::size_t& i) {
  const std::size_t j = skip_dollar(t, i);
  // Eight digits at most are taken; what follows is the caller's to read.
  const auto row = formula::a1::read_digits(t.substr(j, 8));
  if (row.length == 0 || row.value == 0 || row.value > formula::a1::kSheetRows) {
    return std::nullopt;
  }
  i = j + row.length;
  return std::uint32_t(row.value - 1);
}

// The reference that follows the "!" at `i`, written into `ref`.
bool read_reference(std::string_view t, std::size_t i, ExternalRef& ref) {
  auto name_char_after = [&](std::size_t at) {
    return at < t.size() && (std::isalnum(static_cast<unsigned char>(t[at])) || t[at] == '_' ||
                             t[at] == '.' || t[at] == '(');
  };
  std::size_t j = i;
  if (auto col = read_column(t, j)) {
    std::size_t k = j;
    if (auto row = read_row(t, k)) {
      ref.kind = ExternalRef::Kind::Cell;
      ref.row1 = ref.row2 = *row;
      ref.col1 = ref.col2 = *col;
      std::size_t m = k;
      if (m < t.size() && t[m] == ':') {
        std::size_t n = m + 1;
        auto col2 = read_column(t, n);
        auto row2 = col2 ? read_row(t, n) : std::nullopt;
        if (col2 && row2) {
          ref.kind = ExternalRef::Kind::Area;
          ref.row1 = std::min(*row, *row2);
          ref.row2 = std::max(*row, *row2);
          ref.col1 = std::min(*col, *col2);
          ref.col2 = std::max(*col, *col2);
          m = n;
        }
      }
      if (name_char_after(m)) return false;
      ref.end = m;
      return true;
    }
    if (j < t.size() && t[j] == ':') {
      std::size_t n = j + 1;
      if (auto col2 = read_column(t, n); col2 && !name_char_after(n)) {
        ref.kind = ExternalRef::Kind::Columns;
        ref.col1 = std::min(*col, *col2);
        ref.col2 = std::max(*col, *col2);
        ref.end = n;
        return true;
      }
    }
    return false;
  }
  if (auto row = read_row(t, j); row && j < t.size() && t[j] == ':') {
    std::size_t n = j + 1;
    if (auto row2 = read_row(t, n); row2 && !name_char_after(n)) {
      ref.kind = ExternalRef::Kind::Rows;
      ref.row1 = std::min(*row, *row2);
      ref.row2 = std::max(*row, *row2);
      ref.end = n;
      return true;
    }
  }
  return false;
}

// The external references of a formula ([n]Sheet!A1, [n]'My sheet'!A1:B2,
// '[n]My sheet'!A:A), outside string literals.
std::vector<ExternalRef> find_external_refs(std::string_view formula) {
  const auto blanked = blank_string_literals(formula);
  const std::string_view t = blanked;
  std::vector<ExternalRef> refs;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '[') continue;
    std::size_t j = i + 1;
    std::uint64_t n = 0;
    while (j < t.size() && is_digit(t[j]) && n < 1'000'000'000)
      n = n * 10 + std::uint64_t(t[j++] - '0');
    if (j == i + 1 || j >= t.size() || t[j] != ']' || n == 0) continue;
    ExternalRef ref;
    ref.index = n;
    std::size_t k = j + 1;
    std::size_t bang = std::string_view::npos;
    const bool outer_quote = i > 0 && t[i - 1] == '\'';
    if (outer_quote || (k < t.size() && t[k] == '\'')) {
      if (!outer_quote) ++k;
      std::string name;
      while (k < t.size()) {
        if (t[k] == '\'') {
          if (k + 1 < t.size() && t[k + 1] == '\'') {
            name.push_back('\'');
            k += 2;
            continue;
          }
          break;
        }
        name.push_back(formula[k]);
        ++k;
      }
      if (k + 1 >= t.size() || t[k] != '\'' || t[k + 1] != '!') continue;
      ref.sheet = std::move(name);
      bang = k + 1;
      ref.begin = outer_quote ? i - 1 : i;
    } else {
      const std::size_t start = k;
      while (k < t.size() && (std::isalnum(static_cast<unsigned char>(t[k])) || t[k] == '_' ||
                              t[k] == '.' || static_cast<unsigned char>(t[k]) >= 0x80))
        ++k;
      if (k == start || k >= t.size() || t[k] != '!') continue;
      ref.sheet = std::string(formula.substr(start, k - start));
      bang = k;
      ref.begin = i;
    }
    if (!read_reference(t, bang + 1, ref)) continue;
    i = ref.end - 1;
    refs.push_back(std::move(ref));
  }
  return refs;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string number_literal(double n) {
  if (!std::isfinite(n)) return "0";
  return fmt::format("{}", n);
}

// The literal of one linked cell, or none for an error value.
std::optional<std::string> cell_literal(const formula::Value& v) {
  switch (v.kind()) {
    case formula::Value::Kind::Number:
      return number_literal(v.number());
    case formula::Value::Kind::Text: {
      std::string out = "\"";
      for (char c : v.text()) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
      }
      return out + "\"";
    }
    case formula::Value::Kind::Bool:
      return std::string(v.boolean() ? "TRUE" : "FALSE");
    case formula::Value::Kind::Error:
      return std::nullopt;
    default:
      return std::string("0");
  }
}

constexpr std::uint64_t kMaxLinkedRangeCells = 65536;

// The text that replaces the reference, or none when it stays as written.
std::optional<std::string> resolve_reference(const ExternalRef& ref, const RecalcModel& linked) {
  const auto& names = linked.workbook.sheet_names();
  int sheet = -1;
  for (std::size_t s = 0; s < names.size(); ++s)
    if (ascii_iequal(names[s], ref.sheet)) {
      sheet = int(s);
      break;
    }
  if (sheet < 0) return std::nullopt;
  std::uint64_t r1 = ref.row1, r2 = ref.row2, c1 = ref.col1, c2 = ref.col2;
  const auto [used_rows, used_cols] = linked.workbook.used_size(sheet);
  if (ref.kind == ExternalRef::Kind::Columns) {
    if (used_rows <= 0) return std::nullopt;
    r1 = 0;
    r2 = std::uint64_t(used_rows - 1);
  } else if (ref.kind == ExternalRef::Kind::Rows) {
    if (used_cols <= 0) return std::nullopt;
    c1 = 0;
    c2 = std::uint64_t(used_cols - 1);
  }
  if ((r2 - r1 + 1) * (c2 - c1 + 1) > kMaxLinkedRangeCells) return std::nullopt;
  if (ref.kind == ExternalRef::Kind::Cell)
    return cell_literal(linked.workbook.value(sheet, int(r1), int(c1)));
  std::string out = "{";
  for (auto r = r1; r <= r2; ++r) {
    if (r > r1) out.push_back(';');
    for (auto c = c1; c <= c2; ++c) {
      if (c > c1) out.push_back(',');
      auto literal = cell_literal(linked.workbook.value(sheet, int(r), int(c)));
      if (!literal) return std::nullopt;
      out += *literal;
    }
  }
  return out + "}";
}

// Loads a linked workbook only when it is a regular file, checked on a
// descriptor opened without blocking, so a FIFO or a device can neither hang
// nor flood the request; the load goes through that same descriptor.
std::unique_ptr<RecalcModel> load_linked_workbook(const std::string& source) {
  if (!is_host_local_source(source)) return nullptr;
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st{};
  std::unique_ptr<RecalcModel> model;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    auto loaded = normalize_package_rels(fmt::format("/dev/fd/{}", fd));
    if (loaded) {
      model = std::make_unique<RecalcModel>(std::move(*loaded));
      pin_unevaluable_formula_cells(*model);
      // A linked book whose formulas run past the budget is not taken: its cached values stay.
      if (!model->workbook.recalculate()) model.reset();
    }
  }
  ::close(fd);
  return model;
}

std::string formula_at(const ModelSheet& sheet, const ModelFormulaCell& cell) {
  const auto& f = sheet.formulas[cell.formula];
  if (f.row == cell.row && f.col == cell.col) return f.text;
  return translate_formula(f.text, cell.row - f.row, cell.col - f.col).value_or(f.text);
}

void describe_cached(const FileValue& cached, UpdatedLinkCell& out) {
  switch (cached.index()) {
    case 1:
      out.formatted = std::get<bool>(cached) ? "TRUE" : "FALSE";
      out.kind = ValueKind::Boolean;
      break;
    case 2:
      out.formatted = formula::number_text(std::get<double>(cached));
      out.number = std::get<double>(cached);
      out.kind = ValueKind::Number;
      break;
    case 3:
      out.formatted = *std::get<formula::TextPtr>(cached);
      out.kind = ValueKind::Text;
      break;
    case 4:
      out.formatted = std::string(formula::error_text(std::get<formula::ErrorCode>(cached)));
      out.kind = ValueKind::Error;
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<std::string> external_link_source(std::string_view raw_target,
                                                std::string_view workbook_path) {
  const auto t = pelto::encoding::trim_unicode_white_space(raw_target);
  if (t.starts_with("file://")) {
    const auto rest = t.substr(7);
    if (rest.starts_with('/')) {
      const auto after = rest.substr(1);
      return percent_decode(starts_with_drive(after) ? after : rest);
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return "\\\\" + std::string(rest.substr(0, slash)) + "\\" +
           backslashes(percent_decode(rest.substr(slash + 1)));
  }
  if (t.starts_with("//")) return "\\\\" + backslashes(percent_decode(t.substr(2)));
  if (t.find("://") != std::string_view::npos) return std::nullopt;
  if (t.starts_with('\\') || t.starts_with('/') || starts_with_drive(t)) return std::string(t);
  const auto slash = workbook_path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return normalize_path(std::string(workbook_path.substr(0, slash)) + "/" + std::string(t));
}

EngineResult<std::vector<ExternalLinkPart>> find_external_link_parts(const std::string& path) {
  std::vector<ExternalLinkPart> links;
  auto archive = open_package(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (!*archive) return links;
  auto parts = read_workbook_parts(**archive);
  if (!parts) return links;
  pugi::xml_document doc;
  if (!doc.load_buffer(parts->workbook.data(), parts->workbook.size())) return links;
  std::vector<std::pair<std::uint64_t, std::string>> references;
  std::uint64_t index = 0;
  for_each_element(doc, [&](const pugi::xml_node& e) {
    if (xml_local_name(e.name()) != std::string_view("externalReference")) return;
    ++index;
    if (auto id = attribute_by_local_name(e, "id")) references.emplace_back(index, id.value());
  });
  for (const auto& [n, id] : references) {
    auto rel = parts->rels.find(id);
    if (rel == parts->rels.end()) continue;
    const auto part = workbook_part_target(rel->second);
    auto text = read_metadata_part(**archive, part);
    if (!text) continue;
    ExternalLinkPart link;
    link.index = n;
    pugi::xml_document link_doc;
    if (link_doc.load_buffer(text->data(), text->size())) {
      for_each_element(link_doc, [&](const pugi::xml_node& e) {
        if (xml_local_name(e.name()) != std::string_view("sheetName")) return;
        if (auto val = e.attribute("val")) link.sheet_names.emplace_back(val.value());
      });
    }
    if (const auto slash = part.rfind('/'); slash != std::string::npos) {
      const auto rels_path =
          fmt::format("{}/_rels/{}.rels", part.substr(0, slash), part.substr(slash + 1));
      if (auto rels_text = read_metadata_part(**archive, rels_path)) {
        pugi::xml_document rels_doc;
        if (rels_doc.load_buffer(rels_text->data(), rels_text->size())) {
          bool found = false;
          for_each_element(rels_doc, [&](const pugi::xml_node& r) {
            if (found || xml_local_name(r.name()) != std::string_view("Relationship")) return;
            if (!std::string_view(r.attribute("Type").value()).ends_with("/externalLinkPath"))
              return;
            link.raw_target = r.attribute("Target").value();
            found = true;
          });
        }
      }
    }
    if (auto source = external_link_source(link.raw_target, path))
      link.resolved_path = std::filesystem::path(*source);
    links.push_back(std::move(link));
  }
  return links;
}

std::vector<std::uint64_t> formula_link_indices(std::string_view f) {
  static constexpr std::string_view kStops = " !\"&'()*+,-/;<=>[]^";
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '[') continue;
    std::size_t j = i + 1;
    std::uint64_t n = 0;
    bool overflow = false;
    while (j < f.size() && is_digit(f[j])) {
      if (n > (UINT64_MAX - 9) / 10) overflow = true;
      n = n * 10 + std::uint64_t(f[j] - '0');
      ++j;
    }
    if (j == i + 1 || j >= f.size() || f[j] != ']' || n == 0 || overflow) continue;
    bool counts = false;
    if (j + 1 < f.size()) {
      const char next = f[j + 1];
      counts = !(next == '\t' || next == '\r' || next == '\n' ||
                 kStops.find(next) != std::string_view::npos);
    }
    if (!counts && i > 0 && f[i - 1] == '\'') {
      for (std::size_t k = j + 1; k < f.size(); ++k) {
        if (f[k] != '\'') continue;
        if (k + 1 < f.size() && f[k + 1] == '\'') {
          ++k;
          continue;
        }
        counts = true;
        break;
      }
    }
    if (counts && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

EngineResult<std::vector<ExternalLinkUsage>> read_external_link_usage(const std::string& path) {
  std::vector<ExternalLinkUsage> groups;
  auto archive = open_package(path);
  if (!archive) return std::unexpected(std::move(archive.error()));
  if (!*archive) return groups;
  auto parts = read_workbook_parts(**archive);
  if (!parts) return groups;
  std::unordered_map<std::string, std::string> sheet_of_part;
  pugi::xml_document doc;
  if (doc.load_buffer(parts->workbook.data(), parts->workbook.size())) {
    for_each_element(doc, [&](const pugi::xml_node& e) {
      if (xml_local_name(e.name()) != std::string_view("sheet")) return;
      auto name = e.attribute("name");
      auto id = attribute_by_local_name(e, "id");
      if (!name || !id) return;
      if (auto rel = parts->rels.find(id.value()); rel != parts->rels.end())
        sheet_of_part.emplace(workbook_part_target(rel->second), name.value());
    });
  }
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < (*archive)->entry_count(); ++i) {
    auto name = (*archive)->entry_name(i);
    if (name && name->starts_with("xl/worksheets/sheet") && name->ends_with(".xml"))
      entries.push_back(std::move(*name));
  }
  std::sort(entries.begin(), entries.end());
  std::map<std::uint64_t, std::vector<LinkUsageCell>> found;
  for (const auto& entry : entries) {
    auto text = read_metadata_part(**archive, entry);
    if (!text) continue;
    const std::string_view xml = *text;
    const auto mapped = sheet_of_part.find(entry);
    const std::string sheet = mapped == sheet_of_part.end() ? entry : mapped->second;
    std::unordered_map<std::string, std::string> shared;
    for (std::size_t at = 0;;) {
      auto f = find_xml_element(xml, "f", at, xml.size());
      if (!f) break;
      at = f->end;
      if (xml_attribute_text(f->tag, "t") != "shared" || f->content.empty()) continue;
      if (auto si = xml_attribute_text(f->tag, "si")) shared.emplace(*si, f->content);
    }
    for (std::size_t at = 0;;) {
      auto c = find_xml_element(xml, "c", at, xml.size());
      if (!c) break;
      at = c->end;
      auto f = find_xml_element(c->content, "f", 0, c->content.size());
      if (!f) continue;
      std::string_view raw = f->content;
      if (xml_attribute_text(f->tag, "t") == "shared" && raw.empty()) {
        auto si = xml_attribute_text(f->tag, "si");
        auto it = si ? shared.find(std::string(*si)) : shared.end();
        if (it == shared.end()) continue;
        raw = it->second;
      }
      const auto indices = formula_link_indices(xml_unescape(raw));
      if (indices.empty()) continue;
      auto ref = xml_attribute_text(c->tag, "r");
      auto at_cell = ref ? parse_cell_ref(*ref) : std::nullopt;
      if (!at_cell) continue;
      LinkUsageCell cell{sheet, at_cell->first, at_cell->second,
                         cached_cell_value(c->tag, c->content)};
      for (auto n : indices) found[n].push_back(cell);
    }
  }
  for (auto& [index, cells] : found) {
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
      return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
    });
    groups.push_back({index, std::move(cells)});
  }
  return groups;
}

EngineResult<UpdateExternalLinksResult> update_external_links(const std::string& path) {
  UpdateExternalLinksResult result;
  auto parts = find_external_link_parts(path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  result.links = describe_external_links(*parts);

  std::map<std::uint64_t, std::unique_ptr<RecalcModel>> linked;
  for (const auto& link : result.links) {
    if (!link.reachable || !link.source) continue;
    if (auto model = load_linked_workbook(*link.source))
      linked.emplace(link.index, std::move(model));
  }
  auto loaded = normalize_package_rels(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto& model = *loaded;
  repair_sheet_quoting(model);

  struct Candidate {
    int sheet, row, col;
    std::string formula;
    const FileValue* cached;
    bool rewritten = false;
  };
  std::vector<Candidate> candidates;
  for (int s = 0; s < int(model.sheets.size()); ++s) {
    const auto& sheet = model.sheets[s];
    for (const auto& cell : sheet.formula_cells) {
      auto text = formula_at(sheet, cell);
      if (!references_external_workbook(text)) continue;
      candidates.push_back({s, cell.row, cell.col, std::move(text), &cell.cached});
    }
  }
  pin_unevaluable_formula_cells(model);
  for (auto& c : candidates) {
    auto refs = find_external_refs(c.formula);
    std::string rewritten;
    std::size_t copied = 0;
    bool changed = false;
    for (const auto& ref : refs) {
      auto it = linked.find(ref.index);
      if (it == linked.end()) continue;
      auto literal = resolve_reference(ref, *it->second);
      if (!literal) continue;
      rewritten.append(c.formula, copied, ref.begin - copied);
      rewritten += *literal;
      copied = ref.end;
      changed = true;
    }
    if (!changed) continue;
    rewritten.append(c.formula, copied);
    if (formula::type_input(model.workbook, c.sheet, c.row, c.col, "=" + rewritten)) {
      model.forget_unparsed(c.sheet, c.row, c.col);
      c.rewritten = true;
    }
  }
  if (auto done = model.workbook.recalculate(); !done)
    return std::unexpected(evaluation_stop_error(done.error(), {}));

  const auto& names = model.workbook.sheet_names();
  std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
    return std::tie(names[a.sheet], a.row, a.col) < std::tie(names[b.sheet], b.row, b.col);
  });
  for (const auto& c : candidates) {
    UpdatedLinkCell out;
    out.sheet = names[c.sheet];
    out.row = std::uint32_t(c.row);
    out.column = std::uint32_t(c.col);
    out.formula = c.formula;
    if (c.rewritten) {
      const auto& v = model.workbook.value(c.sheet, c.row, c.col);
      out.formatted = model.workbook.formatted_text(c.sheet, c.row, c.col);
      if (v.is_number()) {
        out.number = v.number();
        out.kind = ValueKind::Number;
      } else if (v.is_text()) {
        out.kind = ValueKind::Text;
      } else if (v.is_bool()) {
        out.kind = ValueKind::Boolean;
      } else if (v.is_error()) {
        out.kind = ValueKind::Error;
      }
    } else {
      describe_cached(*c.cached, out);
    }
    result.cells.push_back(std::move(out));
  }
  return result;
}

nlohmann::json list_external_links_result(const std::vector<ExternalLinkPart>& links) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& link : links) {
    nlohmann::json j;
    j["index"] = link.index;
    j["rawTarget"] = link.raw_target;
    j["sheetNames"] = link.sheet_names;
    j["source"] = link.resolved_path
                      ? nlohmann::json(replace_invalid_utf8(link.resolved_path->native()))
                      : nlohmann::json(nullptr);
    array.push_back(std::move(j));
  }
  return nlohmann::json{{"links", std::move(array)}};
}

}  // namespace xlsx_engine
