#include "tendril/core/refs/identity.hpp"

#include <gtest/gtest.h>

namespace tendril {
namespace {

using Text = TriState<std::string>;
using V = IdentityVerdict;

Text text(const char* t) { return t ? Text::present(t) : Text::absent(); }

NodeProperties live(const char* role, Text name, Text value = Text::absent(),
                    Text description = Text::absent()) {
  NodeProperties p;
  p.role = text(role);
  p.name = std::move(name);
  p.value = std::move(value);
  p.description = std::move(description);
  p.identifiers_complete = true;
  return p;
}

RefEntry entry(std::string role, std::optional<std::string> name,
               std::optional<std::string> value = std::nullopt) {
  RefEntry e;
  e.role = std::move(role);
  e.name = std::move(name);
  e.value = std::move(value);
  return e;
}

V match(const RefEntry& e, const NodeProperties& p) {
  return identity_match(ref_identity_matcher(e), node_text_view(p));
}

V saved(const RefEntry& e, const NodeProperties& p) {
  const NodeTextView v = node_text_view(p);
  return saved_identity_verdict(e, v.name, v.value, v.description, p);
}

TEST(Identity, TheNameOfAValueBearingRoleMustNotRepeatItsValue) {
  struct Case {
    const char* role;
    std::optional<std::string> name, value;
    std::optional<std::string> expected;
  } cases[] = {
      {"checkbox", "1", "1.0", std::nullopt},  // repeats the value numerically
      {"button", "1", "1.0", "1"},             // a button's value is no edit
      {"checkbox", "1", "2", "1"},
      {"checkbox", "1", "   ", "1"},  // a blank value repeats nothing
      {"slider", "50", "50.0", std::nullopt},
      {" Slider ", "50", "+50", std::nullopt},  // the role is parsed as a role name
      {"textfield", "   ", std::nullopt, std::nullopt},
      {"button", " OK ", std::nullopt, " OK "},  // blankness only decides; the text is kept
  };
  for (const auto& c : cases) {
    const auto got = identity_name(c.role, c.name, c.value);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected)
        << c.role << " " << *c.name;
  }
  EXPECT_FALSE(identity_value("slider", "50"));
  EXPECT_EQ(identity_value("statictext", "Ready"), "Ready");
  EXPECT_FALSE(identity_value("statictext", " \t"));
}

TEST(Identity, ValuesAreEqualAsBytesOrAsFiniteDecimals) {
  struct Case {
    std::optional<std::string_view> left;
    std::string_view right;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},         {"1", "+1", true},         {"1.0", "+1", true},
      {"1e2", "100", true},       {".5", "0.5", true},       {"-0", "0", true},
      {"abc", "abc", true},       {"NaN", "NaN", true},      {"NaN", "nan", false},
      {"inf", "infinity", false}, {"1e400", "1e401", false}, {"1e", "1", false},
      {"0x10", "16", false},      {"1 ", "1", false},        {std::nullopt, "1", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.left, c.right), c.equal)
        << (c.left ? *c.left : "(absent)") << " vs " << c.right;
  }
}

TEST(Identity, AnUnreadValueLeavesAValueBearingNameUnknown) {
  const RefEntry search = entry("textfield", "Search");
  EXPECT_EQ(match(search, live("textfield", text("Search"), Text::unknown())), V::Unknown);
  EXPECT_EQ(match(search, live("textfield", text("Search"), text("cats"))), V::Match);
  EXPECT_EQ(match(search, live("textfield", text("Search"), text("Search"))), V::Mismatch);
  EXPECT_EQ(match(search, live("textfield", Text::unknown())), V::Unknown);
  // A button's name is its own whatever its value.
  EXPECT_EQ(match(entry("button", "1"), live("button", text("1"), text("1.0"))), V::Match);
}

TEST(Identity, AnEntryWithoutIdentityMatchesItsRoleButIsNeverASavedMatch) {
  const RefEntry bare = entry("button", "   ");
  EXPECT_EQ(ref_identity_matcher(bare).presence, 0);
  EXPECT_FALSE(ref_has_identity(bare));
  EXPECT_EQ(match(bare, live("button", text("Anything"))), V::Match);
  EXPECT_EQ(match(bare, live("checkbox", text("Anything"))), V::Mismatch);
  EXPECT_EQ(match(bare, live("button", text("x"), Text::unknown())), V::Match);  // value unread
  EXPECT_EQ(match(bare, live(nullptr, text("x"))), V::Mismatch);
  EXPECT_EQ(match(bare, NodeProperties{}), V::Unknown);  // the role was not read

  EXPECT_EQ(saved(bare, live("button", text("Anything"))), V::Mismatch);
  EXPECT_EQ(saved(bare, live("button", Text::absent())), V::Unknown);
  EXPECT_EQ(saved(bare, live("button", Text::unknown())), V::Unknown);
  EXPECT_EQ(saved(entry("checkbox", std::nullopt), live("checkbox", text("Agree"))), V::Unknown);
}

TEST(Identity, ATypedIdentifierDecidesOnlyAgainstACompleteList) {
  RefEntry ok = entry("button", "OK");
  ok.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"};
  EXPECT_EQ(ref_identity_matcher(ok).presence, kHasIdentifier | kHasName);
  NodeProperties p = live("button", text("OK"));
  EXPECT_EQ(match(ok, p), V::Mismatch);
  EXPECT_EQ(saved(ok, p), V::Mismatch);
  p.identifiers_complete = false;
  EXPECT_EQ(match(ok, p), V::Unknown);
  EXPECT_EQ(saved(ok, p), V::Unknown);
  // The same value of another kind is another identifier.
  p.identifiers = {{IdentifierKind::AxDomIdentifier, "ok-button"}};
  p.identifiers_complete = true;
  EXPECT_EQ(match(ok, p), V::Mismatch);
  p.identifiers.push_back({IdentifierKind::AxIdentifier, "ok-button"});
  EXPECT_EQ(match(ok, p), V::Match);
  EXPECT_EQ(saved(ok, live("button", text("Renamed"), Text::absent())), V::Mismatch);
  p.name = text("Renamed");
  EXPECT_EQ(saved(ok, p), V::Match);  // the identifier outranks the texts
  EXPECT_EQ(match(ok, p), V::Mismatch);

  ok.native_id->value = "  ";
  EXPECT_EQ(ref_identity_matcher(ok).presence, kHasName);
  EXPECT_EQ(saved(ok, p), V::Unknown);
}

TEST(Identity, AnElementTokenOutranksEverythingElse) {
  RefEntry e = entry("button", "OK");
  e.retained_object = "axtok1:0a0b";
  EXPECT_EQ(native_element_token(e), "axtok1:0a0b");
  NodeProperties p = live("button", text("Cancel"));
  EXPECT_EQ(saved(e, p), V::Unknown);  // the live node carries no token
  p.retained_object = "axtok1:0a0b";
  EXPECT_EQ(saved(e, p), V::Match);
  p.retained_object = "axtok1:0a0c";
  EXPECT_EQ(saved(e, live("button", text("OK"))), V::Unknown);
  EXPECT_EQ(saved(e, p), V::Mismatch);
  for (const char* other : {"axtok1", "xtok1:00", "AXTOK1:00"}) {
    e.retained_object = other;
    EXPECT_FALSE(native_element_token(e)) << other;
  }
  e.retained_object = "axtok1:";
  EXPECT_TRUE(native_element_token(e));
  RefEntry token_only;
  token_only.retained_object = "axtok1:";
  EXPECT_TRUE(ref_has_identity(token_only));
}

TEST(Identity, SavedTextsFallBackFromTheNameToTheValue) {
  // A button saved by its name still matches when the live text moved to its value.
  const RefEntry save = entry("button", "Save");
  EXPECT_EQ(saved(save, live("button", text("Save"))), V::Match);
  EXPECT_EQ(saved(save, live("button", Text::absent(), text("Save"))), V::Match);
  EXPECT_EQ(saved(save, live("button", Text::absent(), Text::unknown())), V::Unknown);
  EXPECT_EQ(saved(save, live("button", text("Open"), text("Save"))), V::Mismatch);
  // A value-bearing role never falls back to its value.
  EXPECT_EQ(saved(entry("checkbox", "Agree"), live("checkbox", Text::absent(), text("Agree"))),
            V::Mismatch);
  EXPECT_EQ(saved(entry("checkbox", "Agree"), live("checkbox", text("Agree"), Text::unknown())),
            V::Unknown);
  // Saved by value, then by description.
  const RefEntry ready = entry("statictext", std::nullopt, "Ready");
  EXPECT_EQ(saved(ready, live("statictext", Text::absent(), text("Ready"))), V::Match);
  EXPECT_EQ(saved(ready, live("statictext", text("Ready"), Text::absent())), V::Match);
  RefEntry described = entry("image", std::nullopt);
  described.description = "Logo";
  EXPECT_EQ(saved(described, live("image", Text::absent(), Text::absent(), text("Logo"))),
            V::Match);
  EXPECT_EQ(saved(described, live("image", Text::absent(), Text::absent(), Text::unknown())),
            V::Unknown);
  EXPECT_EQ(match(described, live("image", text("x"), Text::absent(), text("Logo"))), V::Match);
  // Compared with their spaces.
  EXPECT_EQ(saved(entry("button", " OK "), live("button", text("OK"))), V::Mismatch);
}

TEST(Identity, AnElementThatChangedIsAStaleRefSafeToRetry) {
  const AdapterError e = element_changed_error("Resolved element changed role before dispatch");
  EXPECT_EQ(e.code, ErrorCode::StaleRef);
  EXPECT_EQ(e.message, "Resolved element changed role before dispatch");
  EXPECT_EQ(e.suggestion,
            "Re-run a snapshot to obtain fresh refs, then retry with the new ref (CLI: snapshot; "
            "FFI: tn_snapshot then tn_execute_by_ref with the returned qualified "
            "@<snapshot_id>:eN ref)");
  EXPECT_EQ(e.details, (nlohmann::json{{"retryable", true}}));
  EXPECT_EQ(e.retry, RetryDisposition::Safe);
  EXPECT_EQ(e.delivery, DispatchDisposition::NotDelivered);
}

}  // namespace
}  // namespace tendril
