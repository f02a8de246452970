#include "tendril/core/actions/verification.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace tendril {
namespace {

constexpr std::string_view kVerificationSuggestion =
    "Inspect the returned state before deciding whether another action is needed.";

// Doubles represent every integer below this magnitude exactly.
constexpr double kExactIntegerLimit = 9'007'199'254'740'992.0;

bool has_state(const ElementState& state, std::string_view name) {
  return std::find(state.states.begin(), state.states.end(), name) != state.states.end();
}

bool is_numeric_role(std::string_view role) {
  return role == "incrementor" || role == "scrollbar" || role == "slider" || role == "handle";
}

// "\r\n" and a lone "\r" both become "\n".
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// An optional sign, then decimal digits only, within the signed 128-bit range.
std::optional<__int128> parse_i128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  using U = unsigned __int128;
  const U limit = (U{1} << 127) - (negative ? 0 : 1);
  U magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement: the negation of the magnitude, modulo 2^128.
  return static_cast<__int128>(negative ? U{0} - magnitude : magnitude);
}

// The whole text as a finite double (a leading "+" allowed).
std::optional<double> parse_finite_double(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool numbers_match(std::string_view expected, std::string_view actual) {
  const auto a = parse_i128(expected);
  const auto b = parse_i128(actual);
  if (a && b) return *a == *b;
  const auto x = parse_finite_double(expected);
  const auto y = parse_finite_double(actual);
  if (!x || !y) return false;
  if (std::max(std::fabs(*x), std::fabs(*y)) >= kExactIntegerLimit) return false;
  return std::fabs(*x - *y) <= 0.000001;
}

Postcondition decided(bool met) { return met ? Postcondition::Met : Postcondition::NotMet; }

Postcondition click_postcondition(const std::optional<ElementState>& before,
                                  const ElementState& after) {
  const std::string_view role = after.role;
  const bool toggles = role == "checkbox" || role == "switch";
  if (!before || before->role != after.role || !(toggles || role == "radiobutton")) {
    return Postcondition::CannotTell;
  }
  const auto was = checked_state(*before);
  const auto now = checked_state(after);
  if (!was || !now) return Postcondition::CannotTell;
  return decided(toggles ? *was != *now : *now);
}

// The details object evidence is added to: absent becomes empty, any other value moves under
// "cause".
nlohmann::json details_object(const std::optional<nlohmann::json>& details) {
  if (!details) return nlohmann::json::object();
  if (details->is_object()) return *details;
  return nlohmann::json{{"cause", *details}};
}

}  // namespace

std::optional<bool> checked_state(const ElementState& state) {
  if (has_state(state, "indeterminate")) return std::nullopt;
  return has_state(state, "checked");
}

bool value_matches_expected(std::string_view role, std::string_view expected,
                            const std::optional<std::string_view>& actual) {
  if (!actual) return false;
  if (*actual == expected) return true;
  // A boolean reads back as "true" or "false" whatever word the write accepted for it
  // ("TRUE", "checked", "off", "1"), so that word is read the way the write read it.
  if (*actual == "true" || *actual == "false") {
    if (const auto named = parse_bool_text(expected)) return *named == (*actual == "true");
  }
  const bool has_cr =
      expected.find('\r') != std::string_view::npos || actual->find('\r') != std::string_view::npos;
  if (has_cr && normalize_line_endings(expected) == normalize_line_endings(*actual)) return true;
  if (!is_numeric_role(role)) return false;
  return numbers_match(expected, *actual);
}

Postcondition postcondition_met(const Action& action, const std::optional<ElementState>& before,
                                const std::optional<std::string_view>& expected_text,
                                const ElementState& after) {
  const std::optional<std::string_view> value =
      after.value ? std::optional<std::string_view>(*after.value) : std::nullopt;
  switch (action.kind) {
    case ActionKind::Click:
      return click_postcondition(before, after);
    case ActionKind::SetValue:
      if (!value) return Postcondition::CannotTell;
      return decided(value_matches_expected(after.role, action.text, value));
    case ActionKind::Expand:
      return decided(has_state(after, "expanded"));
    case ActionKind::Collapse:
      return decided(!has_state(after, "expanded"));
    case ActionKind::Toggle: {
      const auto was = before ? checked_state(*before) : std::nullopt;
      const auto now = checked_state(after);
      if (!was || !now) return Postcondition::CannotTell;
      return decided(*was != *now);
    }
    case ActionKind::Check:
    case ActionKind::Uncheck: {
      const auto now = checked_state(after);
      if (!now) return Postcondition::CannotTell;
      return decided(*now == (action.kind == ActionKind::Check));
    }
    case ActionKind::Type:
      if (!expected_text || !value) return Postcondition::CannotTell;
      return decided(*value == *expected_text);
    case ActionKind::Clear:
      if (!value) return Postcondition::CannotTell;
      return decided(value->empty());
    default:
      return Postcondition::CannotTell;
  }
}

AdapterError post_action_verification_error(const OperationReport& report,
                                            const std::optional<ElementState>& after,
                                            AdapterError failure) {
  nlohmann::json details = details_object(failure.details);
  details["kind"] = "post_action_verification";
  details["after_action"] = serialize_operation_report(report);
  if (after) details["post_state"] = serialize_element_state(*after);
  AdapterError e = with_details(std::move(failure), std::move(details));
  if (!e.suggestion) e = with_suggestion(std::move(e), kVerificationSuggestion);
  e.delivery = report.disposition == DispatchDisposition::NotDelivered
                   ? DispatchDisposition::NotDelivered
                   : DispatchDisposition::DeliveredUnverified;
  return e;
}

AdapterError mark_preparatory_scroll(AdapterError error) {
  if (error.delivery == DispatchDisposition::Unknown) {
    error.delivery = DispatchDisposition::NotDelivered;
  }
  if (error.details && !error.details->is_object()) return error;
  nlohmann::json details = error.details ? *error.details : nlohmann::json::object();
  details["preparatory_scroll"] = "may_have_changed_view";
  return with_details(std::move(error), std::move(details));
}

void trace_ref_resolve_ok(const CommandContext& context, std::string_view ref) {
  (void)emit_trace_event(context, "ref.resolve.ok", nlohmann::json{{"ref", ref}});
}

void trace_ref_resolve_error(const CommandContext& context, std::string_view ref,
                             const AdapterError& error) {
  (void)emit_trace_event(
      context, "ref.resolve.error",
      nlohmann::json{{"ref", ref},
                     {"code", error_code_name(error.code)},
                     {"message", error.message},
                     {"details", error.details ? *error.details : nlohmann::json(nullptr)}});
}

}  // namespace tendril
