#pragma once
// Strict JSON reading and canonical JSON writing.
//
// `Value` is a lossless tree: object members keep their order and their
// repeats, and numbers keep their kind (unsigned, negative integer, float with
// its source text), which is what lets record readers refuse a repeated key or
// a float where an integer belongs. Error texts keep the wording that peers
// and pages already expect.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelto::json {

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object };

  // Out of line: `members` holds pairs of Value, which must be complete where they are built.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;                   // Kind::Unsigned
  std::int64_t integer_number = 0;                     // Kind::Integer (always negative)
  double float_number = 0.0;                           // Kind::Float
  std::string text;                                    // Kind::String
  std::vector<Value> items;                            // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in source order

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Integer || kind == Kind::Float;
  }
  // First member with this key, or null.
  const Value* find(std::string_view key) const;
};

// The error of every strict read: one human-readable sentence.
struct JsonError {
  std::string message;
};

template <class T>
using Result = std::expected<T, JsonError>;

// Parses one JSON text; trailing non-whitespace is an error. Depth is bounded.
Result<Value> parse(std::string_view text);

// Conversions to and from nlohmann's trees (a repeated key keeps the last value).
nlohmann::json to_nlohmann(const Value& v);
nlohmann::ordered_json to_ordered(const Value& v);
Value from_nlohmann(const nlohmann::json& j);
Value from_ordered(const nlohmann::ordered_json& j);

// What the reader says it found: `string "x"`, `floating point `5000.0``,
// `integer `-1``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe_unexpected(const Value& v);

// Error builders with the reader's wording.
JsonError invalid_type(const Value& found, std::string_view expected);
JsonError invalid_value(const Value& found, std::string_view expected);
JsonError invalid_length(std::size_t n, std::string_view expected);
JsonError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected);
JsonError duplicate_field(std::string_view key);
JsonError missing_field(std::string_view key);
JsonError custom_error(std::string message);

// Scalar readers; `expected` names the wanted type in the error ("a string",
// "u64", "a boolean", "f64", "u32", ...).
Result<std::string> read_string(const Value& v);
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<std::int32_t> read_i32(const Value& v);
Result<double> read_f64(const Value& v);  // integers are accepted as floats

// Table-driven record reader: a record is a JSON object (keys by exact name,
// unknown keys skipped, a repeated known key refused, missing required keys
// refused in declaration order) or a JSON array of its fields in declaration
// order.
template <class T>
struct Field {
  std::string_view name;
  // Reads the value into the record.
  std::function<Result<void>(const Value&, T&)> read;
  // Called when the key is absent from an object; empty means required.
  std::function<Result<void>(T&)> absent = {};
  // Called when the array form is too short to hold this field; empty means
  // the array form needs it ("invalid length N, expected <struct> with K elements").
  std::function<Result<void>(T&)> absent_in_array = {};

  // An absent key, or an array form too short to hold it, leaves the member as the
  // record began.
  Field defaulted() && {
    absent = keep;
    absent_in_array = keep;
    return std::move(*this);
  }
  // An absent key leaves the member as the record began; the array form still needs it.
  Field defaulted_in_objects() && {
    absent = keep;
    return std::move(*this);
  }

 private:
  static Result<void> keep(T&) { return {}; }
};

// A sequence read item by item with `read_item`.
template <class R>
auto read_array(const Value& v, R&& read_item)
    -> Result<std::vector<typename std::invoke_result_t<R&, const Value&>::value_type>> {
  using Item = typename std::invoke_result_t<R&, const Value&>::value_type;
  if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<Item> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// Reader combinators for field(): a sequence read item by item, and null or a value.
template <class R>
auto array_of(R read_item) {
  return [read_item](const Value& v) { return read_array(v, read_item); };
}
template <class R>
auto or_null(R read) {
  return [read](const Value& v)
             -> Result<std::optional<typename std::invoke_result_t<R&, const Value&>::value_type>> {
    if (v.is_null()) return std::nullopt;
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  };
}

namespace detail {
template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;
template <class M>
inline constexpr bool kIsVector = false;
template <class M>
inline constexpr bool kIsVector<std::vector<M>> = true;
}  // namespace detail

// The reader a member's type calls for: the scalar readers above, null or the inner
// type's reader for an optional, read_array for a vector.
template <class M>
Result<M> read_as(const Value& v) {
  if constexpr (detail::kIsOptional<M>) {
    return or_null(read_as<typename M::value_type>)(v);
  } else if constexpr (detail::kIsVector<M>) {
    return read_array(v, read_as<typename M::value_type>);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return read_u64(v);
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return read_u32(v);
  } else if constexpr (std::is_same_v<M, std::uint16_t>) {
    return read_u16(v);
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    return read_u8(v);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return read_i32(v);
  } else {
    static_assert(std::is_same_v<M, double>, "no reader for this member type; pass one");
    return read_f64(v);
  }
}

// A required field that `read` (a Value to a Result of what the member takes) stores
// into `member`; .defaulted() and .defaulted_in_objects() make it optional.
template <class T, class M, class R>
Field<T> field(std::string_view name, M T::* member, R read) {
  return Field<T>{name, [member, read](const Value& v, T& out) -> Result<void> {
                    auto r = read(v);
                    if (!r) return std::unexpected(std::move(r.error()));
                    out.*member = std::move(*r);
                    return {};
                  }};
}
// The same with the reader the member's type calls for.
template <class T, class M>
Field<T> field(std::string_view name, M T::* member) {
  return field(name, member, &read_as<M>);
}

// One of `names`, written as that text; the index of the name.
Result<std::size_t> read_name(const Value& v, std::span<const std::string_view> names);
template <class E>
Result<E> read_name(const Value& v, std::span<const std::string_view> names) {
  auto index = read_name(v, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// An enumeration whose variants carry nothing, written as a variant's name or as a map
// holding that name as its only key with null as its value.
struct UnitVariants {
  std::span<const std::string_view> names;       // in the enumeration's order
  std::string_view expecting = "string or map";  // told to a value of another type
  std::string_view unit = "unit variant";        // told to a map's value that is not null
  bool empty_map_is_unit = false;                // {"name": {}} reads as the variant too
};
// The variant's index in `variants.names`.
Result<std::size_t> read_unit_variant(const Value& v, const UnitVariants& variants);
template <class E>
Result<E> read_unit_variant(const Value& v, const UnitVariants& variants) {
  auto index = read_unit_variant(v, variants);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// `expecting` is the reader's name for the record, such as "struct NodeConfig".
template <class T>
Result<T> read_record(const Value& v, std::string_view expecting, std::span<const Field<T>> fields,
                      T initial = T{});
// A record that is only ever an object and refuses a key it does not name, with the names it
// knows in the error.
template <class T>
Result<T> read_strict_record(const Value& v, std::string_view expecting,
                             std::span<const Field<T>> fields, T initial = T{});

// Writers. Invalid UTF-8 in strings is replaced with U+FFFD, never thrown.
// Appends `s` as a JSON string the way peers write it: quotes, backslashes and
// \b \f \n \r \t escaped, other control characters as \u00xx, everything else raw.
void append_string(std::string& out, std::string_view s);
// Appends `d` in the number form the writers below use: shortest round-trip ("5.0", "1e16",
// "0.0001"), a non-finite value as null.
void append_number(std::string& out, double d);
std::string dump(const nlohmann::json& j);          // compact, keys in byte order
std::string dump(const nlohmann::ordered_json& j);  // compact, keys in declaration order
std::string dump_pretty(const nlohmann::ordered_json& j, int indent = 2);
// Parses with nlohmann, returning an error value instead of throwing.
Result<nlohmann::json> parse_nlohmann(std::string_view text);

// A text held as the pieces it was written in, in order (a reply of megabytes and the
// envelope around it), so it can be handed on and written out without one buffer holding it
// whole. Joined, the other pieces go in the largest one's buffer.
std::string join_pieces(std::vector<std::string> pieces);

// Convenience forms so `T` is deduced from a std::array, a std::vector or a
// plain array of fields.
template <class T, std::size_t N>
Result<T> read_record(const Value& v, std::string_view expecting,
                      const std::array<Field<T>, N>& fields, T initial = T{}) {
  return read_record<T>(v, expecting, std::span<const Field<T>>(fields), std::move(initial));
}
template <class T, std::size_t N>
Result<T> read_strict_record(const Value& v, std::string_view expecting,
                             const std::array<Field<T>, N>& fields, T initial = T{}) {
  return read_strict_record<T>(v, expecting, std::span<const Field<T>>(fields), std::move(initial));
}
template <class T>
Result<T> read_record(const Value& v, std::string_view expecting,
                      const std::vector<Field<T>>& fields, T initial = T{}) {
  return read_record<T>(v, expecting, std::span<const Field<T>>(fields), std::move(initial));
}
template <class T, std::size_t N>
Result<T> read_record(const Value& v, std::string_view expecting, const Field<T> (&fields)[N],
                      T initial = T{}) {
  return read_record<T>(v, expecting, std::span<const Field<T>>(fields), std::move(initial));
}

// ---- implementation of the templates ------------------------------------

namespace detail {
template <class T>
Result<T> read_object_record(const Value& v, std::span<const Field<T>> fields, T out, bool strict) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    std::size_t i = 0;
    for (; i < fields.size(); ++i) {
      if (fields[i].name == key) break;
    }
    if (i == fields.size()) {
      if (!strict) continue;
      std::vector<std::string_view> names;
      names.reserve(fields.size());
      for (const auto& f : fields) names.push_back(f.name);
      return std::unexpected(unknown_field(key, names));
    }
    if (seen[i]) return std::unexpected(duplicate_field(key));
    seen[i] = true;
    if (auto r = fields[i].read(value, out); !r) return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (!fields[i].absent) return std::unexpected(missing_field(fields[i].name));
    if (auto r = fields[i].absent(out); !r) return std::unexpected(r.error());
  }
  return out;
}
}  // namespace detail

template <class T>
Result<T> read_record(const Value& v, std::string_view expecting, std::span<const Field<T>> fields,
                      T initial) {
  if (v.kind == Value::Kind::Object) {
    return detail::read_object_record(v, fields, std::move(initial), false);
  }
  if (v.kind == Value::Kind::Array) {
    T out = std::move(initial);
    std::size_t i = 0;
    for (; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        if (auto r = fields[i].read(v.items[i], out); !r) return std::unexpected(r.error());
        continue;
      }
      if (!fields[i].absent_in_array) {
        return std::unexpected(
            invalid_length(i, std::string(expecting) + " with " + std::to_string(fields.size()) +
                                  (fields.size() == 1 ? " element" : " elements")));
      }
      if (auto r = fields[i].absent_in_array(out); !r) return std::unexpected(r.error());
    }
    if (v.items.size() > fields.size()) {
      return std::unexpected(invalid_length(v.items.size(), "fewer elements in array"));
    }
    return out;
  }
  return std::unexpected(invalid_type(v, expecting));
}

template <class T>
Result<T> read_strict_record(const Value& v, std::string_view expecting,
                             std::span<const Field<T>> fields, T initial) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
  return detail::read_object_record(v, fields, std::move(initial), true);
}

}  // namespace pelto::json
