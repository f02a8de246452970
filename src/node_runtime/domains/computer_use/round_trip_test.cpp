// A whole computer-use round trip through a loopback gateway, over the form of a real child
// application at 2x: observe it, find its field, type into it, click its button and verify the
// label it changed, each acting step approved by the answer the approval window's page sends.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "common/json/json.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/gate/step.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/approvals/approval_test_support.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"
#include "tests/support/node_runtime/domains/computer_use/gateway_test_node.hpp"
#include "tests/support/node_runtime/domains/computer_use/grounding/grounding_test_scenes.hpp"
#include "tests/support/signup_form_scene.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using approvals::testing::ApprovalRig;
using nlohmann::json;
using pelto::test::eventually;
using Type = desktop::InputEvent::Type;
using namespace std::chrono_literals;

class CuRoundTrip : public testing::AppDesktop {
 protected:
  void SetUp() override {
    start(pelto::test::signup_form_scene(name, live.bundle(name), live.bundle_path(name)));
    node_.emplace(rig.broker);
    ASSERT_TRUE(node_->connected());
  }
  void TearDown() override {
    node_.reset();
    AppDesktop::TearDown();
  }

  json call(const std::string& command, const json& params) { return node_->call(command, params); }

  // An acting command: the prompt it raises is answered yes the way the approval window's page
  // answers, with the request id the page was told, and the pause after a yes passes.
  json approved(const json& params) {
    const std::string id = node_->send("cu_act", params);
    const auto shown = rig.wait_pending(last_prompt_);
    EXPECT_TRUE(shown) << "no prompt for " << params;
    if (!shown) return json();
    last_prompt_ = shown->request_id;
    std::string told;
    for (const auto& e : rig.app->emitted()) {
      if (e.event == approvals::kApprovalRequestEvent) told = e.payload.value("requestId", "");
    }
    EXPECT_EQ(told, shown->request_id);
    auto computer_use = node_->node->retained<approvals::ComputerUseApprovals>("computer_use");
    EXPECT_TRUE(computer_use);
    const auto answer = pelto::json::parse(
        json{{"request_id", told}, {"approved", true}, {"remember", false}}.dump());
    EXPECT_TRUE(answer);
    EXPECT_TRUE(approvals::approval_response(*rig.window, {}, computer_use.get(), *answer));
    EXPECT_TRUE(eventually([&] { return rig.clock->sleeping_for(kCuAfterApproval); }));
    rig.clock->advance(kCuAfterApproval);
    return node_->payload(id);
  }

  std::vector<json> steps() const {
    std::vector<json> out;
    for (const auto& e : node_->node->app->emitted()) {
      if (e.event == kStepEvent) out.push_back(json::parse(e.payload.dump()));
    }
    return out;
  }

  // The centre of the first candidate's element, in the screenshot's pixels.
  static json centre_of(const json& found) {
    const json& bounds = found.at("candidates").at(0).at("element").at("bounds");
    return {{"screen",
             {{"x", pelto::test::kSignupScale *
                        (bounds.at("x").get<double>() + bounds.at("width").get<double>() / 2)},
              {"y", pelto::test::kSignupScale *
                        (bounds.at("y").get<double>() + bounds.at("height").get<double>() / 2)}}}};
  }

  const std::string name = pelto::test::unique_name("Signup");
  testing::Permitted permitted{true};
  pelto::test::TempDir dir;
  ApprovalRig rig{dir.path() / "security"};
  std::optional<testing::GatewayNode> node_;
  std::string last_prompt_;
};

TEST_F(CuRoundTrip, ObserveFindTypeClickAndVerifyTheChangedLabel) {
  const json observed = call("cu_observe", {{"app", name}, {"includeOcr", false}});
  std::map<std::string, json> by_label;
  for (const auto& e : observed.at("elements"))
    if (e.at("label").is_string()) by_label[e.at("label")] = e;
  ASSERT_TRUE(by_label.contains("Name") && by_label.contains("Save")) << observed.at("elements");
  const std::string before = observed.at("screenshot").at("hash");

  const json field = call("cu_find", {{"query", "Name"}, {"app", name}});
  ASSERT_EQ(field.at("found"), true) << field;
  const json typed = approved({{"act", "type"},
                               {"text", "Ada Lovelace"},
                               {"app", name},
                               {"coordinates", centre_of(field)}});
  EXPECT_EQ(typed.at("success"), true) << typed;
  EXPECT_EQ(desktop->attribute("name", "AXValue"),
            std::optional<desktop::AxValue>(desktop::to_utf16("Ada Lovelace")));

  EXPECT_EQ(call("cu_verify", {{"query", "Saved"}, {"timeoutMs", 0}}).at("status"), "failed");

  const json button = call("cu_find", {{"query", "Save"}, {"app", name}});
  ASSERT_EQ(button.at("found"), true) << button;
  const json clicked =
      approved({{"act", "click"}, {"app", name}, {"coordinates", centre_of(button)}});
  EXPECT_EQ(clicked.at("success"), true) << clicked;
  EXPECT_EQ(clicked.at("path"), "coordinate-fallback") << clicked;
  EXPECT_TRUE(clicked.at("screenshot").is_object()) << clicked;

  const json verified = call("cu_verify", {{"query", "Saved"}, {"timeoutMs", 0}});
  EXPECT_EQ(verified.at("status"), "verified") << verified;
  const json changed = call("cu_verify", {{"previousObservationHash", before}, {"timeoutMs", 0}});
  EXPECT_EQ(changed.at("status"), "verified") << changed;

  // The desktop saw a click on the field, the paste into it, then a click on the button.
  std::vector<std::string> seen;
  for (const auto& e : desktop->events()) {
    if (e.type == Type::LeftMouseUp)
      seen.push_back(fmt::format("up {},{}", e.location.x, e.location.y));
    if (e.type == Type::KeyDown) seen.push_back(fmt::format("key {}", e.key_code));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"up 280,132", "key 9", "up 220,205"}));

  // Each acting step was announced to the pages, as approved by the user.
  const auto recorded = steps();
  ASSERT_EQ(recorded.size(), 2u);
  // Named with the application whose window lies under the point.
  const std::string in = " in \"" + name + "\"";
  const std::pair<std::string, json> expected[] = {
      {"type \"Ada Lovelace\"" + in, {560.0, 264.0}},
      {"click at (440, 410) [left]" + in, {440.0, 410.0}}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(recorded[i].at("step"), i + 1);
    EXPECT_EQ(recorded[i].at("command"), "cu_act");
    EXPECT_EQ(recorded[i].at("description"), expected[i].first);
    EXPECT_EQ(recorded[i].at("coordinates"), expected[i].second);
    EXPECT_EQ(recorded[i].at("success"), true);
    EXPECT_EQ(recorded[i].at("autoApproved"), false);
  }
  EXPECT_EQ(rig.requests_shown(), 2);
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
