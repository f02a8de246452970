#include "formula/input/cell_input.hpp"

#include <cmath>
#include <cstdlib>

#include "formula/dates.hpp"
#include "formula/number_text.hpp"
#include "formula/text_rules.hpp"

namespace formula {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct NumberRead {
  double value;
  std::string format;
};

// "1 1/2", "0 3/4" with the fraction format their denominator implies.
std::optional<NumberRead> fraction(std::string_view s) {
  auto f = mixed_fraction(s);
  if (!f) return std::nullopt;
  return NumberRead{f->value, f->denominator >= 10 ? "# ?"
                                                     "?/?"
                                                     "?"
                                                   : "# ?/?"};
}

std::optional<NumberRead> typed_number(std::string_view text, bool date1904) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  bool neg = false, paren = false, currency = false, percent = false;
  std::string_view body = s;
  if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
    paren = true;
    body = body.substr(1, body.size() - 2);
  }
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (!body.empty() && body.front() == '$') {
    currency = true;
    body.remove_prefix(1);
    if (!paren && !neg && !body.empty() && (body.front() == '-' || body.front() == '+')) {
      neg = body.front() == '-';
      body.remove_prefix(1);
    }
  }
  if (!body.empty() && body.back() == '%') {
    percent = true;
    body.remove_suffix(1);
  }
  if (paren && neg) return std::nullopt;
  if (auto v = plain_number_text(body); v && !(currency && percent)) {
    double x = *v * (percent ? 0.01 : 1.0);
    if (neg || paren) x = -x;
    const bool decimals =
        body.find('.') != std::string_view::npos &&
        body.find_first_of("eE") == std::string_view::npos &&
        body.substr(body.find('.') + 1).find_first_not_of('0') != std::string_view::npos;
    std::string format;
    if (body.find_first_of("eE") != std::string_view::npos) {
      format = "0.00E+00";
    } else if (percent) {
      format = decimals ? "0.00%" : "0%";
    } else if (currency) {
      format = decimals ? "$#,##0.00_);($#,##0.00)" : "$#,##0_);($#,##0)";
    } else if (body.find(',') != std::string_view::npos) {
      format = decimals ? "#,##0.00" : "#,##0";
    }
    return NumberRead{x, format};
  }
  if (currency || percent || paren) return std::nullopt;
  if (auto f = fraction(s)) return f;
  if (auto dt = parse_date_time(s, date1904)) {
    std::string format;
    if (dt->has_date && dt->has_time) {
      format = "m/d/yyyy h:mm";
    } else if (dt->has_time) {
      format = dt->ampm ? (dt->has_seconds ? "h:mm:ss AM/PM" : "h:mm AM/PM")
                        : (dt->has_seconds ? "h:mm:ss" : "h:mm");
    } else {
      format = dt->date_form == 1 ? "d-mmm-yy" : dt->date_form == 2 ? "d-mmm" : "m/d/yyyy";
    }
    return NumberRead{dt->serial, format};
  }
  return std::nullopt;
}

}  // namespace

TypedInput read_input(std::string_view input, bool date1904) {
  TypedInput out;
  if (input.empty()) return out;
  if (input[0] == '=' && input.size() > 1) {
    out.kind = TypedInput::Kind::Formula;
    out.formula = std::string(input.substr(1));
    return out;
  }
  out.kind = TypedInput::Kind::Constant;
  if (input[0] == '\'') {
    out.value = std::string(input.substr(1));
    return out;
  }
  std::string_view t = trim(input);
  if (equal_ignore_case(t, "TRUE") || equal_ignore_case(t, "FALSE")) {
    out.value = equal_ignore_case(t, "TRUE");
    return out;
  }
  if (auto e = error_from_text(t)) {
    out.value = *e;
    return out;
  }
  if (auto n = typed_number(input, date1904)) {
    out.value = n->value;
    out.format = n->format;
    return out;
  }
  out.value = std::string(input);
  return out;
}

std::expected<void, std::string> type_input(Workbook& wb, int sheet, int row, int col,
                                            std::string_view input) {
  auto typed = read_input(input, wb.date1904());
  switch (typed.kind) {
    case TypedInput::Kind::Empty:
      wb.set_value(sheet, row, col, Value());
      return {};
    case TypedInput::Kind::Formula:
      return wb.set_formula(sheet, row, col, typed.formula, FormulaMode::Dynamic);
    case TypedInput::Kind::Constant:
      if (typed.value.is_text() && typed.value.text().size() > kMaxTextLength &&
          utf8_length(typed.value.text()) > kMaxTextLength)
        return std::unexpected("text longer than 32767 characters");
      wb.set_value(sheet, row, col, std::move(typed.value));
      if (!typed.format.empty()) wb.set_number_format(sheet, row, col, typed.format);
      return {};
  }
  return {};
}

}  // namespace formula
