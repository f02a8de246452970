#pragma once
// When a live element is the element a saved entry names: the element token, the typed
// identifier, and the identity texts, with the rule that a value-bearing role's value is what
// the user edits and never identifies it. Every comparison gives a three-valued verdict;
// missing evidence is "unknown", never a yes or a no. Nothing here allocates: matchers borrow
// the entry's texts and comparisons read borrowed text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"

namespace tendril {

// What an element token begins with; the core never looks further inside one.
inline constexpr std::string_view kElementTokenPrefix = "axtok1:";

enum class IdentityVerdict : std::uint8_t { Match = 0, Mismatch = 1, Unknown = 2 };

// The presence bits of a matcher, which also name the classes of the identity proof.
inline constexpr std::uint8_t kHasIdentifier = 1;
inline constexpr std::uint8_t kHasName = 2;
inline constexpr std::uint8_t kHasDescription = 4;

// The identity a saved entry sets; it borrows from the entry and lives no longer than it.
struct IdentityMatcher {
  std::string_view role;
  const ElementIdentifier* identifier = nullptr;  // a non-blank "native_id"
  std::optional<std::string_view> name;
  std::optional<std::string_view> description;
  std::uint8_t presence = 0;
};

// Whether a retained-object text is an element token.
bool is_element_token(std::string_view text);
// The entry's "retained_object" when it is an element token.
std::optional<std::string_view> native_element_token(const RefEntry& entry);
// Whether a text takes part in identity: something besides white space.
bool is_non_blank(std::string_view text);

// The name as identity reads it: none when blank, and for a value-bearing role none when it
// only repeats the value (numerically: "1" repeats "1.0").
std::optional<std::string_view> identity_name(std::string_view role,
                                              std::optional<std::string_view> name,
                                              std::optional<std::string_view> value);
// The value as identity reads it: never for a value-bearing role, else when non-blank.
std::optional<std::string_view> identity_value(std::string_view role,
                                               std::optional<std::string_view> value);
// A live node's name entry as identity reads it, judged by `role`.
TextEntry identity_name_view(std::string_view role, const NodeTextView& view);
// Same bytes, or two finite decimal numbers of equal value; an absent left side never equals.
bool values_equal(std::optional<std::string_view> left, std::string_view right);

IdentityMatcher ref_identity_matcher(const RefEntry& entry);
// Role, identifier, effective name and description; the value is never compared.
IdentityVerdict identity_match(const IdentityMatcher& matcher, const NodeTextView& view);
// Decides by the strongest evidence the entry has: its element token, then its typed
// identifier, then its identity texts. `live` supplies the identifiers, their completeness
// and the element token.
IdentityVerdict saved_identity_verdict(const RefEntry& entry, TextEntry name, TextEntry value,
                                       TextEntry description, const NodeProperties& live);
bool ref_has_identity(const RefEntry& entry);

// STALE_REF: the resolved element changed between resolution and dispatch (safe to retry).
AdapterError element_changed_error(std::string_view message);

}  // namespace tendril
