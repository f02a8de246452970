#include "tendril/core/refs/identity.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "common/encoding/encoding.hpp"
#include "tendril/core/model/vocabulary.hpp"

namespace tendril {

namespace {

using V = IdentityVerdict;
using K = TextEntry::Kind;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> text) {
  if (!text || !is_non_blank(*text)) return std::nullopt;
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number: an optional sign, digits with an optional fraction (at
// least one digit in all), an optional exponent. Its value, when it is finite.
std::optional<double> finite_decimal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; i < n && is_digit(text[i]); ++i) ++digits;
  if (i < n && text[i] == '.') {
    for (++i; i < n && is_digit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    for (; i < n && is_digit(text[i]); ++i) ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars takes no leading plus.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, text.data() + n, value);
  if (ec != std::errc() || ptr != text.data() + n || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool has_identifier(const NodeTextView& view, const ElementIdentifier& wanted) {
  if (!view.identifiers) return false;
  for (const ElementIdentifier& id : *view.identifiers) {
    if (id.kind == wanted.kind && id.value == wanted.value) return true;
  }
  return false;
}

// One expected text against one live entry: no expectation matches anything.
V compare(std::optional<std::string_view> expected, TextEntry live) {
  if (!expected) return V::Match;
  switch (live.kind) {
    case K::Present:
      return *live.text == *expected ? V::Match : V::Mismatch;
    case K::Absent:
      return V::Mismatch;
    case K::Unknown:
      break;
  }
  return V::Unknown;
}

// The expected text against the primary live entry, or, when that is absent, the fallback.
V compare_with_fallback(std::string_view expected, TextEntry primary, TextEntry fallback) {
  if (primary.kind == K::Unknown) return V::Unknown;
  if (primary.kind == K::Present) return *primary.text == expected ? V::Match : V::Mismatch;
  if (fallback.kind == K::Unknown) return V::Unknown;
  if (fallback.kind == K::Present) return *fallback.text == expected ? V::Match : V::Mismatch;
  return V::Mismatch;
}

V combine(std::initializer_list<V> parts) {
  V out = V::Match;
  for (const V v : parts) {
    if (v == V::Mismatch) return V::Mismatch;
    if (v == V::Unknown) out = V::Unknown;
  }
  return out;
}

// A present name that repeats the value is no name; an unread value leaves the name unknown.
TextEntry effective_name(bool value_bearing, TextEntry name, TextEntry value) {
  if (!value_bearing || name.kind != K::Present) return name;
  if (value.kind == K::Unknown) return {K::Unknown, nullptr};
  if (value.kind == K::Present && values_equal(*value.text, *name.text))
    return {K::Absent, nullptr};
  return name;
}

}  // namespace

bool is_element_token(std::string_view text) {
  return text.size() >= kElementTokenPrefix.size() && text.starts_with(kElementTokenPrefix);
}

bool is_non_blank(std::string_view text) {
  return !pelto::encoding::trim_unicode_white_space(text).empty();
}

std::optional<std::string_view> native_element_token(const RefEntry& entry) {
  if (!entry.retained_object || !is_element_token(*entry.retained_object)) return std::nullopt;
  return std::string_view(*entry.retained_object);
}

std::optional<std::string_view> identity_name(std::string_view role,
                                              std::optional<std::string_view> name,
                                              std::optional<std::string_view> value) {
  if (!non_blank(name)) return std::nullopt;
  if (!is_value_bearing_role(role)) return name;
  if (values_equal(non_blank(value), *name)) return std::nullopt;
  return name;
}

std::optional<std::string_view> identity_value(std::string_view role,
                                               std::optional<std::string_view> value) {
  if (is_value_bearing_role(role)) return std::nullopt;
  return non_blank(value);
}

TextEntry identity_name_view(std::string_view role, const NodeTextView& view) {
  return effective_name(is_value_bearing_role(role), view.name, view.value);
}

bool values_equal(std::optional<std::string_view> left, std::string_view right) {
  if (!left) return false;
  if (*left == right) return true;
  const auto a = finite_decimal(*left);
  if (!a) return false;
  const auto b = finite_decimal(right);
  return b && *a == *b;
}

IdentityMatcher ref_identity_matcher(const RefEntry& entry) {
  IdentityMatcher m;
  m.role = entry.role;
  if (entry.native_id && is_non_blank(entry.native_id->value)) m.identifier = &*entry.native_id;
  m.name = identity_name(entry.role, view_of(entry.name), view_of(entry.value));
  m.description = non_blank(view_of(entry.description));
  m.presence =
      static_cast<std::uint8_t>((m.identifier ? kHasIdentifier : 0) | (m.name ? kHasName : 0) |
                                (m.description ? kHasDescription : 0));
  return m;
}

IdentityVerdict identity_match(const IdentityMatcher& matcher, const NodeTextView& view) {
  const V role = compare(matcher.role, view.role);
  V identifier = V::Match;
  if (matcher.identifier && !has_identifier(view, *matcher.identifier)) {
    identifier = view.identifiers_complete ? V::Mismatch : V::Unknown;
  }
  const V name = compare(matcher.name, identity_name_view(matcher.role, view));
  const V description = compare(matcher.description, view.description);
  return combine({role, identifier, name, description});
}

IdentityVerdict saved_identity_verdict(const RefEntry& entry, TextEntry name, TextEntry value,
                                       TextEntry description, const NodeProperties& live) {
  if (const auto token = native_element_token(entry)) {
    if (!live.retained_object || !is_element_token(*live.retained_object)) return V::Unknown;
    return *live.retained_object == *token ? V::Match : V::Mismatch;
  }
  if (entry.native_id) {
    if (!is_non_blank(entry.native_id->value)) return V::Unknown;
    const NodeTextView ids{{}, {}, {}, {}, &live.identifiers, live.identifiers_complete};
    if (has_identifier(ids, *entry.native_id)) return V::Match;
    return live.identifiers_complete ? V::Mismatch : V::Unknown;
  }
  const bool value_bearing = is_value_bearing_role(entry.role);
  const auto n = identity_name(entry.role, view_of(entry.name), view_of(entry.value));
  const auto v = identity_value(entry.role, view_of(entry.value));
  const auto d = non_blank(view_of(entry.description));
  const TextEntry live_name = effective_name(value_bearing, name, value);
  const TextEntry live_value = value_bearing ? TextEntry{K::Absent, nullptr} : value;
  if (n) return compare_with_fallback(*n, live_name, live_value);
  if (v) return compare_with_fallback(*v, live_value, live_name);
  if (d) return compare_with_fallback(*d, description, live_name);
  if (value_bearing) return V::Unknown;
  const TextEntry rest[] = {live_name, live_value, description};
  for (const TextEntry& t : rest) {
    if (t.kind == K::Unknown) return V::Unknown;
  }
  for (const TextEntry& t : rest) {
    // The live element has an identity that the entry lacks.
    if (t.kind == K::Present) return V::Mismatch;
  }
  return V::Unknown;
}

bool ref_has_identity(const RefEntry& entry) {
  return native_element_token(entry) || (entry.native_id && is_non_blank(entry.native_id->value)) ||
         identity_name(entry.role, view_of(entry.name), view_of(entry.value)) ||
         identity_value(entry.role, view_of(entry.value)) || non_blank(view_of(entry.description));
}

AdapterError element_changed_error(std::string_view message) {
  AdapterError error = with_suggestion(
      adapter_error(ErrorCode::StaleRef, message),
      "Re-run a snapshot to obtain fresh refs, then retry with the new ref (CLI: snapshot; FFI: "
      "tn_snapshot then tn_execute_by_ref with the returned qualified @<snapshot_id>:eN ref)");
  return not_delivered(with_details(std::move(error), nlohmann::json{{"retryable", true}}));
}

}  // namespace tendril
