// The request readers every observation starts with.

#include "node_runtime/domains/computer_use/observe/target.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/async/runtime.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;

// The params as the gateway hands them to a reader, and the target they name.
MethodParams reader(const json& params) { return MethodParams(params); }
TargetSelector selector(const json& params) { return read_target_selector(MethodParams(params)); }

TEST(ObservationRequest, ScopeDelayHintsAndTheApplicationTest) {
  EXPECT_EQ(scope_key(reader({{"_sessionScope", " a "}})), "a:default");
  EXPECT_EQ(scope_key(reader({{"_sessionScope", "chat-7"}})), "chat-7:default");
  for (const json& p : {json{{"_sessionScope", " \t "}}, json{{"_sessionScope", 7}}, json::object(),
                        json::array({1})})
    EXPECT_EQ(scope_key(reader(p)), "anonymous") << p;

  const std::pair<json, std::optional<std::uint64_t>> delays[] = {
      {25'000, 10'000},   {10'000, 10'000},    {250, 250},           {0, 0},
      {-1, std::nullopt}, {2.5, std::nullopt}, {"100", std::nullopt}};
  for (const auto& [delay, want] : delays)
    EXPECT_EQ(pre_capture_delay_ms(reader({{"delayMs", delay}})), want) << delay;
  EXPECT_EQ(pre_capture_delay_ms(reader(json::object())), std::nullopt);

  const json hinted = {{"windowId", 42}, {"target", {{"windowId", "w-3"}, {"windowTitle", ""}}}};
  // A number in windowId is no hint, and the top-level key hides the target's.
  EXPECT_EQ(window_hints(reader(hinted), false).window_id, std::nullopt);
  EXPECT_EQ(window_hints(reader(hinted), false).window_title, "");
  EXPECT_FALSE(has_window_hint(window_hints(reader(hinted), false)));
  EXPECT_EQ(window_hints(reader({{"target", {{"windowId", "w-3"}}}}), false).window_id, "w-3");
  EXPECT_TRUE(has_window_hint(window_hints(reader({{"target", {{"windowId", "w-3"}}}}), false)));
  EXPECT_FALSE(has_window_hint(window_hints(reader({{"windowTitle", "Draft"}}), true)));
  EXPECT_TRUE(has_window_hint({std::nullopt, " Draft "}));

  EXPECT_TRUE(has_app_target(reader({{"target", {{"bundleId", "com.example.notes"}}}})));
  EXPECT_TRUE(has_app_target(reader({{"executablePath", ""}})));
  EXPECT_FALSE(has_app_target(reader({{"app", 5}, {"bundleId", nullptr}})));
  EXPECT_FALSE(has_app_target(reader(json::array({"app"}))));
  EXPECT_EQ(param_or_target_field(reader(json("text")), "app"), nullptr);
  EXPECT_EQ(param_or_target_field(reader({{"target", "Notes"}}), "app"), nullptr);
}

TEST(ObservationRequest, TheCaptureSourceAndItsOrigin) {
  const std::pair<json, CaptureSource> rows[] = {
      {{{"region", {10, 20, 300, 200}}}, {"region:10,20,300,200", 10, 20}},
      {{{"region", {10.5, 2, 3, 4}}}, {"region:10.5,2,3,4", 10.5, 2}},
      {{{"region", {"x", 10, nullptr, 20, 300, 200}}}, {"region:10,20,300,200", 10, 20}},
      {{{"region", {10, 20, 0, 30}}}, {"screen", 0, 0}},
      {{{"region", {10, 20, 300}}}, {"screen", 0, 0}},
      {{{"region", {10, 20, 0, 30}}, {"displayIndex", 2}}, {"display:2", 0, 0}},
      {{{"displayIndex", 2}}, {"display:2", 0, 0}},
      {{{"displayIndex", 0}}, {"screen", 0, 0}},
      {{{"displayIndex", -1}}, {"screen", 0, 0}},
      {json::object(), {"screen", 0, 0}},
  };
  for (const auto& [params, want] : rows) EXPECT_EQ(capture_source(reader(params)), want) << params;
}

// The inventory lookups a resolution asked for, answering pid 900.
struct Inventory {
  std::vector<AppLookup> asked;
  AppInventory fn() {
    return [this](const AppLookup& l) -> NodeResult<std::optional<std::int32_t>> {
      asked.push_back(l);
      return 900;
    };
  }
};

TEST(ObservationRequest, TheTargetProcess) {
  struct Row {
    json params;
    std::optional<std::int32_t> pid;
    bool looked_up;
  };
  const Row rows[] = {
      {{{"pid", 321}, {"target", {{"pid", 654}}}}, 321, false},
      {{{"target", {{"pid", 654}}}}, 654, false},
      {{{"pid", -5}}, -5, false},
      {{{"appPid", 456}}, 456, false},
      // `pid` present but no pid: `appPid` is not read, the application names the process.
      {{{"pid", "123"}, {"appPid", 456}, {"app", "Notes"}}, 900, true},
      {{{"pid", "123"}, {"appPid", 456}}, std::nullopt, false},
      {{{"pid", 2.5}, {"bundleId", "com.example.notes"}}, 900, true},
      // Past 32 bits is no pid either, never one cut down to 32 bits.
      {{{"pid", 1LL << 40}, {"app", "Notes"}}, 900, true},
      {{{"pid", -(1LL << 40)}}, std::nullopt, false},
      {{{"bundleId", 7}}, std::nullopt, false},
      {json::object(), std::nullopt, false},
  };
  pelto::async::Runtime runtime(2);
  for (const auto& row : rows) {
    Inventory inventory;
    auto resolved = runtime.block_on(resolve_target_pid(selector(row.params), inventory.fn()));
    ASSERT_TRUE(resolved) << row.params;
    EXPECT_EQ(*resolved, row.pid) << row.params;
    EXPECT_EQ(inventory.asked.size(), row.looked_up ? 1u : 0u) << row.params;
  }
  Inventory inventory;
  ASSERT_TRUE(runtime.block_on(resolve_target_pid(
      selector({{"target", {{"app", "Notes"}, {"executablePath", "/Applications/Notes.app"}}}}),
      inventory.fn())));
  ASSERT_EQ(inventory.asked.size(), 1u);
  EXPECT_EQ(inventory.asked[0].app, "Notes");
  EXPECT_EQ(inventory.asked[0].bundle_id, std::nullopt);
  EXPECT_EQ(inventory.asked[0].executable_path, "/Applications/Notes.app");

  // A lookup that throws is the join error; one that several processes answer is its error.
  auto failed = runtime.block_on(
      resolve_target_pid(selector({{"app", "Notes"}}),
                         [](const AppLookup&) -> NodeResult<std::optional<std::int32_t>> {
                           throw std::runtime_error("boom");
                         }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), NodeError::internal("Computer use task join error: boom"));
  const NodeError ambiguous = NodeError::execution_failed("AMBIGUOUS_TARGET: 2 processes match");
  auto refused = runtime.block_on(
      resolve_target_pid(selector({{"app", "Notes"}}),
                         [&](const AppLookup&) -> NodeResult<std::optional<std::int32_t>> {
                           return std::unexpected(ambiguous);
                         }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ambiguous);
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
