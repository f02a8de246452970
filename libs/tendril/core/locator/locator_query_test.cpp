#include "tendril/core/locator/locator_query.hpp"

#include <gtest/gtest.h>

#include "tendril/core/model/match_text.hpp"

namespace tendril {
namespace {

// A chain of `n` clauses, each the has of the one before.
LocatorQuery chain(std::size_t n) {
  LocatorQuery root;
  LocatorQuery* at = &root;
  for (std::size_t i = 1; i < n; ++i) {
    at->has = std::make_unique<LocatorQuery>();
    at = at->has.get();
  }
  return root;
}

LocatorQuery role(std::string text) {
  LocatorQuery q;
  q.role = std::move(text);
  return q;
}

std::optional<std::string> refusal(const LocatorQuery& q) {
  auto ok = validate_locator_query(q);
  if (ok) return std::nullopt;
  EXPECT_EQ(ok.error().code, ErrorCode::InvalidArgs);
  return ok.error().message;
}

TEST(LocatorQuery, ValidationBoundsClausesRolesStatesAndTexts) {
  EXPECT_EQ(refusal(chain(64)), std::nullopt);
  EXPECT_EQ(refusal(chain(65)), "LocatorQuery may contain at most 64 recursive clauses");
  EXPECT_EQ(refusal(role(" Button ")), std::nullopt);
  EXPECT_EQ(refusal(role("textbox")), std::nullopt);
  EXPECT_EQ(refusal(role("unknown")), "Unknown role query 'unknown'");
  EXPECT_EQ(refusal(role("  ")), "Unknown role query '  '");
  EXPECT_EQ(refusal(role("AXButton")), "Unknown role query 'AXButton'");

  LocatorQuery focused;
  focused.has = std::make_unique<LocatorQuery>();
  focused.has->states.push_back({"Focused", true});
  auto bad_state = validate_locator_query(focused);
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().message, "Unknown state token 'Focused'");
  EXPECT_EQ(bad_state.error().suggestion,
            "Use one of: focused, disabled, secure, expanded, checked, selected, hidden, busy, "
            "modal, required, indeterminate, pressed, readonly, offscreen, invalid, "
            "multiselectable, haspopup");

  LocatorQuery long_field;
  long_field.name = std::string(4'096, 'a');
  EXPECT_EQ(refusal(long_field), std::nullopt);
  long_field.name->push_back('a');
  EXPECT_EQ(refusal(long_field), "Locator query field exceeds 4096 bytes");

  // Seventeen texts of 4,000 bytes over nine clauses pass the field limit but not the total.
  LocatorQuery many = chain(9);
  std::size_t texts = 0;
  for (LocatorQuery* at = &many; at; at = at->has.get()) {
    at->name = std::string(4'000, 'n');
    ++texts;
    if (texts < 17) {
      at->text = std::string(4'000, 't');
      ++texts;
    }
  }
  EXPECT_EQ(texts, 17u);
  EXPECT_EQ(refusal(many), "Locator query exceeds 65536 aggregate bytes");
}

TEST(LocatorQuery, AQueryNestedAHundredThousandDeepIsRefusedAsAShallowOneIs) {
  LocatorQuery deep = chain(100'000);
  EXPECT_EQ(refusal(deep), "LocatorQuery may contain at most 64 recursive clauses");
  EXPECT_EQ(required_evidence(deep),
            (EvidenceSwitches{true, false, false, false, false, false, false, false}));
  // The states are checked over the whole query first, whatever its depth.
  LocatorQuery* last = &deep;
  while (last->has) last = last->has.get();
  last->states.push_back({"Focused", true});
  EXPECT_EQ(refusal(deep), "Unknown state token 'Focused'");
  // A wide query too: has_not and has below each clause, the has walked first.
  LocatorQuery wide;
  LocatorQuery* at = &wide;
  for (int i = 0; i < 50'000; ++i) {
    at->has_not = std::make_unique<LocatorQuery>();
    at->has_not->role = "no such role";
    at->has = std::make_unique<LocatorQuery>();
    at = at->has.get();
  }
  at->role = "nor this one";
  EXPECT_EQ(refusal(wide), "LocatorQuery may contain at most 64 recursive clauses");
  wide.has.reset();
  EXPECT_EQ(refusal(wide), "Unknown role query 'no such role'");
}

TEST(LocatorQuery, MaxRawDepthIsOneToFifty) {
  for (const std::uint8_t depth : {0, 1, 50, 51}) {
    LocatorOptions options;
    options.max_raw_depth = depth;
    auto ok = validate_max_raw_depth(options);
    EXPECT_EQ(ok.has_value(), depth == 1 || depth == 50) << int(depth);
    if (!ok) {
      EXPECT_EQ(ok.error().message,
                "max_raw_depth must be between 1 and 50, got " + std::to_string(depth));
    }
  }
}

TEST(LocatorQuery, EvidenceFollowsTheClausesAndTheirSubQueries) {
  LocatorQuery q = role("button");
  EXPECT_EQ(required_evidence(q),
            (EvidenceSwitches{true, false, false, false, false, false, false, false}));
  q.has_not = std::make_unique<LocatorQuery>();
  q.has_not->text = "ok";
  q.has_not->states.push_back({"checked", false});
  q.identifier = "save";
  EXPECT_EQ(required_evidence(q),
            (EvidenceSwitches{true, true, true, true, true, true, false, false}));
}

TEST(LocatorQuery, MatchTextDropsMarksFoldsSpaceAndCase) {
  EXPECT_EQ(normalize_match_text("\u202a  Visual\u00a0\tSTUDIO  Code\u2069 "),
            "visual studio code");
  EXPECT_EQ(normalize_match_text("ÄPFEL \u200f"), "äpfel");
  EXPECT_EQ(normalize_match_text("  Save\n As "), "save as");
  EXPECT_EQ(normalize_match_text("\u0130"), "i\u0307");  // full lower case: two characters
  EXPECT_TRUE(normalized_contains("save as", ""));
  EXPECT_TRUE(normalized_contains("save as", "e a"));
  EXPECT_FALSE(normalized_contains("save as", "as save"));
}

TEST(LocatorQuery, MergedStatisticsSumCountersAndKeepPeaks) {
  QueryStats a, b;
  a.reads.observation_attempts = 1;
  a.traversal.max_raw_depth = 4;
  a.traversal.peak_handles_owned = 9;
  a.elapsed_us = 7;
  b.reads.observation_attempts = 2;
  b.traversal.limits.child_count_changes = 1;
  b.traversal.max_raw_depth = 3;
  b.traversal.peak_handles_owned = 12;
  b.activation.attempted = true;
  b.evaluation.query_clause_count = 3;
  b.elapsed_us = 100;
  merge_query_stats(a, b);
  EXPECT_EQ(a.reads.observation_attempts, 3u);
  EXPECT_EQ(a.traversal.limits.child_count_changes, 1u);
  EXPECT_EQ(a.traversal.max_raw_depth, 4);
  EXPECT_EQ(a.traversal.peak_handles_owned, 12u);
  EXPECT_TRUE(a.activation.attempted);
  EXPECT_EQ(a.evaluation.query_clause_count, 3u);
  EXPECT_EQ(a.elapsed_us, 7u);
}

}  // namespace
}  // namespace tendril
