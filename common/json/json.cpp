#include "common/json/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/json/sax.hpp"

namespace pelto::json {

namespace {

// Deep enough for any record we read, shallow enough that the recursive
// helpers over the tree cannot exhaust the stack.
constexpr std::size_t kMaxDepth = 512;

using Kind = Value::Kind;

// Builds the lossless tree from nlohmann's SAX events; nlohmann's own DOM
// would fold repeated keys and forget whether a number had a fraction.
class TreeBuilder : public ValueSax<TreeBuilder> {
 public:
  bool on_scalar(Value v) { return add(std::move(v)); }
  bool on_open(Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool on_close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }
  bool on_key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool on_parse_error(const nlohmann::detail::exception& ex) {
    error_ = strip_prefix(ex.what());
    return false;
  }

  std::string& error() { return error_; }
  Value& root() { return root_; }

 private:
  static std::string strip_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::string error_;
};

// Shortest round-trip text of a finite double in the layout peers
// print: "5000.0", "0.001", "1e-7", "1.5e300".
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0.0";

  // Position of the decimal point relative to the start of the digits.
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// The escapes that JSON text and the debug form of strings in error texts share; false
// for any other character.
bool append_named_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

// The debug form of a string in error texts: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (append_named_escape(c, out)) continue;
    if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

template <class J>
J to_tree(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return J(nullptr);
    case Kind::Bool:
      return J(v.boolean);
    case Kind::Unsigned:
      return J(static_cast<typename J::number_unsigned_t>(v.unsigned_number));
    case Kind::Integer:
      return J(static_cast<typename J::number_integer_t>(v.integer_number));
    case Kind::Float:
      return J(static_cast<typename J::number_float_t>(v.float_number));
    case Kind::String:
      return J(v.text);
    case Kind::Array: {
      J out = J::array();
      for (const auto& item : v.items) out.push_back(to_tree<J>(item));
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      for (const auto& [key, value] : v.members) out[key] = to_tree<J>(value);
      return out;
    }
  }
  return J(nullptr);
}

template <class J>
Value from_tree(const J& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Kind::Bool;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::Unsigned;
      v.unsigned_number = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // Code builds non-negative integers as number_integer too.
      auto n = j.template get<std::int64_t>();
      if (n < 0) {
        v.kind = Kind::Integer;
        v.integer_number = n;
      } else {
        v.kind = Kind::Unsigned;
        v.unsigned_number = static_cast<std::uint64_t>(n);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      v.kind = Kind::Float;
      v.float_number = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Kind::String;
      v.text = j.template get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::binary:
      v.kind = Kind::Array;
      for (auto byte : j.get_binary()) {
        Value b;
        b.kind = Kind::Unsigned;
        b.unsigned_number = byte;
        v.items.push_back(std::move(b));
      }
      break;
    case nlohmann::json::value_t::array:
      v.kind = Kind::Array;
      for (const auto& item : j) v.items.push_back(from_tree(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Kind::Object;
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.members.emplace_back(it.key(), from_tree(it.value()));
      }
      break;
  }
  return v;
}

// The range was checked by the caller's reader; only the width changes.
template <class To, class From>
Result<To> narrow(Result<From> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<To>(*r);
}

// Reads an unsigned integer no larger than `max`, named `name` in errors.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind) {
    case Kind::Unsigned:
      if (v.unsigned_number > max) return std::unexpected(invalid_value(v, name));
      return v.unsigned_number;
    case Kind::Integer:
      return std::unexpected(invalid_value(v, name));
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                 std::string_view name) {
  switch (v.kind) {
    case Kind::Unsigned:
      if (v.unsigned_number > static_cast<std::uint64_t>(max)) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<std::int64_t>(v.unsigned_number);
    case Kind::Integer:
      if (v.integer_number < min) return std::unexpected(invalid_value(v, name));
      return v.integer_number;
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  if (!sax_parse(text.begin(), text.end(), builder, true, &builder.error())) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return std::unexpected(JsonError{std::move(builder.error())});
  }
  return std::move(builder.root());
}

nlohmann::json to_nlohmann(const Value& v) { return to_tree<nlohmann::json>(v); }
nlohmann::ordered_json to_ordered(const Value& v) { return to_tree<nlohmann::ordered_json>(v); }
Value from_nlohmann(const nlohmann::json& j) { return from_tree(j); }
Value from_ordered(const nlohmann::ordered_json& j) { return from_tree(j); }

std::string describe_unexpected(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_number);
    case Kind::Integer:
      return fmt::format("integer `{}`", v.integer_number);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(v.float_number));
    case Kind::String:
      return "string " + debug_quote(v.text);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "unknown";
}

JsonError invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected)};
}

JsonError invalid_value(const Value& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected)};
}

JsonError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

namespace {

// The reader's list of what it expected: `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> expected) {
  if (expected.size() == 1) return fmt::format("`{}`", expected[0]);
  if (expected.size() == 2) return fmt::format("`{}` or `{}`", expected[0], expected[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return list;
}

}  // namespace

JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty())
    return {fmt::format("unknown variant `{}`, there are no variants", variant)};
  return {fmt::format("unknown variant `{}`, expected {}", variant, expected_names(expected))};
}

JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", key)};
  return {fmt::format("unknown field `{}`, expected {}", key, expected_names(expected))};
}

JsonError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}
JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
JsonError custom_error(std::string message) { return {std::move(message)}; }

Result<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.kind == Kind::Null) return std::optional<std::string>{};
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>{v.text};
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
Result<std::uint32_t> read_u32(const Value& v) {
  return narrow<std::uint32_t>(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
}
Result<std::uint16_t> read_u16(const Value& v) {
  return narrow<std::uint16_t>(read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
}
Result<std::uint8_t> read_u8(const Value& v) {
  return narrow<std::uint8_t>(read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), "u8"));
}
Result<std::int64_t> read_i64(const Value& v) {
  return read_signed(v, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(), "i64");
}
Result<std::int32_t> read_i32(const Value& v) {
  return narrow<std::int32_t>(read_signed(v, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), "i32"));
}

Result<double> read_f64(const Value& v) {
  switch (v.kind) {
    case Kind::Unsigned:
      return static_cast<double>(v.unsigned_number);
    case Kind::Integer:
      return static_cast<double>(v.integer_number);
    case Kind::Float:
      return v.float_number;
    default:
      return std::unexpected(invalid_type(v, "f64"));
  }
}

namespace {

void newline_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// An integer in decimal, written in place rather than through a string of its own.
template <class N>
void append_integer(std::string& out, N n) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, written.ptr);
}

// One writer for both key orders, compact (indent < 0) or pretty, with the peers'
// number forms: shortest round-trip floats ("5.0", "1e16", "0.0001"),
// non-finite floats as null.
template <class J>
void write_value(const J& j, std::string& out, int indent, int depth) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      append_integer(out, j.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_integer(out, j.template get<std::uint64_t>());
      return;
    case T::number_float:
      append_number(out, j.template get<double>());
      return;
    case T::string:
      append_string(out, j.template get_ref<const std::string&>());
      return;
    case T::binary: {
      // Never produced by parsing; written as its bytes so nothing throws.
      out.push_back('[');
      bool first = true;
      for (auto b : j.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += fmt::format("{}", static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case T::array: {
      out.push_back('[');
      if (j.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const auto& item : j) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, depth + 1);
        write_value(item, out, indent, depth + 1);
      }
      if (indent >= 0) newline_indent(out, indent, depth);
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      if (j.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline_indent(out, indent, depth + 1);
        append_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(it.value(), out, indent, depth + 1);
      }
      if (indent >= 0) newline_indent(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

namespace {

Result<std::size_t> index_of_name(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace

Result<std::size_t> read_name(const Value& v, std::span<const std::string_view> names) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return index_of_name(v.text, names);
}

Result<std::size_t> read_unit_variant(const Value& v, const UnitVariants& variants) {
  auto by_name = [&](std::string_view name) { return index_of_name(name, variants.names); };
  if (v.is_string()) return by_name(v.text);
  if (v.is_object()) {
    if (v.members.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const auto& [name, inner] = v.members.front();
    auto index = by_name(name);
    if (!index) return index;
    const bool unit = inner.is_null() ||
                      (variants.empty_map_is_unit && inner.is_object() && inner.members.empty());
    if (!unit) return std::unexpected(invalid_type(inner, variants.unit));
    return index;
  }
  return std::unexpected(invalid_type(v, variants.expecting));
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // No input byte writes more than six ("\u00xx"), so a slice's worst case is reserved
  // before it is written through a plain pointer, and the string is cut to what was written.
  // Replies of megabytes go through here with a quote every few bytes, so the plain bytes
  // are found and stored sixteen at a time, the slack past the worst case taking the store
  // that runs over.
  constexpr std::size_t kSlice = 16 * 1024;
  constexpr std::size_t kMaxPerByte = 6;
  constexpr std::size_t kSlack = 64;
  const char* const in = s.data();
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::size_t slice_end = std::min(n, i + kSlice);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + (slice_end - i) * kMaxPerByte + kSlack, [&](char* buf,
                                                                              std::size_t) {
      char* w = buf + at;
      // A run or code point that starts before the slice's end is finished past it.
      while (i < slice_end) {
#if defined(__SSE2__)
        if (i + 16 <= n) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
          // As signed bytes, controls and every byte from 0x80 up are below a space.
          const auto rare =
              static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
          auto quoted = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
              _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
          if (rare == 0 && i + 32 <= n) {
            // Only quotes and backslashes: each gets its backslash in front and the
            // bytes from it to the next go out in one store.
            unsigned from = 0;
            while (quoted != 0) {
              const auto k = static_cast<unsigned>(__builtin_ctz(quoted));
              _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + from)));
              w += k - from;
              *w++ = '\\';
              from = k;
              quoted &= quoted - 1;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + from)));
            w += 16 - from;
            i += 16;
            continue;
          }
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const unsigned stop = rare | quoted;
          if (stop == 0) {
            w += 16;
            i += 16;
            continue;
          }
          const auto run = static_cast<std::size_t>(__builtin_ctz(stop));
          w += run;
          i += run;
        }
#endif
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
          *w++ = static_cast<char>(c);
          ++i;
          continue;
        }
        if (c >= 0x80) {
          char32_t cp = 0;
          if (const std::size_t len = encoding::decode_utf8_at(s, i, cp); len != 0) {
            std::memcpy(w, in + i, len);
            w += len;
            i += len;
          } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
            ++i;
          }
          continue;
        }
        *w++ = '\\';
        switch (c) {
          case '"':
          case '\\':
            *w++ = static_cast<char>(c);
            break;
          case '\b':
            *w++ = 'b';
            break;
          case '\f':
            *w++ = 'f';
            break;
          case '\n':
            *w++ = 'n';
            break;
          case '\r':
            *w++ = 'r';
            break;
          case '\t':
            *w++ = 't';
            break;
          default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = kHex[c >> 4];
            *w++ = kHex[c & 15];
        }
        ++i;
      }
      return static_cast<std::size_t>(w - buf);
    });
  }
  out.push_back('"');
}

void append_number(std::string& out, double d) {
  out += std::isfinite(d) ? format_float(d) : std::string("null");
}

std::string dump(const nlohmann::json& j) {
  std::string out;
  // Room for a small document and each string's worst case, so one is written without growing.
  out.reserve(256);
  write_value(j, out, -1, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& j) {
  std::string out;
  write_value(j, out, -1, 0);
  return out;
}

std::string dump_pretty(const nlohmann::ordered_json& j, int indent) {
  std::string out;
  write_value(j, out, indent < 0 ? 0 : indent, 0);
  return out;
}

std::string join_pieces(std::vector<std::string> pieces) {
  if (pieces.empty()) return {};
  std::size_t largest = 0;
  std::size_t total = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    total += pieces[k].size();
    if (pieces[k].size() > pieces[largest].size()) largest = k;
  }
  std::string out = std::move(pieces[largest]);
  out.reserve(total);
  std::string front;
  for (std::size_t k = 0; k < largest; ++k) front += pieces[k];
  out.insert(0, front);
  for (std::size_t k = largest + 1; k < pieces.size(); ++k) out += pieces[k];
  return out;
}

namespace {

// The tree parse_nlohmann gives, read in one pass for the texts a peer usually sends: plain
// objects, arrays, strings, integers and numbers that convert exactly. At anything else, valid
// or not (a fraction or exponent that does not convert exactly, a half surrogate escape, a depth
// past kFastDepth, an error), it gives up and the strict parser reads the text, so the answer,
// the depth bound and every error text stay the strict parser's.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<nlohmann::json> document() {
    nlohmann::json out;
    skip_space();
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    if (at_ != end_) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kFastDepth = 64;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0)
      return false;
    at_ += word.size();
    return true;
  }

  bool value(nlohmann::json& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(nlohmann::json& out, int depth) {
    if (depth > kFastDepth) return false;
    ++at_;
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    skip_space();
    if (take('}')) return true;
    for (;;) {
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      nlohmann::json member;
      if (!value(member, depth)) return false;
      // A repeated key keeps its last value, as the strict reader's conversion does.
      members.insert_or_assign(std::move(key), std::move(member));
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool array(nlohmann::json& out, int depth) {
    if (depth > kFastDepth) return false;
    ++at_;
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    skip_space();
    if (take(']')) return true;
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      const char* run = at_;
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(run, at_);
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Well-formed UTF-8 only, as the strict reader takes it.
        char32_t code = 0;
        const std::size_t n =
            encoding::decode_utf8_at({at_, static_cast<std::size_t>(end_ - at_)}, 0, code);
        if (n == 0) return false;
        out.append(at_, n);
        at_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ == end_) return false;
    const char c = *at_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low half alone: the strict reader's
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high half takes the low half that must follow, as the strict reader pairs them.
      unsigned low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    encoding::append_utf8(out, code);
    return true;
  }

  // Four hexadecimal digits, either case.
  bool hex4(unsigned& code) {
    if (end_ - at_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int nibble = encoding::hex_digit_value(*at_++);
      if (nibble < 0) return false;
      code = (code << 4) | static_cast<unsigned>(nibble);
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(nlohmann::json& out) {
    const char* start = at_;
    const bool negative = take('-');
    const char* digits = at_;
    if (at_ == end_ || !digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    const std::size_t count = static_cast<std::size_t>(at_ - digits);
    bool fraction = false;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
      fraction = true;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
      fraction = true;
    }
    if (at_ != end_ && (std::isalnum(static_cast<unsigned char>(*at_)) || *at_ == '.')) {
      return false;
    }
    if (!fraction) {
      // Up to 19 digits fit the unsigned form and up to 18 the negative one, without a check.
      if (count > (negative ? 18u : 19u)) return false;
      std::uint64_t n = 0;
      for (const char* d = digits; d != at_; ++d) n = n * 10 + static_cast<unsigned>(*d - '0');
      if (!negative) {
        out = n;
      } else if (n == 0) {
        out = -0.0;  // as the strict reader gives "-0"
      } else {
        out = -static_cast<std::int64_t>(n);
      }
      return true;
    }
    double d = 0;
    const auto [end, error] = std::from_chars(start, at_, d);
    if (error != std::errc() || end != at_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

Result<nlohmann::json> parse_nlohmann(std::string_view text) {
  if (auto fast = FastReader(text).document()) return std::move(*fast);
  // Through the strict parser so the depth bound and error texts are the same.
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return to_nlohmann(*v);
}

}  // namespace pelto::json
