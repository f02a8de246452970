#include "tendril/macos/system/launch/renderer_activation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// The renderer scene with the enhanced-interface switch, and what it does when written.
std::shared_ptr<dt::SimulatedDesktop> enhanced_renderer(json behaviours = json::array()) {
  json doc = json::parse(read_fixture("renderer.json"));
  doc["applications"][0]["renderer"] = "AXEnhancedUserInterface";
  doc["applications"][0]["behaviours"] = std::move(behaviours);
  return scene_of(doc);
}

// Activates the scene's renderer under a lease of `ms`.
AdapterResult<void> activate(Fixture& f, std::uint64_t ms) {
  const WindowRecord w = f.window();
  InteractionLease lease;
  lease.deadline = deadline_after_ms(ms).value();
  return f.adapter.activate_renderer_accessibility(
      {static_cast<std::uint32_t>(w.pid), *w.process_instance}, lease);
}

bool wrote(const dt::SimulatedDesktop& d) {
  const auto calls = d.calls();
  return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.call == "set"; });
}

TEST(RendererActivation, TheEnhancedInterfaceIsWrittenOnlyWithTimeToSettleAndMustReadBack) {
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  {
    Fixture f(enhanced_renderer());
    auto hurried = activate(f, 1500);
    ASSERT_FALSE(hurried);
    EXPECT_EQ(hurried.error().code, ErrorCode::Timeout);
    EXPECT_EQ(hurried.error().delivery, DispatchDisposition::NotDelivered);
    EXPECT_FALSE(wrote(*f.desktop));
  }
  {
    // The renderer accepts the write and turns the switch straight back off.
    Fixture f(enhanced_renderer(
        {{{"element", "Chat"},
          {"action", "set:AXEnhancedUserInterface"},
          {"set",
           {{"element", "Chat"}, {"attribute", "AXEnhancedUserInterface"}, {"value", false}}}}}));
    auto ignored = activate(f, 10000);
    ASSERT_FALSE(ignored);
    EXPECT_EQ(ignored.error().code, ErrorCode::ActionFailed);
    EXPECT_EQ(ignored.error().message,
              "Renderer accessibility activation was not reflected in the attribute value");
    EXPECT_EQ(ignored.error().delivery, DispatchDisposition::DeliveredUnverified);
    EXPECT_TRUE(wrote(*f.desktop));
  }
}

}  // namespace
}  // namespace tendril::macos
