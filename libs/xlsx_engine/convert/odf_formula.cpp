#include "xlsx_engine/convert/odf_formula.hpp"

#include <vector>

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"

namespace xlsx_engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = pelto::encoding::decode_utf8_at(text, i, cp);
    if (len == 0) return true;
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
    i += len;
  }
  return false;
}

// The sheet name as an A1 reference spells it; none when it cannot be read.
std::optional<std::string> written_sheet(std::string_view part) {
  if (part.starts_with('$')) part.remove_prefix(1);
  if (part.empty()) return std::string();
  std::string name;
  if (part.front() == '\'') {
    if (part.size() < 2 || part.back() != '\'') return std::nullopt;
    const auto inner = part.substr(1, part.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        if (i + 1 < inner.size() && inner[i + 1] == '\'') {
          name += '\'';
          ++i;
        } else {
          return std::nullopt;
        }
      } else {
        name += inner[i];
      }
    }
  } else {
    name = std::string(part);
  }
  if (name.empty()) return std::nullopt;
  if (has_control_character(name)) return std::nullopt;
  bool plain = !is_digit(name.front());
  for (char c : name) plain = plain && (is_letter(c) || is_digit(c) || c == '_');
  if (plain) return name;
  std::string quoted = "'";
  for (char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::string> written_cell(std::string_view part) {
  std::string out;
  std::size_t i = 0;
  if (i < part.size() && part[i] == '$') out += part[i++];
  const auto letters = formula::a1::read_letters(part.substr(i));
  if (letters.length > 3 || letters.value > formula::a1::kSheetColumns) return std::nullopt;
  for (const char c : part.substr(i, letters.length)) {
    out += c >= 'a' ? static_cast<char>(c - 32) : c;
  }
  i += letters.length;
  if (letters.length > 0 && i < part.size() && part[i] == '$') out += part[i++];
  const auto digits = formula::a1::read_digits(part.substr(i));
  if (digits.length > 7) return std::nullopt;
  out += part.substr(i, digits.length);
  i += digits.length;
  if (i != part.size() || (letters.length == 0 && digits.length == 0) ||
      digits.value > formula::a1::kSheetRows) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> translate_odf_reference(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 2) return std::nullopt;
  std::optional<std::string> first_sheet;
  std::vector<std::string> cells;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const auto dot = parts[k].rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto sheet = written_sheet(parts[k].substr(0, dot));
    if (!sheet) return std::nullopt;
    if (k == 0) {
      first_sheet = *sheet;
    } else if (!sheet->empty() && *sheet != *first_sheet) {
      return std::nullopt;  // a later part may only repeat the first part's sheet
    }
    auto cell = written_cell(parts[k].substr(dot + 1));
    if (!cell) return std::nullopt;
    cells.push_back(std::move(*cell));
  }
  std::string out;
  if (first_sheet && !first_sheet->empty()) out = *first_sheet + "!";
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (k) out += ':';
    out += cells[k];
  }
  return out;
}

std::optional<std::string> translate_odf_formula(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"': {
        out += c;
        ++i;
        while (true) {
          if (i >= text.size()) return std::nullopt;
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              out += "\"\"";
              i += 2;
              continue;
            }
            out += '"';
            ++i;
            break;
          }
          out += text[i++];
        }
        continue;
      }
      case '(':
        ++depth;
        out += c;
        break;
      case ')':
        if (depth == 0) return std::nullopt;
        --depth;
        out += c;
        break;
      case ';':
        out += ',';
        break;
      case '.':
        if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) {
          return std::nullopt;
        }
        out += c;
        break;
      case '[': {
        const auto close = text.find(']', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const auto inner = text.substr(i + 1, close - i - 1);
        if (inner.find('[') != std::string_view::npos) return std::nullopt;
        auto ref = translate_odf_reference(inner);
        if (!ref) return std::nullopt;
        out += *ref;
        i = close + 1;
        continue;
      }
      case '#':
      case '$':
      case '\'':
      case '!':
      case '@':
      case '{':
      case '}':
        return std::nullopt;
      default:
        out += c;
    }
    ++i;
  }
  if (depth != 0) return std::nullopt;
  auto b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  auto e = out.find_last_not_of(" \t\r\n");
  return out.substr(b, e - b + 1);
}

}  // namespace xlsx_engine
