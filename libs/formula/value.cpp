#include "formula/value.hpp"

#include <cmath>
#include <cstdio>

namespace formula {

namespace {
constexpr std::string_view kErrorTexts[] = {
    "",      "#NULL!", "#DIV/0!",       "#VALUE!", "#REF!", "#NAME?",
    "#NUM!", "#N/A",   "#GETTING_DATA", "#SPILL!", "#CALC!"};
}

std::string_view error_text(ErrorCode code) { return kErrorTexts[static_cast<int>(code)]; }

std::optional<ErrorCode> error_from_text(std::string_view text) {
  for (int i = 1; i <= static_cast<int>(ErrorCode::Calc); ++i) {
    const auto name = kErrorTexts[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = name[k] == (text[k] >= 'a' && text[k] <= 'z' ? text[k] - 32 : text[k]);
    }
    if (same) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

bool Value::operator==(const Value& o) const {
  if (v_.index() != o.v_.index()) return false;
  switch (kind()) {
    case Kind::Array: {
      const auto& a = array();
      const auto& b = o.array();
      return a.rows == b.rows && a.cols == b.cols && a.cells == b.cells;
    }
    case Kind::Ref:
      return refs() == o.refs();
    case Kind::Text:
      return text() == o.text();
    default:
      return v_ == o.v_;
  }
}

std::string number_text(double n) {
  if (n == 0) return "0";
  if (std::isnan(n) || std::isinf(n)) return "#NUM!";
  if (n == std::trunc(n) && std::fabs(n) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", n);
    return buf;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15G", n);
  return buf;
}

std::string display_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Number:
      return number_text(v.number());
    case Value::Kind::Bool:
      return v.boolean() ? "TRUE" : "FALSE";
    case Value::Kind::Error:
      return std::string(error_text(v.error()));
    case Value::Kind::Text:
      return v.text();
    default:
      return {};
  }
}

}  // namespace formula
