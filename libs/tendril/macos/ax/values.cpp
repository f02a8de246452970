#include "tendril/macos/ax/values.hpp"

#include "tendril/macos/ax/bounded_string.hpp"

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
  return cf_number_text(v).value_or("");
}

}  // namespace tendril::macos
