#include "tendril/macos/ax/values.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/encoding/encoding.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;
using dt::AxRef;
using dt::AxValue;

std::optional<AxRef> as_element(const AxValue& v) {
  if (const auto* ref = std::get_if<AxRef>(&v.v)) return *ref;
  return std::nullopt;
}

std::optional<std::string> as_text(const AxValue& v) {
  if (const auto* s = std::get_if<std::u16string>(&v.v)) return dt::from_utf16(*s);
  return std::nullopt;
}

std::string value_text(const AxValue& v) {
  if (auto s = as_text(v)) return *s;
  if (const auto* b = std::get_if<bool>(&v.v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return std::to_string(*i);
  if (const auto* f = std::get_if<double>(&v.v)) return fmt::format("{}", *f);
  if (const auto* f = std::get_if<float>(&v.v)) return fmt::format("{}", *f);
  return {};
}

bool parse_bool_text(std::string_view text) {
  std::string lower(pelto::encoding::trim_unicode_white_space(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace tendril::macos
