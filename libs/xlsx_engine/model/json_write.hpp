#pragma once
// The presence rules of the reply records, shared by the record writers. Only
// included by .cpp files: it pulls in the whole JSON library.

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace xlsx_engine::json_write {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

// A record field as a JSON value: floats that are not finite become null, an
// optional without a value becomes null, records go through their to_json.
template <class T>
nlohmann::json value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
  } else if constexpr (std::is_integral_v<T>) {
    return nlohmann::json(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return nlohmann::json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? value(*v) : nlohmann::json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(value(item));
    return out;
  } else if constexpr (IsPair<T>::value) {
    return nlohmann::json::array({value(v.first), value(v.second)});
  } else {
    nlohmann::json out;
    to_json(out, v);
    return out;
  }
}

// Writes into one object under the presence words of the record tables.
class Object {
 public:
  explicit Object(nlohmann::json& j) : j_(j) {
    if (!j_.is_object()) j_ = nlohmann::json::object();
  }

  // always: an optional without a value is written as null.
  template <class T>
  Object& always(const char* key, const T& v) {
    j_[key] = value(v);
    return *this;
  }
  // omitted when absent
  template <class T>
  Object& present(const char* key, const std::optional<T>& v) {
    if (v) j_[key] = value(*v);
    return *this;
  }
  // only when true
  Object& if_true(const char* key, bool v) {
    if (v) j_[key] = true;
    return *this;
  }
  // written only when false
  Object& if_false(const char* key, bool v) {
    if (!v) j_[key] = false;
    return *this;
  }
  // omitted when empty
  template <class T>
  Object& non_empty(const char* key, const T& list) {
    if (!list.empty()) j_[key] = value(list);
    return *this;
  }
  // omitted when zero
  template <class T>
  Object& non_zero(const char* key, T v) {
    if (v != 0) j_[key] = value(v);
    return *this;
  }

 private:
  nlohmann::json& j_;
};

}  // namespace xlsx_engine::json_write
