#pragma once
// The one base for readers that follow nlohmann's parser event by event instead of
// waiting for a tree: scalars arrive as Values with their number kind kept, containers
// as open and close, keys one by one.

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/json/json.hpp"

namespace pelto::json {

// `Derived` provides on_scalar(Value), on_open(Value::Kind), on_close(), on_key(std::string&)
// and on_parse_error(const nlohmann::detail::exception&); each returns false to stop.
template <class Derived>
class ValueSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return self().on_scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return self().on_scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    if (n < 0) {
      v.kind = Value::Kind::Integer;
      v.integer_number = n;
    } else {
      // Only "-0" reaches here; peers read it as the float -0.0.
      v.kind = Value::Kind::Float;
      v.float_number = -0.0;
    }
    return self().on_scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_number = n;
    return self().on_scalar(std::move(v));
  }
  bool number_float(number_float_t d, const string_t& /*text*/) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_number = d;
    return self().on_scalar(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return self().on_scalar(std::move(v));
  }
  // Never produced by JSON text; refused rather than guessed at.
  bool binary(binary_t& /*b*/) { return false; }
  bool start_object(std::size_t /*n*/) { return self().on_open(Value::Kind::Object); }
  bool end_object() { return self().on_close(); }
  bool start_array(std::size_t /*n*/) { return self().on_open(Value::Kind::Array); }
  bool end_array() { return self().on_close(); }
  bool key(string_t& k) { return self().on_key(k); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    return self().on_parse_error(ex);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// nlohmann::json::sax_parse that never throws: false when the text or the reader stopped
// it early, with the text of anything the parser threw in `thrown`.
template <class It, class Sax>
bool sax_parse(It first, It last, Sax& sax, bool strict = true, std::string* thrown = nullptr) {
  try {
    return nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                     strict);
  } catch (const std::exception& ex) {
    if (thrown != nullptr) *thrown = ex.what();
    return false;
  }
}

}  // namespace pelto::json
