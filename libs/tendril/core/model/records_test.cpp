#include "tendril/core/model/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace tendril {
namespace {

pelto::json::Value parse(std::string_view text) { return pelto::json::parse(text).value(); }

// The golden values come from tests/fixtures/tendril/golden_hashes.py.
TEST(BoundsHash, MatchesIndependentGoldenValues) {
  std::ifstream in(std::string(PELTO_SOURCE_DIR) + "/tests/fixtures/tendril/golden_hashes.txt");
  ASSERT_TRUE(in) << "golden file missing";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag != "rect") continue;
    std::string x, y, w, h, expected;
    fields >> x >> y >> w >> h >> expected;
    const Rect r{std::stod(x), std::stod(y), std::stod(w), std::stod(h)};
    const auto got = bounds_hash(r);
    if (expected == "none") {
      EXPECT_FALSE(got) << line;
    } else {
      ASSERT_TRUE(got) << line;
      EXPECT_EQ(*got, std::stoull(expected)) << line;
    }
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

TEST(BoundsHash, RoundingToHundredths) {
  EXPECT_EQ(bounds_hash({0, 0, 0, 0}), 0u);
  EXPECT_EQ(bounds_hash({0.004, 2, 3, 4}), bounds_hash({0, 2, 3, 4}));
  EXPECT_NE(bounds_hash({0.006, 2, 3, 4}), bounds_hash({0, 2, 3, 4}));
  EXPECT_FALSE(bounds_hash({0, 0, -1, 1}));
  EXPECT_FALSE(bounds_hash({NAN, 0, 1, 1}));
  EXPECT_FALSE(bounds_hash({10'000'001, 0, 1, 1}));
  EXPECT_TRUE(bounds_hash({-10'000'000, 0, 10'000'000, 1}));
}

TEST(RectForms, ValueAndCompactAreByteExact) {
  const Rect r{1, 2, 3, 4};
  EXPECT_EQ(pelto::json::dump(serialize_rect_value(r)),
            R"({"height":4.0,"width":3.0,"x":1.0,"y":2.0})");
  EXPECT_EQ(serialize_rect_entry("bounds", r),
            R"("bounds":{"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
  EXPECT_EQ(serialize_rect_entry("target", std::nullopt), R"("target":null)");
  EXPECT_EQ(pelto::json::dump(serialize_rect_value(Rect{0.5, -2.25, 3, 4})),
            R"({"height":4.0,"width":3.0,"x":0.5,"y":-2.25})");
  EXPECT_EQ(pelto::json::dump(serialize_rect_value(Rect{NAN, 0, 0, 0})),
            R"({"height":0.0,"width":0.0,"x":null,"y":0.0})");
}

TEST(Validation, RectAndPointMessages) {
  EXPECT_TRUE(validate_rect({-10'000'000, 10'000'000, 0, 10'000'000}));
  auto bad = validate_rect({0, 0, -0.5, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(
      bad.error().message,
      "Rectangle must contain finite bounded coordinates and non-negative bounded dimensions");
  EXPECT_FALSE(bad.error().suggestion);
  auto badp = validate_point({INFINITY, 0});
  ASSERT_FALSE(badp);
  EXPECT_EQ(badp.error().message,
            "Point coordinates must be finite and within platform geometry bounds");
  EXPECT_TRUE(validate_point({-10'000'000, 3}));
}

TEST(SnapshotNode, OmissionRules) {
  SnapshotNode node;
  node.role = "button";
  EXPECT_EQ(pelto::json::dump(snapshot_node_to_json(node)), R"({"role":"button"})");
  node.children = {};
  node.states = {};
  EXPECT_EQ(pelto::json::dump(snapshot_node_to_json(node)), R"({"role":"button"})");

  node.ref_id = "@s0001:e1";
  node.name = "OK";
  node.native_id = ElementIdentifier{IdentifierKind::AxIdentifier, "ok-button"};
  node.states = {"focused"};
  node.bounds = Rect{1, 2, 3, 4};
  node.children_count = 3;
  node.subtree_truncated = true;
  SnapshotNode child;
  child.role = "statictext";
  node.children.push_back(child);
  EXPECT_EQ(
      pelto::json::dump(snapshot_node_to_json(node)),
      R"({"bounds":{"height":4.0,"width":3.0,"x":1.0,"y":2.0},"children":[{"role":"statictext"}],)"
      R"("children_count":3,"name":"OK","native_id":{"kind":"ax_identifier","value":"ok-button"},)"
      R"("ref_id":"@s0001:e1","role":"button","states":["focused"],"subtree_truncated":true})");
}

TEST(ElementState, UnknownFlagsOmitted) {
  ElementState s;
  s.role = "checkbox";
  s.enabled = false;
  EXPECT_EQ(pelto::json::dump(serialize_element_state(s)),
            R"({"enabled":false,"role":"checkbox"})");
}

TEST(QueryStats, EveryKeyWritten) {
  QueryStats stats;
  stats.traversal.limits.depth_hits = 2;
  stats.elapsed_us = 17;
  const auto j = serialize_query_stats(stats);
  EXPECT_EQ(j["traversal"]["limits"]["depth_hits"], 2);
  EXPECT_EQ(j["traversal"]["limits"].size(), 7u);
  EXPECT_EQ(j["reads"].size(), 9u);
  EXPECT_EQ(j["identifiers"].size(), 5u);
  EXPECT_EQ(j["evaluation"].size(), 5u);
  EXPECT_EQ(j["elapsed_us"], 17);
  EXPECT_EQ(j.size(), 7u);
}

TEST(ActionabilityVerdict, NestedOmissions) {
  ActionabilityVerdict v;
  v.actionable = false;
  CheckResult c;
  c.check = "visible";
  c.status = CheckStatus::Fail;
  c.occluder = Occluder{std::string("window"), std::nullopt, std::nullopt};
  c.hit_test = HitTestEvidence{3, 1, 2};
  v.checks.push_back(c);
  EXPECT_EQ(
      pelto::json::dump(serialize_actionability_verdict(v)),
      R"({"actionable":false,"checks":[{"check":"visible","hit_test":{"attempted":3,"occluded":2,)"
      R"("unknown":1},"occluder":{"role":"window"},"status":"fail"}]})");
  EXPECT_EQ(pelto::json::dump(serialize_actionability_verdict({})),
            R"({"actionable":false,"checks":[]})");
}

TEST(Disposition, ReadingTable) {
  struct Case {
    std::string_view json;
    std::optional<DispatchDisposition> ok;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"delivery":"not_delivered","retry":"safe"})", DispatchDisposition::NotDelivered, ""},
      {R"({"delivery":"delivered_verified","retry":"unsafe","x":1})",
       DispatchDisposition::DeliveredVerified, ""},
      {R"({"delivery":"unknown","retry":"unknown"})", DispatchDisposition::Unknown, ""},
      {R"({"delivery":"not_delivered","retry":"unsafe"})", std::nullopt,
       "delivery and retry dispositions are inconsistent"},
      {R"({"delivery":"delivered_verified"})", std::nullopt, "missing field `retry`"},
      {R"({"retry":"safe"})", std::nullopt, "missing field `delivery`"},
      {R"({"delivery":"sent","retry":"safe"})", std::nullopt,
       "unknown variant `sent`, expected one of `unknown`, `not_delivered`, `delivery_uncertain`, "
       "`delivered_unverified`, `delivered_verified`"},
      {R"({"delivery":"unknown","retry":"Safe"})", std::nullopt,
       "unknown variant `Safe`, expected one of `unknown`, `safe`, `unsafe`"},
  };
  for (const auto& c : cases) {
    auto r = dispatch_disposition_from_value(parse(c.json));
    if (c.ok) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  EXPECT_FALSE(dispatch_disposition_from_value(parse("[]")));
}

TEST(Disposition, RetryFollowsDelivery) {
  EXPECT_EQ(pelto::json::dump(disposition_json(DispatchDisposition::DeliveryUncertain)),
            R"({"delivery":"delivery_uncertain","retry":"unsafe"})");
  EXPECT_EQ(retry_for(DispatchDisposition::NotDelivered), RetryDisposition::Safe);
  EXPECT_EQ(retry_for(DispatchDisposition::Unknown), RetryDisposition::Unknown);
}

TEST(ProcessTarget, CloneNeedsInstance) {
  EXPECT_FALSE(clone_process_target(5, std::string()));
  EXPECT_FALSE(clone_process_target(5, std::nullopt));
  EXPECT_EQ(clone_process_target(5, std::string("tok")), process_target_new(5, "tok"));
  nlohmann::json o = nlohmann::json::object();
  serialize_process_field(o, process_target_new(5, "tok"));
  EXPECT_EQ(pelto::json::dump(o), R"({"process":{"instance":"tok","pid":5}})");
}

}  // namespace
}  // namespace tendril
