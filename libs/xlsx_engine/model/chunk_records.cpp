#include "xlsx_engine/model/chunk_records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/encoding/encoding.hpp"
#include "common/json/json.hpp"
#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;
using pelto::json::array_of;
using pelto::json::Field;
using pelto::json::field;
using pelto::json::JsonError;
using pelto::json::or_null;
using pelto::json::Result;
using pelto::json::Value;

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number's digits at `w`; the end of what was written.
char* write_u64(char* w, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  while (v >= 100) {
    const auto i = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    *--p = kDigitPairs[i + 1];
    *--p = kDigitPairs[i];
  }
  if (v >= 10) {
    const auto i = static_cast<std::size_t>(v) * 2;
    *--p = kDigitPairs[i + 1];
    *--p = kDigitPairs[i];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  while (p < buf + sizeof buf) *w++ = *p++;
  return w;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(write_u64(buf, v) - buf));
}

char* write_text(char* w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// The longest stored form of a double.
constexpr std::size_t kStoredDoubleMax = 40;

// Shortest round-trip text; exponents without "+" or leading zeros ("1e21",
// "1e-7"), whole values below 2^53 (the common case) as digits and ".0".
char* write_stored_double(char* w, double v) {
  if (!std::isfinite(v)) return write_text(w, "null");
  if (v > -9.007199254740992e15 && v < 9.007199254740992e15) {
    const auto whole = static_cast<std::int64_t>(v);
    if (static_cast<double>(whole) == v) {
      if (std::signbit(v)) *w++ = '-';
      w = write_u64(w, static_cast<std::uint64_t>(whole < 0 ? -whole : whole));
      return write_text(w, ".0");
    }
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    w = write_text(w, text);
    if (text.find('.') == std::string_view::npos) w = write_text(w, ".0");
    return w;
  }
  w = write_text(w, text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  if (exponent.starts_with('-')) {
    *w++ = '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return write_text(w, exponent);
}

void append_stored_double(std::string& out, double v) {
  char buf[kStoredDoubleMax];
  out.append(buf, static_cast<std::size_t>(write_stored_double(buf, v) - buf));
}

bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_stored_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  pelto::json::append_string(out, text);
}

void append_stored_run(std::string& out, const RichRun& r) {
  out += "{\"text\":";
  append_stored_string(out, r.text);
  out += r.bold ? ",\"bold\":true" : ",\"bold\":false";
  out += r.italic ? ",\"italic\":true" : ",\"italic\":false";
  out += r.underline ? ",\"underline\":true" : ",\"underline\":false";
  out += r.strikethrough ? ",\"strikethrough\":true" : ",\"strikethrough\":false";
  if (r.color) {
    out += ",\"color\":";
    append_stored_string(out, *r.color);
  }
  if (r.size) {
    out += ",\"size\":";
    append_stored_double(out, *r.size);
  }
  if (r.family) {
    out += ",\"family\":";
    append_stored_string(out, *r.family);
  }
  if (r.vert_align) {
    out += ",\"vertAlign\":";
    append_stored_string(out, *r.vert_align);
  }
  out.push_back('}');
}

// ---- reading ----

Result<std::optional<CellValue>> read_cell_value(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return std::optional<CellValue>{};
    case Value::Kind::String:
      return std::optional<CellValue>{CellValue{v.text}};
    case Value::Kind::Unsigned:
    case Value::Kind::Integer:
    case Value::Kind::Float: {
      auto number = pelto::json::read_f64(v);
      if (!number) return std::unexpected(std::move(number.error()));
      return std::optional<CellValue>{CellValue{*number}};
    }
    case Value::Kind::Bool:
      return std::optional<CellValue>{CellValue{v.boolean}};
    default:
      return std::unexpected(
          pelto::json::custom_error("data did not match any variant of untagged enum CellValue"));
  }
}

// Missing or null both mean none; a missing flag means false.
Result<RichRun> read_run(const Value& v) {
  static const std::array<Field<RichRun>, 9> kFields = {
      field("text", &RichRun::text),
      field("bold", &RichRun::bold),
      field("italic", &RichRun::italic),
      field("underline", &RichRun::underline),
      field("strikethrough", &RichRun::strikethrough),
      field("color", &RichRun::color).defaulted(),
      field("size", &RichRun::size).defaulted(),
      field("family", &RichRun::family).defaulted(),
      field("vertAlign", &RichRun::vert_align).defaulted(),
  };
  return pelto::json::read_record(v, "struct RichRun", kFields);
}

Result<CellRecord> read_cell(const Value& v) {
  static const std::array<Field<CellRecord>, 9> kFields = {
      field("row", &CellRecord::row),
      field("column", &CellRecord::column),
      field("value", &CellRecord::value, read_cell_value).defaulted(),
      field("formula", &CellRecord::formula).defaulted(),
      field("arrayRef", &CellRecord::array_ref).defaulted(),
      field("styleIndex", &CellRecord::style_index).defaulted(),
      field("rich", &CellRecord::rich, or_null(array_of(read_run))).defaulted(),
      field("sharedString", &CellRecord::shared_string).defaulted(),
      field("sharedFormula", &CellRecord::shared_formula).defaulted(),
  };
  return pelto::json::read_record(v, "struct CellRecord", kFields);
}

Result<RowProperty> read_row(const Value& v) {
  static const std::array<Field<RowProperty>, 7> kFields = {
      field("row", &RowProperty::row),
      field("height", &RowProperty::height).defaulted(),
      field("customHeight", &RowProperty::custom_height).defaulted(),
      field("hidden", &RowProperty::hidden),
      field("outlineLevel", &RowProperty::outline_level).defaulted(),
      field("collapsed", &RowProperty::collapsed).defaulted(),
      field("styleIndex", &RowProperty::style_index).defaulted(),
  };
  return pelto::json::read_record(v, "struct RowProperty", kFields);
}

}  // namespace

nlohmann::json cell_value_to_json(const std::optional<CellValue>& value) {
  if (!value) return nullptr;
  return std::visit([](const auto& v) { return json_write::value(v); }, *value);
}

void to_json(nlohmann::json& j, const RichRun& v) {
  Object(j)
      .always("bold", v.bold)
      .present("color", v.color)
      .present("family", v.family)
      .always("italic", v.italic)
      .present("size", v.size)
      .always("strikethrough", v.strikethrough)
      .always("text", v.text)
      .always("underline", v.underline)
      .present("vertAlign", v.vert_align);
}

void to_json(nlohmann::json& j, const CellRecord& v) {
  Object(j)
      .present("arrayRef", v.array_ref)
      .always("column", v.column)
      .present("formula", v.formula)
      .present("rich", v.rich)
      .always("row", v.row)
      .present("styleIndex", v.style_index);
  j["value"] = cell_value_to_json(v.value);
}

void to_json(nlohmann::json& j, const RowProperty& v) {
  Object(j)
      .if_true("collapsed", v.collapsed)
      .if_true("customHeight", v.custom_height)
      .present("height", v.height)
      .always("hidden", v.hidden)
      .present("outlineLevel", v.outline_level)
      .always("row", v.row)
      .present("styleIndex", v.style_index);
}

CellView view_of(const CellRecord& cell) {
  CellView v;
  v.row = cell.row;
  v.column = cell.column;
  if (cell.value) {
    if (const auto* number = std::get_if<double>(&*cell.value)) {
      v.kind = CellView::Kind::Number;
      v.number = *number;
    } else if (const auto* text = std::get_if<std::string>(&*cell.value)) {
      v.kind = CellView::Kind::Text;
      v.text = *text;
    } else {
      v.kind = CellView::Kind::Bool;
      v.boolean = std::get<bool>(*cell.value);
    }
  }
  v.formula = cell.formula ? &*cell.formula : nullptr;
  v.array_ref = cell.array_ref ? &*cell.array_ref : nullptr;
  v.style_index = cell.style_index;
  v.rich = cell.rich ? &*cell.rich : nullptr;
  v.shared_string = cell.shared_string;
  v.shared_formula = cell.shared_formula;
  return v;
}

SharedStringView shared_string_view(std::string_view text, const std::vector<RichRun>* rich) {
  return {text, rich, plain_ascii(text)};
}

void resolve_stored_cell(CellRecord& cell, const StoredCellSources* sources) {
  if (cell.shared_string) {
    const auto* item = sources ? sources->shared_string(*cell.shared_string) : nullptr;
    if (item) {
      cell.value = CellValue{std::string(item->text)};
      if (item->rich) cell.rich = *item->rich;
    }
    cell.shared_string.reset();
  }
  if (cell.shared_formula) {
    if (sources)
      cell.formula = sources->shared_formula(*cell.shared_formula, cell.row, cell.column);
    cell.shared_formula.reset();
  }
}

bool ChunkReplyText::within_budget(bool now) {
  if (!budget) return true;
  // The shared counts are touched once a megabyte, so the threads of one reply do not
  // contend for them cell by cell.
  constexpr std::size_t kCountEvery = std::size_t(1) << 20;
  const std::size_t written = cells.size() + rows.size();
  if (written - counted < kCountEvery && !now) return true;
  const std::size_t spent = budget->spent.fetch_add(written - counted) + (written - counted);
  counted = written;
  if (spent > budget->limit) budget->exceeded.store(true, std::memory_order_relaxed);
  return !budget->exceeded.load(std::memory_order_relaxed);
}

void append_stored_cell(std::string& out, const CellView& c) {
  // Cells without a formula, runs or escaped text (most of a sheet) are
  // written in place, their longest form known before.
  if (!c.formula && !c.array_ref && !c.rich && !c.shared_formula &&
      (c.kind != CellView::Kind::Text || plain_ascii(c.text))) {
    constexpr std::size_t kFixed = 128 + kStoredDoubleMax;
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + kFixed + c.text.size(), [&](char* data, std::size_t) {
      char* w = write_text(data + before, "{\"row\":");
      w = write_u64(w, c.row);
      w = write_text(w, ",\"column\":");
      w = write_u64(w, c.column);
      w = write_text(w, ",\"value\":");
      switch (c.kind) {
        case CellView::Kind::None:
          w = write_text(w, "null");
          break;
        case CellView::Kind::Text:
          *w++ = '"';
          w = write_text(w, c.text);
          *w++ = '"';
          break;
        case CellView::Kind::Number:
          w = write_stored_double(w, c.number);
          break;
        case CellView::Kind::Bool:
          w = write_text(w, c.boolean ? "true" : "false");
          break;
      }
      if (c.shared_string) {
        w = write_text(w, ",\"sharedString\":");
        w = write_u64(w, *c.shared_string);
      }
      if (c.style_index) {
        w = write_text(w, ",\"styleIndex\":");
        w = write_u64(w, *c.style_index);
      }
      *w++ = '}';
      return static_cast<std::size_t>(w - data);
    });
    return;
  }
  out += "{\"row\":";
  append_u64(out, c.row);
  out += ",\"column\":";
  append_u64(out, c.column);
  out += ",\"value\":";
  switch (c.kind) {
    case CellView::Kind::None:
      out += "null";
      break;
    case CellView::Kind::Text:
      append_stored_string(out, c.text);
      break;
    case CellView::Kind::Number:
      append_stored_double(out, c.number);
      break;
    case CellView::Kind::Bool:
      out += c.boolean ? "true" : "false";
      break;
  }
  if (c.shared_string) {
    out += ",\"sharedString\":";
    append_u64(out, *c.shared_string);
  }
  if (c.formula) {
    out += ",\"formula\":";
    append_stored_string(out, *c.formula);
  }
  if (c.shared_formula) {
    out += ",\"sharedFormula\":";
    append_u64(out, *c.shared_formula);
  }
  if (c.array_ref) {
    out += ",\"arrayRef\":";
    append_stored_string(out, *c.array_ref);
  }
  if (c.style_index) {
    out += ",\"styleIndex\":";
    append_u64(out, *c.style_index);
  }
  if (c.rich) {
    out += ",\"rich\":[";
    for (std::size_t i = 0; i < c.rich->size(); ++i) {
      if (i) out.push_back(',');
      append_stored_run(out, (*c.rich)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void append_stored_row(std::string& out, const RowProperty& r) {
  out += "{\"row\":";
  append_u64(out, r.row);
  if (r.height) {
    out += ",\"height\":";
    append_stored_double(out, *r.height);
  }
  if (r.custom_height) out += ",\"customHeight\":true";
  out += r.hidden ? ",\"hidden\":true" : ",\"hidden\":false";
  if (r.outline_level) {
    out += ",\"outlineLevel\":";
    append_u64(out, *r.outline_level);
  }
  if (r.collapsed) out += ",\"collapsed\":true";
  if (r.style_index) {
    out += ",\"styleIndex\":";
    append_u64(out, *r.style_index);
  }
  out.push_back('}');
}

std::string serialize_chunk_data(const ChunkData& chunk) {
  std::string out = "{\"cells\":[";
  for (std::size_t i = 0; i < chunk.cells.size(); ++i) {
    if (i) out.push_back(',');
    append_stored_cell(out, view_of(chunk.cells[i]));
  }
  out += "],\"rows\":[";
  for (std::size_t i = 0; i < chunk.rows.size(); ++i) {
    if (i) out.push_back(',');
    append_stored_row(out, chunk.rows[i]);
  }
  out += "]}";
  return out;
}

void append_reply_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_reply_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
  } else if (pelto::encoding::is_valid_utf8(text)) {
    pelto::json::append_string(out, text);
  } else {
    // The reply writer's own replacement of broken sequences.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

namespace {

void append_reply_run(std::string& out, const RichRun& r) {
  out += r.bold ? "{\"bold\":true" : "{\"bold\":false";
  if (r.color) {
    out += ",\"color\":";
    append_reply_string(out, *r.color);
  }
  if (r.family) {
    out += ",\"family\":";
    append_reply_string(out, *r.family);
  }
  out += r.italic ? ",\"italic\":true" : ",\"italic\":false";
  if (r.size) {
    out += ",\"size\":";
    append_reply_double(out, *r.size);
  }
  out += r.strikethrough ? ",\"strikethrough\":true" : ",\"strikethrough\":false";
  out += ",\"text\":";
  append_reply_string(out, r.text);
  out += r.underline ? ",\"underline\":true" : ",\"underline\":false";
  if (r.vert_align) {
    out += ",\"vertAlign\":";
    append_reply_string(out, *r.vert_align);
  }
  out.push_back('}');
}

}  // namespace

void append_reply_cell(std::string& out, const CellRecord& c) {
  out.push_back('{');
  if (c.array_ref) {
    out += "\"arrayRef\":";
    append_reply_string(out, *c.array_ref);
    out.push_back(',');
  }
  out += "\"column\":";
  append_u64(out, c.column);
  if (c.formula) {
    out += ",\"formula\":";
    append_reply_string(out, *c.formula);
  }
  if (c.rich) {
    out += ",\"rich\":[";
    for (std::size_t i = 0; i < c.rich->size(); ++i) {
      if (i) out.push_back(',');
      append_reply_run(out, (*c.rich)[i]);
    }
    out.push_back(']');
  }
  out += ",\"row\":";
  append_u64(out, c.row);
  if (c.style_index) {
    out += ",\"styleIndex\":";
    append_u64(out, *c.style_index);
  }
  out += ",\"value\":";
  if (!c.value) {
    out += "null";
  } else if (const auto* number = std::get_if<double>(&*c.value)) {
    append_reply_double(out, *number);
  } else if (const auto* text = std::get_if<std::string>(&*c.value)) {
    append_reply_string(out, *text);
  } else {
    out += std::get<bool>(*c.value) ? "true" : "false";
  }
  out.push_back('}');
}

void append_reply_row(std::string& out, const RowProperty& r) {
  out.push_back('{');
  if (r.collapsed) out += "\"collapsed\":true,";
  if (r.custom_height) out += "\"customHeight\":true,";
  if (r.height) {
    out += "\"height\":";
    append_reply_double(out, *r.height);
    out.push_back(',');
  }
  out += r.hidden ? "\"hidden\":true" : "\"hidden\":false";
  if (r.outline_level) {
    out += ",\"outlineLevel\":";
    append_u64(out, *r.outline_level);
  }
  out += ",\"row\":";
  append_u64(out, r.row);
  if (r.style_index) {
    out += ",\"styleIndex\":";
    append_u64(out, *r.style_index);
  }
  out.push_back('}');
}

namespace {

// The compact form this engine writes, read without building a value tree.
// Anything else (another key order, arrays, spaces, unknown keys) is left to
// the general reader, which also words the errors.
class StoredChunkParser {
 public:
  explicit StoredChunkParser(std::string_view text, const StoredCellSources* sources = nullptr)
      : s_(text), sources_(sources) {}

  std::optional<ChunkData> parse() {
    ChunkData chunk;
    if (!lit("{\"cells\":[")) return std::nullopt;
    if (!lit("]")) {
      do {
        CellRecord cell;
        if (!parse_cell(cell)) return std::nullopt;
        chunk.cells.push_back(std::move(cell));
      } while (lit(","));
      if (!lit("]")) return std::nullopt;
    }
    if (!lit(",\"rows\":[")) return std::nullopt;
    if (!lit("]")) {
      do {
        RowProperty row;
        if (!parse_row(row)) return std::nullopt;
        chunk.rows.push_back(row);
      } while (lit(","));
      if (!lit("]")) return std::nullopt;
    }
    if (!lit("}")) return std::nullopt;
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
    if (p_ != s_.size()) return std::nullopt;
    return chunk;
  }

  bool visit(const std::function<void(const StoredCellView&)>& visit) {
    if (!lit("{\"cells\":[")) return false;
    if (!lit("]")) {
      do {
        if (!visit_cell(visit)) return false;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (!lit(",\"rows\":[")) return false;
    if (!lit("]")) {
      do {
        RowProperty row;
        if (!parse_row(row)) return false;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    return lit("}");
  }

  // The cells and rows inside `range` in reply form, appended without
  // decoding what can be copied: texts without escapes and whole numbers
  // the reply writes the same way.
  bool transcode(const CellRange& range, ChunkReplyText& out) {
    if (!lit("{\"cells\":[")) return false;
    if (!lit("]")) {
      do {
        if (!transcode_cell(range, out) || !out.within_budget()) return false;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (!lit(",\"rows\":[")) return false;
    if (!lit("]")) {
      do {
        RowProperty row;
        if (!parse_row(row)) return false;
        if (row.row >= range.start_row && row.row <= range.end_row) {
          if (out.row_count++) out.rows.push_back(',');
          append_reply_row(out.rows, row);
        }
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (!lit("}")) return false;
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
    return p_ == s_.size();
  }

 private:
  // A string token as written, quotes included.
  bool string_token(std::string_view& token, bool& plain) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    const std::size_t start = p_;
    plain = true;
    ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      if (s_[p_] == '\\') {
        plain = false;
        ++p_;
      }
      ++p_;
    }
    if (p_ >= s_.size()) return false;
    ++p_;
    token = s_.substr(start, p_ - start);
    return true;
  }

  // Whole values of up to 15 digits are written alike by both writers.
  static bool reply_form_whole(std::string_view token) {
    std::size_t i = token.starts_with('-') ? 1 : 0;
    const std::size_t digits_start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    const std::size_t digits = i - digits_start;
    return digits >= 1 && digits <= 15 && token.size() == i + 2 && token[i] == '.' &&
           token[i + 1] == '0';
  }

  // A string value as the reply writes it: a view of the stored token when
  // the two forms agree, else written into `scratch`.
  bool reply_string_token(std::string_view& view, std::string& scratch) {
    const std::size_t start = p_;
    bool plain = false;
    if (!string_token(view, plain)) return false;
    if (plain) return true;
    p_ = start;
    std::string text;
    if (!string(text)) return false;
    scratch.clear();
    append_reply_string(scratch, text);
    view = scratch;
    return true;
  }

  bool reply_number_token(std::string_view& view, std::string& scratch) {
    std::size_t q = p_;
    while (q < s_.size() && s_[q] != ',' && s_[q] != '}' && s_[q] != ']') ++q;
    const std::string_view token = s_.substr(p_, q - p_);
    if (reply_form_whole(token)) {
      view = token;
      p_ = q;
      return true;
    }
    double d = 0;
    if (!number(d)) return false;
    scratch.clear();
    append_reply_double(scratch, d);
    view = scratch;
    return true;
  }

  static char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }

  // Short texts (numbers, most values) copied in line rather than by a call.
  static char* put_short(char* at, std::string_view text) {
    if (text.size() > 16) return put(at, text);
    for (const char c : text) *at++ = c;
    return at;
  }

  // The digits just read by u64() when they are the number's own form (no
  // leading zero), so the reply copies them instead of writing the number.
  std::string_view own_digits(std::size_t from) const {
    const std::string_view digits = s_.substr(from, p_ - from);
    if (digits.size() > 1 && digits[0] == '0') return {};
    return digits;
  }

  static char* put_u64(char* at, std::uint64_t v) { return std::to_chars(at, at + 20, v).ptr; }

  bool transcode_cell(const CellRange& range, ChunkReplyText& out) {
    const std::size_t cell_start = p_;
    std::uint64_t row = 0, column = 0;
    if (!lit("{\"row\":")) return false;
    const std::size_t row_from = p_;
    if (!u64(row)) return false;
    const std::string_view row_digits = own_digits(row_from);
    if (!lit(",\"column\":")) return false;
    const std::size_t column_from = p_;
    if (!u64(column)) return false;
    const std::string_view column_digits = own_digits(column_from);
    if (!lit(",\"value\":")) return false;
    const bool inside = row >= range.start_row && row <= range.end_row &&
                        column >= range.start_column && column <= range.end_column;
    // The value goes last in the reply: kept apart until then.
    std::string_view value;
    if (p_ >= s_.size()) return false;
    const char k = s_[p_];
    if (k == '"') {
      if (!reply_string_token(value, value_)) return false;
    } else if (lit("null")) {
      value = "null";
    } else if (lit("true")) {
      value = "true";
    } else if (lit("false")) {
      value = "false";
    } else if (!reply_number_token(value, value_)) {
      return false;
    }
    // A shared string's text, between quotes as it stands when it needs no escapes.
    bool quoted_value = false;
    if (key(",\"sharedString\":")) {
      std::uint64_t index = 0;
      if (!u64(index)) return false;
      const auto* item = inside && sources_ ? sources_->shared_string(index) : nullptr;
      if (item && item->rich) return transcode_decoded(cell_start, inside, out);
      if (item && item->plain) {
        value = item->text;
        quoted_value = true;
      } else if (item) {
        value_.clear();
        append_reply_string(value_, item->text);
        value = value_;
      }
    }
    std::string_view formula, array_ref;
    bool has_formula = false, has_array = false;
    std::optional<std::uint64_t> style;
    if (key(",\"formula\":")) {
      has_formula = true;
      if (!reply_string_token(formula, formula_)) return false;
    }
    if (key(",\"sharedFormula\":")) {
      std::uint64_t si = 0;
      if (!u64(si) || si > UINT32_MAX) return false;
      if (inside && sources_) {
        if (auto text = sources_->shared_formula(static_cast<std::uint32_t>(si), row, column)) {
          has_formula = true;
          formula_.clear();
          append_reply_string(formula_, *text);
          formula = formula_;
        }
      }
    }
    if (key(",\"arrayRef\":")) {
      has_array = true;
      if (!reply_string_token(array_ref, array_ref_)) return false;
    }
    if (key(",\"styleIndex\":") && !u64(style.emplace())) return false;
    // Runs change their key order: the whole cell is decoded.
    if (ahead(",\"rich\":[")) return transcode_decoded(cell_start, inside, out);
    if (!lit("}")) return false;
    if (!inside) return true;
    // Written in place: the cell's longest form is known before it is written.
    constexpr std::size_t kFixed = 130;
    const std::size_t most = kFixed + value.size() + formula.size() + array_ref.size();
    const bool comma = out.cell_count++ != 0;
    std::string& o = out.cells;
    const std::size_t before = o.size();
    o.resize_and_overwrite(before + most, [&](char* data, std::size_t) {
      char* w = data + before;
      if (comma) *w++ = ',';
      *w++ = '{';
      if (has_array) {
        w = put(w, "\"arrayRef\":");
        w = put(w, array_ref);
        *w++ = ',';
      }
      w = put(w, "\"column\":");
      w = column_digits.empty() ? put_u64(w, column) : put_short(w, column_digits);
      if (has_formula) {
        w = put(w, ",\"formula\":");
        w = put(w, formula);
      }
      w = put(w, ",\"row\":");
      w = row_digits.empty() ? put_u64(w, row) : put_short(w, row_digits);
      if (style) {
        w = put(w, ",\"styleIndex\":");
        w = put_u64(w, *style);
      }
      w = put(w, ",\"value\":");
      if (quoted_value) *w++ = '"';
      w = put_short(w, value);
      if (quoted_value) *w++ = '"';
      *w++ = '}';
      return static_cast<std::size_t>(w - data);
    });
    return true;
  }

  // The cell from `cell_start` decoded whole, what it names put in place, and written.
  bool transcode_decoded(std::size_t cell_start, bool inside, ChunkReplyText& out) {
    p_ = cell_start;
    CellRecord cell;
    if (!parse_cell(cell)) return false;
    if (inside) {
      resolve_stored_cell(cell, sources_);
      if (out.cell_count++) out.cells.push_back(',');
      append_reply_cell(out.cells, cell);
    }
    return true;
  }

  // A string's content: a view of the text when it has no escapes.
  bool string_view_of(std::string_view& out, std::string& scratch) {
    const std::size_t start = p_;
    std::string_view token;
    bool plain = false;
    if (!string_token(token, plain)) return false;
    if (plain) {
      out = token.substr(1, token.size() - 2);
      return true;
    }
    p_ = start;
    if (!string(scratch)) return false;
    out = scratch;
    return true;
  }

  bool visit_cell(const std::function<void(const StoredCellView&)>& visit) {
    const std::size_t cell_start = p_;
    StoredCellView v;
    if (!lit("{\"row\":") || !u64(v.row)) return false;
    if (!lit(",\"column\":") || !u64(v.column)) return false;
    if (!lit(",\"value\":")) return false;
    if (p_ >= s_.size()) return false;
    const char k = s_[p_];
    if (k == '"') {
      v.kind = CellView::Kind::Text;
      if (!string_view_of(v.text, value_)) return false;
    } else if (lit("null")) {
    } else if (lit("true")) {
      v.kind = CellView::Kind::Bool;
      v.boolean = true;
    } else if (lit("false")) {
      v.kind = CellView::Kind::Bool;
    } else {
      std::size_t q = p_;
      while (q < s_.size() && s_[q] != ',' && s_[q] != '}') ++q;
      v.kind = CellView::Kind::Number;
      v.number_token = s_.substr(p_, q - p_);
      if (plain_decimal(v.number_token)) {
        p_ = q;
      } else {
        double d = 0;
        if (!number(d) || p_ != q) return false;
      }
    }
    if (key(",\"sharedString\":")) {
      std::uint64_t index = 0;
      if (!u64(index)) return false;
      v.shared_string = index;
      if (const auto* item = sources_ ? sources_->shared_string(index) : nullptr) {
        v.kind = CellView::Kind::Text;
        v.text = item->text;
      }
    }
    if (key(",\"formula\":")) {
      std::string_view formula;
      if (!string_view_of(formula, formula_)) return false;
      v.formula = formula;
    }
    if (key(",\"sharedFormula\":")) {
      std::uint64_t si = 0;
      if (!u64(si) || si > UINT32_MAX) return false;
      if (auto text =
              sources_ ? sources_->shared_formula(static_cast<std::uint32_t>(si), v.row, v.column)
                       : std::nullopt) {
        formula_ = std::move(*text);
        v.formula = std::string_view(formula_);
      }
    }
    if (key(",\"arrayRef\":")) {
      std::string_view ignored;
      if (!string_view_of(ignored, array_ref_)) return false;
    }
    std::uint64_t style = 0;
    if (key(",\"styleIndex\":") && !u64(style)) return false;
    if (ahead(",\"rich\":[")) {
      p_ = cell_start;
      CellRecord cell;
      if (!parse_cell(cell)) return false;
      resolve_stored_cell(cell, sources_);
      if (v.kind == CellView::Kind::Text && !v.shared_string) {
        value_ = std::get<std::string>(*cell.value);
        v.text = value_;
      }
      if (cell.formula) {
        formula_ = *cell.formula;
        v.formula = std::string_view(formula_);
      }
      visit(v);
      return true;
    }
    if (!lit("}")) return false;
    visit(v);
    return true;
  }

  std::string value_;
  std::string formula_;
  std::string array_ref_;

 private:
  template <std::size_t N>
  bool lit(const char (&t)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - p_ < n) return false;
    // A compare of known length: a few wide loads instead of a byte loop.
    if (std::memcmp(s_.data() + p_, t, n) != 0) return false;
    p_ += n;
    return true;
  }

  // lit() of an optional key, told apart from the others by its first two letters before the
  // whole key is compared: most cells have none of them.
  template <std::size_t N>
  [[gnu::always_inline]] bool key(const char (&t)[N]) {
    static_assert(N > 4);
    if (s_.size() - p_ < N - 1 || s_[p_] != ',' || s_[p_ + 2] != t[2] || s_[p_ + 3] != t[3]) {
      return false;
    }
    if (std::memcmp(s_.data() + p_, t, N - 1) != 0) return false;
    p_ += N - 1;
    return true;
  }

  // Whether the text goes on with `t`, without taking it.
  template <std::size_t N>
  bool ahead(const char (&t)[N]) const {
    constexpr std::size_t n = N - 1;
    if (s_.size() - p_ < n) return false;
    return std::memcmp(s_.data() + p_, t, n) == 0;
  }

  bool u64(std::uint64_t& out) {
    const char* b = s_.data() + p_;
    const char* e = s_.data() + s_.size();
    if (b == e || *b < '0' || *b > '9') return false;
    // Up to 19 digits cannot overflow: read by hand; longer ones by from_chars.
    {
      std::uint64_t v = 0;
      const char* d = b;
      while (d < e && d - b < 19 && *d >= '0' && *d <= '9')
        v = v * 10 + static_cast<std::uint64_t>(*d++ - '0');
      if (d == e || *d < '0' || *d > '9') {
        if (d < e && (*d == '.' || *d == 'e' || *d == 'E')) return false;
        out = v;
        p_ = static_cast<std::size_t>(d - s_.data());
        return true;
      }
    }
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc()) return false;
    if (r.ptr < e && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E')) return false;
    p_ = static_cast<std::size_t>(r.ptr - s_.data());
    return true;
  }

  // Whether a token is a decimal without an exponent short enough to be finite, which the
  // conversion would take whole: a view of a stored cell needs only its text, and such a token
  // needs no conversion to be known good.
  static bool plain_decimal(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    const std::size_t whole = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == whole || i - whole > 300) return false;
    if (i < t.size() && t[i] == '.') {
      const std::size_t fraction = ++i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      if (i == fraction) return false;
    }
    return i == t.size();
  }

  bool number(double& out) {
    std::size_t q = p_;
    if (q < s_.size() && s_[q] == '-') ++q;
    while (q < s_.size() && ((s_[q] >= '0' && s_[q] <= '9') || s_[q] == '.' || s_[q] == 'e' ||
                             s_[q] == 'E' || s_[q] == '+' || s_[q] == '-')) {
      ++q;
    }
    if (q == p_) return false;
    auto r = std::from_chars(s_.data() + p_, s_.data() + q, out);
    if (r.ec != std::errc() || r.ptr != s_.data() + q) return false;
    p_ = q;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    if (p_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(s_[p_ + static_cast<std::size_t>(i)]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  bool string(std::string& out) {
    if (!lit("\"")) return false;
    const std::size_t start = p_;
    while (p_ < s_.size() && s_[p_] != '"' && s_[p_] != '\\') {
      if (static_cast<unsigned char>(s_[p_]) < 0x20) return false;
      ++p_;
    }
    out.assign(s_.data() + start, p_ - start);
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= s_.size()) return false;
      const char e = s_[p_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!lit("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          pelto::encoding::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool boolean(bool& out) {
    if (lit("true")) {
      out = true;
      return true;
    }
    if (lit("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool parse_run(RichRun& r) {
    if (!lit("{\"text\":") || !string(r.text)) return false;
    if (!lit(",\"bold\":") || !boolean(r.bold)) return false;
    if (!lit(",\"italic\":") || !boolean(r.italic)) return false;
    if (!lit(",\"underline\":") || !boolean(r.underline)) return false;
    if (!lit(",\"strikethrough\":") || !boolean(r.strikethrough)) return false;
    if (lit(",\"color\":") && !string(r.color.emplace())) return false;
    if (lit(",\"size\":")) {
      if (lit("null")) {
        r.size.reset();
      } else if (!number(r.size.emplace())) {
        return false;
      }
    }
    if (lit(",\"family\":") && !string(r.family.emplace())) return false;
    if (lit(",\"vertAlign\":") && !string(r.vert_align.emplace())) return false;
    return lit("}");
  }

  bool parse_cell(CellRecord& c) {
    if (!lit("{\"row\":") || !u64(c.row)) return false;
    if (!lit(",\"column\":") || !u64(c.column)) return false;
    if (!lit(",\"value\":")) return false;
    if (p_ >= s_.size()) return false;
    const char k = s_[p_];
    if (k == '"') {
      std::string text;
      if (!string(text)) return false;
      c.value = CellValue{std::move(text)};
    } else if (k == 'n') {
      if (!lit("null")) return false;
    } else if (k == 't' || k == 'f') {
      bool b = false;
      if (!boolean(b)) return false;
      c.value = CellValue{b};
    } else {
      double d = 0;
      if (!number(d)) return false;
      c.value = CellValue{d};
    }
    if (key(",\"sharedString\":") && !u64(c.shared_string.emplace())) return false;
    if (key(",\"formula\":") && !string(c.formula.emplace())) return false;
    if (key(",\"sharedFormula\":")) {
      std::uint64_t si = 0;
      if (!u64(si) || si > UINT32_MAX) return false;
      c.shared_formula = static_cast<std::uint32_t>(si);
    }
    if (key(",\"arrayRef\":") && !string(c.array_ref.emplace())) return false;
    if (key(",\"styleIndex\":") && !u64(c.style_index.emplace())) return false;
    if (lit(",\"rich\":[")) {
      auto& runs = c.rich.emplace();
      if (!lit("]")) {
        do {
          if (!parse_run(runs.emplace_back())) return false;
        } while (lit(","));
        if (!lit("]")) return false;
      }
    }
    return lit("}");
  }

  bool parse_row(RowProperty& r) {
    if (!lit("{\"row\":") || !u64(r.row)) return false;
    if (lit(",\"height\":")) {
      if (lit("null")) {
        r.height.reset();
      } else if (!number(r.height.emplace())) {
        return false;
      }
    }
    if (lit(",\"customHeight\":") && !boolean(r.custom_height)) return false;
    if (!lit(",\"hidden\":") || !boolean(r.hidden)) return false;
    if (lit(",\"outlineLevel\":")) {
      std::uint64_t level = 0;
      if (!u64(level) || level > 255) return false;
      r.outline_level = static_cast<std::uint8_t>(level);
    }
    if (lit(",\"collapsed\":") && !boolean(r.collapsed)) return false;
    if (lit(",\"styleIndex\":") && !u64(r.style_index.emplace())) return false;
    return lit("}");
  }

  std::string_view s_;
  std::size_t p_ = 0;
  const StoredCellSources* sources_ = nullptr;
};

}  // namespace

std::expected<void, std::string> transcode_chunk_to_reply(std::string_view text,
                                                          const CellRange& range,
                                                          ChunkReplyText& out,
                                                          const StoredCellSources* sources) {
  const std::size_t cells_before = out.cells.size(), rows_before = out.rows.size();
  const std::size_t cell_count = out.cell_count, row_count = out.row_count;
  if (StoredChunkParser(text, sources).transcode(range, out)) {
    out.within_budget(true);
    return {};
  }
  if (out.budget && out.budget->exceeded.load()) return {};
  out.cells.resize(cells_before);
  out.rows.resize(rows_before);
  out.cell_count = cell_count;
  out.row_count = row_count;
  auto chunk = deserialize_chunk_data(text);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  for (auto& cell : chunk->cells) {
    if (cell.row >= range.start_row && cell.row <= range.end_row &&
        cell.column >= range.start_column && cell.column <= range.end_column) {
      resolve_stored_cell(cell, sources);
      if (out.cell_count++) out.cells.push_back(',');
      append_reply_cell(out.cells, cell);
      if (!out.within_budget()) return {};
    }
  }
  for (const auto& row : chunk->rows) {
    if (row.row >= range.start_row && row.row <= range.end_row) {
      if (out.row_count++) out.rows.push_back(',');
      append_reply_row(out.rows, row);
    }
  }
  out.within_budget(true);
  return {};
}

std::expected<void, std::string> for_each_stored_cell(
    std::string_view text, const std::function<void(const StoredCellView&)>& visit,
    const std::function<void()>& restart, const StoredCellSources* sources) {
  if (StoredChunkParser(text, sources).visit(visit)) return {};
  restart();
  auto chunk = deserialize_chunk_data(text);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  std::string number_text;
  for (auto& cell : chunk->cells) {
    StoredCellView v;
    v.row = cell.row;
    v.column = cell.column;
    v.shared_string = cell.shared_string;
    resolve_stored_cell(cell, sources);
    const CellView view = view_of(cell);
    v.kind = view.kind;
    v.text = view.text;
    v.boolean = view.boolean;
    if (view.kind == CellView::Kind::Number) {
      number_text.clear();
      append_stored_double(number_text, view.number);
      v.number_token = number_text;
    }
    if (cell.formula) v.formula = std::string_view(*cell.formula);
    visit(v);
  }
  return {};
}

std::expected<ChunkData, std::string> deserialize_chunk_data(std::string_view text) {
  if (auto fast = StoredChunkParser(text).parse()) return std::move(*fast);
  auto tree = pelto::json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error().message));
  static const std::array<Field<ChunkData>, 2> kFields = {
      field("cells", &ChunkData::cells, array_of(read_cell)),
      field("rows", &ChunkData::rows, array_of(read_row)),
  };
  auto chunk = pelto::json::read_record(*tree, "struct ChunkData", kFields);
  if (!chunk) return std::unexpected(std::move(chunk.error().message));
  return std::move(*chunk);
}

}  // namespace xlsx_engine
