#include "xlsx_engine/xml/xml_util.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {

namespace {

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(cp), error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

std::optional<char32_t> parse_char_reference(std::string_view body) {
  // body is what follows "#".
  std::uint32_t base = 10;
  if (!body.empty() && body[0] == 'x') {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty() || body.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : body) {
    const int digit = base == 16 ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<std::uint32_t>(digit);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<char> predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

bool is_name_char(UChar32 c) {
  if (c == '$' || c == '.' || c == '\\' || c == '_') return true;
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Decodes one character at `i`; an invalid byte decodes as a negative value
// of length one.
UChar32 next_char(std::string_view text, std::size_t& i) {
  UChar32 c;
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), pos,
          static_cast<std::int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

pugi::xml_node find_child_element(const pugi::xml_node& element, std::string_view name) {
  for (auto child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && xml_local_name(child.name()) == name) return child;
  }
  return {};
}

std::optional<std::uint64_t> parse_attr_usize(const pugi::xml_node& element,
                                              std::string_view name) {
  auto value = attribute_by_local_name(element, name);
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Up to 19 digits cannot overflow: no check a digit.
  if (text.size() <= 19) {
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::string, XmlError> unescape_xml_value(std::string_view raw) {
  auto amp = raw.find('&');
  if (amp == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (amp != std::string_view::npos) {
    out.append(raw.substr(i, amp - i));
    auto semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      return std::unexpected(XmlError{"unterminated entity reference in an attribute value", 0});
    }
    std::string_view name = raw.substr(amp + 1, semi - amp - 1);
    if (!name.empty() && name[0] == '#') {
      auto cp = parse_char_reference(name.substr(1));
      if (!cp)
        return std::unexpected(
            XmlError{fmt::format("invalid character reference `&{};`", name), 0});
      append_utf8(out, *cp);
    } else if (auto ch = predefined_entity(name)) {
      out.push_back(*ch);
    } else {
      return std::unexpected(XmlError{fmt::format("unrecognized entity `{}`", name), 0});
    }
    i = semi + 1;
    amp = raw.find('&', i);
  }
  out.append(raw.substr(i));
  return out;
}

EngineResult<void> scan_start_tag_attrs(const XmlTag& tag, std::span<const std::string_view> names,
                                        std::span<std::optional<std::string_view>> raw) {
  auto scanner = tag.attributes();
  // Called for every cell: the names of a usual tag are kept off the heap; a long
  // tag's names go to a set, so a crafted tag with many attributes stays linear.
  // Left unset: only the first `seen` are read. The set is made only for a long tag.
  const char* first_data[8];
  std::size_t first_size[8];
  std::optional<std::unordered_set<std::string_view>> more_seen;
  std::size_t seen = 0;
  std::size_t missing = names.size();
  const auto seen_before = [&](std::string_view name) {
    for (std::size_t k = 0; k < std::min<std::size_t>(seen, 8); ++k) {
      if (same_name(std::string_view(first_data[k], first_size[k]), name)) return true;
    }
    if (seen < 8) return false;
    if (!more_seen) more_seen.emplace();
    return !more_seen->insert(name).second;
  };
  while (missing > 0) {
    auto attr = scanner.next();
    if (!attr) return std::unexpected(xml_error_to_engine_error(attr.error()));
    if (!*attr) return {};
    const auto& a = **attr;
    if (seen_before(a.name)) {
      return std::unexpected(EngineError::workbook(
          fmt::format("duplicated attribute `{}` in element `{}`", a.name, tag.name())));
    }
    if (seen < 8) {
      first_data[seen] = a.name.data();
      first_size[seen] = a.name.size();
    }
    ++seen;
    const auto local = xml_local_name(a.name);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!raw[i] && same_name(local, names[i])) {
        raw[i] = a.raw_value;
        --missing;
      }
    }
  }
  return {};
}

EngineResult<std::optional<std::string>> read_start_tag_attr(const XmlTag& tag,
                                                             std::string_view name) {
  std::optional<std::string_view> raw;
  auto scanned = scan_start_tag_attrs(tag, std::span(&name, 1), std::span(&raw, 1));
  if (!raw) {
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return std::optional<std::string>{};
  }
  auto value = unescape_xml_value(*raw);
  if (!value) return std::unexpected(xml_error_to_engine_error(value.error()));
  return std::optional<std::string>{std::move(*value)};
}

EngineResult<std::string> resolve_text_reference(std::string_view reference) {
  if (!reference.empty() && reference[0] == '#') {
    auto cp = parse_char_reference(reference.substr(1));
    if (!cp) {
      return std::unexpected(
          EngineError::workbook(fmt::format("invalid character reference `&{};`", reference)));
    }
    std::string out;
    append_utf8(out, *cp);
    return out;
  }
  if (auto ch = predefined_entity(reference)) return std::string(1, *ch);
  return fmt::format("&{};", reference);
}

EngineError xml_error_to_engine_error(const XmlError& error) {
  return EngineError::workbook(error.message);
}

bool attr_flag(const std::optional<std::string>& value) {
  return value && (*value == "true" || *value == "1");
}

bool attr_off_flag(const std::optional<std::string>& value) {
  return value && (*value == "false" || *value == "0");
}

std::optional<bool> attr_optional_flag(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return !(*value == "false" || *value == "0");
}

std::optional<std::uint64_t> attr_unsigned(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return parse_unsigned_decimal(*value);
}

std::optional<std::uint32_t> attr_unsigned32(const std::optional<std::string>& value) {
  auto v = attr_unsigned(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::int64_t attr_signed(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate towards the negative side so INT64_MIN is reachable.
  std::int64_t v = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (v < (kMin + digit) / 10) return 0;
    v = v * 10 - digit;
  }
  if (negative) return v;
  if (v == kMin) return 0;
  return -v;
}

void append_xml_text(std::string& out, std::string_view piece, bool& after_cr) {
  if (piece.empty()) return;
  if (after_cr && piece.front() == '\n') piece.remove_prefix(1);
  after_cr = false;
  while (!piece.empty()) {
    const auto cr = piece.find('\r');
    if (cr == std::string_view::npos) {
      out.append(piece);
      return;
    }
    out.append(piece.substr(0, cr));
    out.push_back('\n');
    if (cr + 1 == piece.size()) {
      after_cr = true;
      return;
    }
    piece.remove_prefix(piece[cr + 1] == '\n' ? cr + 2 : cr + 1);
  }
}

void decode_cell_text(std::string& text) {
  if (text.size() < 7 || text.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  bool replaced = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int d0 = hex_digit_value(text[i + 2]), d1 = hex_digit_value(text[i + 3]);
      int d2 = hex_digit_value(text[i + 4]), d3 = hex_digit_value(text[i + 5]);
      if (d0 >= 0 && d1 >= 0 && d2 >= 0 && d3 >= 0) {
        auto cp = static_cast<char32_t>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
        if (cp < 0xD800 || cp > 0xDFFF) {
          if (cp == 0) {
            out.push_back('\0');
          } else {
            append_utf8(out, cp);
          }
          replaced = true;
          i += 7;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  if (replaced) text = std::move(out);
}

std::string trim_xml_text(std::string_view text, bool preserve_space) {
  if (preserve_space) return std::string(text);
  auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_trim(text[b])) ++b;
  while (e > b && is_trim(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::size_t scan_name_run(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t next = i;
    UChar32 c = next_char(text, next);
    if (c < 0 || !is_name_char(c)) break;
    i = next;
  }
  return i;
}

std::string normalize_formula_text(std::string_view formula) {
  if (formula.find("_xlfn.") == std::string_view::npos &&
      formula.find("_xlws.") == std::string_view::npos) {
    return std::string(formula);
  }
  std::string out;
  out.reserve(formula.size());
  std::size_t i = 0;
  while (i < formula.size()) {
    char c = formula[i];
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < formula.size()) {
        if (formula[j] == c) {
          if (j + 1 < formula.size() && formula[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.append(formula.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t end = scan_name_run(formula, i);
    if (end == i) {
      std::size_t next = i;
      next_char(formula, next);
      out.append(formula.substr(i, next - i));
      i = next;
      continue;
    }
    std::string_view run = formula.substr(i, end - i);
    std::size_t prefix = 0;
    if (starts_with_ascii_ci(run, "_xlfn._xlws.")) {
      prefix = 12;
    } else if (starts_with_ascii_ci(run, "_xlfn.") || starts_with_ascii_ci(run, "_xlws.")) {
      prefix = 6;
    }
    if (prefix > 0 && run.size() > prefix && end < formula.size() && formula[end] == '(') {
      out.append(run.substr(prefix));
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

void truncate_utf16_units(std::string& text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    UChar32 c = next_char(text, next);
    std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > limit) {
      text.resize(i);
      return;
    }
    units += width;
    i = next;
  }
}

}  // namespace xlsx_engine
