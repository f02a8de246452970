#include "xlsx_engine/convert/xlsx_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <future>
#include <thread>

#include "common/encoding/encoding.hpp"
#include "formula/a1.hpp"
#include "xlsx_engine/threads/work_pool.hpp"

namespace xlsx_engine {

namespace {

bool xml_char_allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Printable ASCII that no escape touches.
bool plain_xml_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '_';
}

template <bool kAttribute>
void escape_xml_into(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs that need no escape, the most of any text, go over at once.
    std::size_t run = i;
    while (run < text.size() && plain_xml_byte(text[run])) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || (kAttribute && (c == '\t' || c == '\n'))) {
      // Parsers turn these into line feeds or spaces unless they are escaped.
      out += kAttribute ? fmt::format("&#{};", static_cast<int>(c)) : std::string("_x000D_");
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '_':
          // A literal _xHHHH_ would read back as the character it spells.
          if (!kAttribute && i + 7 <= text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) &&
              is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5]) &&
              text[i + 6] == '_') {
            out += "_x005F_";
          } else {
            out += '_';
          }
          break;
        default:
          out += c;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = pelto::encoding::decode_utf8_at(text, i, cp);
    if (len == 0) {
      cp = 0xFFFD;  // a byte that is not UTF-8 cannot be stored as it is
      len = 1;
      out += "\xEF\xBF\xBD";
    } else if (xml_char_allowed(cp)) {
      out.append(text.substr(i, len));
    } else if (!kAttribute) {
      out += fmt::format("_x{:04X}_", static_cast<std::uint32_t>(cp));
    }
    i += len;
  }
}

template <bool kAttribute>
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  escape_xml_into<kAttribute>(out, text);
  return out;
}

// A ZIP archive built in memory, entry by entry, with raw deflate at level 6
// and the DOS epoch as every entry's time.
class ZipBuilder {
 public:
  struct Entry {
    std::string name;
    std::string compressed;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
  };

  static EngineResult<Entry> deflate_entry(std::string name, std::string_view data) {
    Entry entry{std::move(name), {}, 0, data.size()};
    entry.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return std::unexpected(EngineError::workbook("Cannot start the deflate encoder."));
    }
    // Start small and double: most parts compress far below their size, and the bound would be
    // written through in full.
    entry.compressed.resize(
        std::min<std::size_t>(deflateBound(&stream, data.size()) + 16, 1u << 20));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(entry.compressed.data());
    stream.avail_out = static_cast<uInt>(entry.compressed.size());
    // Inputs above 4 GiB go through in pieces, as avail_in is 32-bit.
    std::size_t consumed = stream.avail_in;
    int rc = Z_OK;
    while (true) {
      const bool last = consumed >= data.size();
      rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) break;
      if (stream.avail_in == 0 && !last) {
        const std::size_t piece = std::min<std::size_t>(data.size() - consumed, 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
        stream.avail_in = static_cast<uInt>(piece);
        consumed += piece;
      }
      if (stream.avail_out == 0) {
        const std::size_t used = entry.compressed.size();
        entry.compressed.resize(used * 2);
        stream.next_out = reinterpret_cast<Bytef*>(entry.compressed.data() + used);
        stream.avail_out = static_cast<uInt>(entry.compressed.size() - used);
      }
    }
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) {
      return std::unexpected(EngineError::workbook("The deflate encoder failed."));
    }
    entry.compressed.resize(written);
    return entry;
  }

  // The local header and data of one entry, to be written at `offset`.
  EngineResult<std::string> local_record(const Entry& entry) {
    if (entry.size > 0xFFFFFFFFu || entry.compressed.size() > 0xFFFFFFFFu ||
        offset_ > 0xFFFFFFFFu || entry.name.size() > 0xFFFF) {
      return std::unexpected(
          EngineError::workbook(fmt::format("The package entry {} is too large.", entry.name)));
    }
    if (central_count_ >= 0xFFFF) {
      return std::unexpected(EngineError::workbook("The package has too many entries."));
    }
    std::string out;
    out.reserve(30 + entry.name.size() + entry.compressed.size());
    put32(out, 0x04034b50);
    common_fields(out, entry);
    out += entry.name;
    out += entry.compressed;

    put32(central_, 0x02014b50);
    put16(central_, 20);  // made by: version 2.0, MS-DOS, so no permissions
    common_fields(central_, entry);
    put16(central_, 0);  // comment length
    put16(central_, 0);  // disk number
    put16(central_, 0);  // internal attributes
    put32(central_, 0);  // external attributes
    put32(central_, static_cast<std::uint32_t>(offset_));
    central_ += entry.name;
    ++central_count_;
    offset_ += out.size();
    return out;
  }

  EngineResult<std::string> finish() {
    if (offset_ > 0xFFFFFFFFu || central_.size() > 0xFFFFFFFFu) {
      return std::unexpected(EngineError::workbook("The package is too large."));
    }
    const auto directory_size = static_cast<std::uint32_t>(central_.size());
    std::string out = std::move(central_);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(central_count_));
    put16(out, static_cast<std::uint16_t>(central_count_));
    put32(out, directory_size);
    put32(out, static_cast<std::uint32_t>(offset_));
    put16(out, 0);
    return out;
  }

 private:
  static void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }
  // From "version needed" to the extra-field length, shared by both headers.
  static void common_fields(std::string& out, const Entry& entry) {
    put16(out, 20);      // version needed
    put16(out, 0);       // flags
    put16(out, 8);       // deflate
    put16(out, 0);       // 00:00:00
    put16(out, 0x0021);  // 1980-01-01
    put32(out, entry.crc);
    put32(out, static_cast<std::uint32_t>(entry.compressed.size()));
    put32(out, static_cast<std::uint32_t>(entry.size));
    put16(out, static_cast<std::uint16_t>(entry.name.size()));
    put16(out, 0);  // extra length
  }

  std::string central_;
  std::size_t central_count_ = 0;
  std::uint64_t offset_ = 0;
};

EngineError file_error(const pelto::files::FileError& error) {
  if (error.code != 0) {
    return io_error_to_engine_error(std::error_code(error.code, std::system_category()));
  }
  return EngineError::io(error.message);
}

constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kDocumentRels =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

}  // namespace

std::string cell_ref(std::uint32_t row0, std::uint32_t col0) {
  return formula::a1::cell_name(row0, col0);
}

std::string escape_xml_text(std::string_view text) { return escape_xml<false>(text); }
void append_escaped_xml_text(std::string& out, std::string_view text) {
  escape_xml_into<false>(out, text);
}
std::string escape_xml_attr(std::string_view text) { return escape_xml<true>(text); }

std::string plain_number(double value) {
  if (value == 0 || !std::isfinite(value)) return "0";  // callers write non-finite values as errors
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  // The value is 0.d1d2d3... x 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string fixed2(double value) { return fmt::format("{:.2f}", value); }

std::string sheet_element_xml(std::size_t index0, const ConvertedSheet& sheet) {
  return fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"{}/>)",
                     escape_xml_attr(sheet.name), index0 + 1, index0 + 1,
                     sheet.state ? fmt::format(R"( state="{}")", *sheet.state) : std::string());
}

std::string col_element_xml(const std::vector<ColumnStyle>& column_styles, std::size_t style_count,
                            const ColumnInfo& column) {
  std::string style;
  for (const auto& cs : column_styles) {
    if (cs.first == column.first && cs.last == column.last && cs.style < style_count) {
      style = fmt::format(R"( style="{}")", cs.style + 3);
      break;
    }
  }
  const unsigned max = std::min<unsigned>(column.last, 16383) + 1;
  return fmt::format(R"(<col min="{}" max="{}" width="{}" customWidth="1"{}/>)", column.first + 1,
                     max, fixed2(column.width / 256.0), style);
}

std::uint32_t default_date_style(double serial) {
  if (serial >= 0 && serial < 1) return kTimeStyle;
  return serial == std::floor(serial) ? 1 : 2;
}

std::string date_cell_xml(std::string_view ref, std::string_view formula_element,
                          std::optional<std::uint32_t> style, double serial) {
  const std::uint32_t s = style ? *style : default_date_style(serial);
  return fmt::format(R"(<c r="{}" s="{}">{}<v>{}</v></c>)", ref, s, formula_element,
                     plain_number(serial));
}

std::string inline_string_cell_xml(std::string_view attributes, std::string_view formula_element,
                                   std::string_view text) {
  std::string out;
  out.reserve(text.size() + attributes.size() + formula_element.size() + 64);
  out += "<c ";
  out += attributes;
  out += R"( t="inlineStr">)";
  out += formula_element;
  out += R"(<is><t xml:space="preserve">)";
  append_escaped_xml_text(out, text);
  out += "</t></is></c>";
  return out;
}

std::string worksheet_xml_head(std::string_view dimension, std::string_view cols) {
  std::string out(kXmlDeclaration);
  out +=
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><dimension ref=")";
  out += dimension;
  out += R"("/>)";
  out += cols;
  out += "<sheetData>";
  return out;
}

std::string worksheet_xml_tail(std::string_view tail) {
  return "</sheetData>" + std::string(tail) + "</worksheet>";
}

std::string worksheet_xml(std::string_view dimension, std::string_view cols, std::string_view rows,
                          std::string_view tail) {
  std::string out = worksheet_xml_head(dimension, cols);
  out.reserve(out.size() + rows.size() + tail.size() + 32);
  out += rows;
  out += worksheet_xml_tail(tail);
  return out;
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  return yoe * 365 + yoe / 4 - yoe / 100 + day + (153 * month + (month <= 2 ? 1836 : 0) - 457) / 5 +
         era * 146097 - 719469;
}

namespace {

std::optional<std::int64_t> signed_part(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const bool neg = text.front() == '-';
    text.remove_prefix(1);
    auto v = signed_part(text);
    if (!v || text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    return neg ? -*v : *v;
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> digit_run(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return signed_part(text);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::optional<double> parse_iso_datetime_serial(std::string_view text) {
  const auto t = text.find('T');
  const std::string_view date = text.substr(0, t);
  const auto parts = split(date, '-');
  if (parts.size() != 3) return std::nullopt;
  auto year = signed_part(parts[0]);
  auto month = signed_part(parts[1]);
  auto day = signed_part(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*year < 1 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int month_days = kDays[*month - 1] + ((*month == 2 && leap) ? 1 : 0);
  if (*day < 1 || *day > month_days) return std::nullopt;
  // Days from 1899-12-30, the day a time of day stands on; the days before 1900-03-01 back to
  // 1899-12-31 count one less, since the 1900 calendar of serials holds a 29 February.
  std::int64_t days = days_from_civil(*year, *month, *day) + 25569;
  if (days >= 1 && days <= 60) --days;
  double serial = static_cast<double>(days);
  if (t != std::string_view::npos) {
    const auto time = split(text.substr(t + 1), ':');
    if (time.size() != 3) return std::nullopt;
    auto hours = digit_run(time[0]);
    auto minutes = digit_run(time[1]);
    if (!hours || !minutes) return std::nullopt;
    const auto dot = time[2].find('.');
    auto seconds = digit_run(time[2].substr(0, dot));
    if (!seconds) return std::nullopt;
    double fraction = 0;
    if (dot != std::string_view::npos) {
      const auto frac = time[2].substr(dot + 1);
      if (frac.empty() || frac.find('.') != std::string_view::npos) return std::nullopt;
      for (char c : frac) {
        if (c < '0' || c > '9') return std::nullopt;
      }
      fraction = std::stod(std::string("0.") + std::string(frac));
    }
    if (*hours > 23 || *minutes > 59 || *seconds > 60) return std::nullopt;
    serial += (static_cast<double>(*hours * 3600 + *minutes * 60 + *seconds) + fraction) / 86400.0;
  }
  if (serial > 2958465) return std::nullopt;
  return serial;
}

std::optional<double> parse_iso_duration_days(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);
  double seconds = 0;
  bool in_time = false, any = false;
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (in_time) return std::nullopt;
      in_time = true;
      text.remove_prefix(1);
      continue;
    }
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0 || n == text.size()) return std::nullopt;
    double value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + n, value);
    if (ec != std::errc() || p != text.data() + n) return std::nullopt;
    const char unit = text[n];
    text.remove_prefix(n + 1);
    any = true;
    if (!in_time && unit == 'D') {
      seconds += value * 86400;
    } else if (!in_time && unit == 'W') {
      seconds += value * 7 * 86400;
    } else if (in_time && unit == 'H') {
      seconds += value * 3600;
    } else if (in_time && unit == 'M') {
      seconds += value * 60;
    } else if (in_time && unit == 'S') {
      seconds += value;
    } else {
      return std::nullopt;  // years and months have no fixed length
    }
  }
  if (!any) return std::nullopt;
  const double days = seconds / 86400.0;
  return negative ? -days : days;
}

std::string_view default_styles_xml() {
  static const std::string text =
      std::string(kXmlDeclaration) +
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="5"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="22" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="46" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/><xf numFmtId="21" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>)";
  return text;
}

EngineResult<void> write_minimal_xlsx(const std::filesystem::path& destination,
                                      const std::vector<ConvertedSheet>& sheets,
                                      std::string_view defined_names,
                                      const std::vector<std::string>& worksheets,
                                      const std::vector<std::optional<SheetDrawing>>& drawings,
                                      std::string_view styles, std::string_view shared_strings,
                                      pelto::files::Env& env) {
  auto drawing_at = [&](std::size_t i) -> const SheetDrawing* {
    return i < drawings.size() && drawings[i] ? &*drawings[i] : nullptr;
  };
  bool png = false, jpg = false;
  for (const auto& d : drawings) {
    if (!d) continue;
    for (const auto& m : d->media) {
      png = png || m.name.ends_with(".png");
      jpg = jpg || m.name.ends_with(".jpg");
    }
  }

  std::string types(kXmlDeclaration);
  types +=
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)";
  if (png) types += R"(<Default Extension="png" ContentType="image/png"/>)";
  if (jpg) types += R"(<Default Extension="jpg" ContentType="image/jpeg"/>)";
  types +=
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)";
  if (!shared_strings.empty()) {
    types +=
        R"(<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>)";
  }
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    types += fmt::format(
        R"(<Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
        n);
  }
  for (std::size_t k = 0; k < drawings.size(); ++k) {
    if (!drawings[k]) continue;
    types += fmt::format(
        R"(<Override PartName="/xl/drawings/drawing{}.xml" ContentType="application/vnd.openxmlformats-officedocument.drawing+xml"/>)",
        k + 1);
  }
  types += "</Types>";

  std::string root_rels = fmt::format(
      R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/></Relationships>)",
      kXmlDeclaration, kRelationshipsNs, kDocumentRels);

  std::string workbook(kXmlDeclaration);
  workbook += fmt::format(
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="{}"><sheets>)",
      kDocumentRels);
  for (std::size_t i = 0; i < sheets.size(); ++i) workbook += sheet_element_xml(i, sheets[i]);
  workbook += "</sheets>";
  if (!defined_names.empty()) {
    workbook += "<definedNames>";
    workbook += defined_names;
    workbook += "</definedNames>";
  }
  workbook += "</workbook>";

  std::string workbook_rels =
      fmt::format(R"({}<Relationships xmlns="{}">)", kXmlDeclaration, kRelationshipsNs);
  for (std::size_t n = 1; n <= sheets.size(); ++n) {
    workbook_rels += fmt::format(
        R"(<Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.xml"/>)", n,
        kDocumentRels, n);
  }
  workbook_rels += fmt::format(R"(<Relationship Id="rId{}" Type="{}/styles" Target="styles.xml"/>)",
                               sheets.size() + 1, kDocumentRels);
  if (!shared_strings.empty()) {
    workbook_rels += fmt::format(
        R"(<Relationship Id="rId{}" Type="{}/sharedStrings" Target="sharedStrings.xml"/>)",
        sheets.size() + 2, kDocumentRels);
  }
  workbook_rels += "</Relationships>";

  // Entries in package order; the large ones are deflated on a few threads.
  struct Pending {
    std::string name;
    std::string owned;
    std::string_view data;
  };
  std::vector<Pending> pending;
  auto add_owned = [&](std::string name, std::string text) {
    pending.push_back({std::move(name), std::move(text), {}});
  };
  auto add_view = [&](std::string name, std::string_view text) {
    pending.push_back({std::move(name), {}, text});
  };
  add_owned("[Content_Types].xml", std::move(types));
  add_owned("_rels/.rels", std::move(root_rels));
  add_owned("xl/workbook.xml", std::move(workbook));
  add_owned("xl/_rels/workbook.xml.rels", std::move(workbook_rels));
  add_view("xl/styles.xml", styles);
  if (!shared_strings.empty()) add_view("xl/sharedStrings.xml", shared_strings);
  for (std::size_t i = 0; i < worksheets.size(); ++i) {
    add_view(fmt::format("xl/worksheets/sheet{}.xml", i + 1), worksheets[i]);
    if (const auto* d = drawing_at(i)) {
      add_owned(
          fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", i + 1),
          fmt::format(
              R"({}<Relationships xmlns="{}"><Relationship Id="rId1" Type="{}/drawing" Target="../drawings/drawing{}.xml"/></Relationships>)",
              kXmlDeclaration, kRelationshipsNs, kDocumentRels, i + 1));
      add_view(fmt::format("xl/drawings/drawing{}.xml", i + 1), d->drawing_xml);
      add_view(fmt::format("xl/drawings/_rels/drawing{}.xml.rels", i + 1), d->rels_xml);
    }
  }
  for (const auto& d : drawings) {
    if (!d) continue;
    for (const auto& m : d->media) add_view(m.name, m.bytes);
  }
  for (auto& p : pending) {
    if (!p.owned.empty()) p.data = p.owned;
  }

  std::vector<EngineResult<ZipBuilder::Entry>> entries(pending.size(),
                                                       std::unexpected(EngineError{}));
  {
    std::size_t total = 0;
    for (const auto& p : pending) total += p.data.size();
    auto& pool = engine_pool();
    const std::size_t helpers = total < (4u << 20) ? 0 : pool.fan_out_width() - 1;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) {
        entries[i] = ZipBuilder::deflate_entry(pending[i].name, pending[i].data);
      }
    };
    pool.together(helpers, work);
  }

  auto temp = pelto::files::TempFile::create(destination, 0666, env, /*exact_mode=*/false);
  if (!temp) return std::unexpected(file_error(temp.error()));
  ZipBuilder zip;
  for (auto& entry : entries) {
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto record = zip.local_record(*entry);
    if (!record) return std::unexpected(std::move(record.error()));
    entry->compressed = {};
    if (auto w = temp->write(*record); !w) return std::unexpected(file_error(w.error()));
  }
  auto tail = zip.finish();
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (auto w = temp->write(*tail); !w) return std::unexpected(file_error(w.error()));
  if (auto s = temp->sync();
      !s && s.error().code != ENOTSUP && s.error().code != EOPNOTSUPP && s.error().code != EINVAL) {
    return std::unexpected(file_error(s.error()));
  }
  if (auto r = temp->replace_target(); !r) return std::unexpected(file_error(r.error()));
  auto folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  if (auto s = pelto::files::sync_dir(folder, env);
      !s && s.error().code != ENOTSUP && s.error().code != EOPNOTSUPP && s.error().code != EINVAL) {
    return std::unexpected(file_error(s.error()));
  }
  return {};
}

}  // namespace xlsx_engine
