#include "node_runtime/config/capability_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/json/json.hpp"
#include "tests/support/fixture_builder.hpp"

namespace pelto::node_runtime {
namespace {

nlohmann::ordered_json advertised(const NodeSettings& s) {
  nlohmann::ordered_json j;
  j["caps"] = advertised_caps(s);
  j["commands"] = registration_commands(s);
  j["capabilityDescriptors"] = to_json(capability_catalog(s));
  return j;
}

// Compares with the checked-in golden file; PELTO_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const NodeSettings& settings) {
  const std::string actual = pelto::json::dump_pretty(advertised(settings)) + "\n";
  const auto path = pelto::test::fixture_path("node_runtime/" + name);
  if (std::getenv("PELTO_UPDATE_GOLDEN")) {
    ASSERT_TRUE(pelto::test::write_file(path, actual));
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << name;
}

TEST(CapabilityCatalog, Goldens) {
  expect_golden("capabilities_default.json", NodeSettings{});
  expect_golden("capabilities_screen_off.json", NodeSettings{false, "off", false});
  expect_golden("capabilities_camera.json", NodeSettings{true, "off", true});
  expect_golden("capabilities_location.json", NodeSettings{false, "precise", true});
}

TEST(CapabilityCatalog, DefaultSettings) {
  const NodeSettings s;
  const auto caps = advertised_caps(s);
  ASSERT_EQ(caps.size(), 8u);
  EXPECT_EQ(caps.back(), "screen");
  const auto commands = registration_commands(s);
  ASSERT_EQ(commands.size(), 59u);
  EXPECT_EQ(commands.back(), "screen.checkDeps");
  EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), commands.size());
  const auto catalog = capability_catalog(s);
  ASSERT_EQ(catalog.size(), 8u);
  EXPECT_EQ(catalog.back().name, "screen");

  std::size_t described = 0;
  for (const auto& d : catalog) {
    EXPECT_TRUE(d.available);
    EXPECT_FALSE(d.reason);
    EXPECT_FALSE(d.alternative);
    for (const auto& c : d.commands.value()) {
      ++described;
      EXPECT_EQ(c.platforms, (std::vector<std::string>{"macos", "windows"})) << c.name;
      // Every described command is also advertised by name.
      EXPECT_NE(std::find(commands.begin(), commands.end(), c.name), commands.end()) << c.name;
      const std::string& text = c.description.value();
      if (c.name != "fs.write") {
        EXPECT_NE(text.find(" invokeParamsJson: "), std::string::npos) << c.name;
      }
    }
  }
  EXPECT_EQ(described, 37u);
}

TEST(CapabilityCatalog, SwitchesChangeTheTail) {
  const NodeSettings s{true, "precise", false};
  const auto caps = advertised_caps(s);
  ASSERT_EQ(caps.size(), 9u);
  EXPECT_EQ(caps[7], "camera");
  EXPECT_EQ(caps[8], "location");
  const auto commands = registration_commands(s);
  ASSERT_EQ(commands.size(), 60u);
  EXPECT_EQ(
      std::vector<std::string>(commands.end() - 4, commands.end()),
      (std::vector<std::string>{"camera.list", "camera.snap", "camera.clip", "location.get"}));
  const auto catalog = capability_catalog(s);
  ASSERT_EQ(catalog.size(), 9u);
  const auto wire = to_json(catalog);
  for (std::size_t i : {7u, 8u}) {
    EXPECT_FALSE(wire[i].contains("commands")) << wire[i].dump();
    EXPECT_FALSE(wire[i].contains("reason"));
  }
  // Everything on: 63 names.
  EXPECT_EQ(registration_commands(NodeSettings{true, "coarse", true}).size(), 63u);
  // Only the exact text "off" turns location off.
  EXPECT_EQ(advertised_caps(NodeSettings{false, "Off", true}).back(), "location");
  EXPECT_EQ(advertised_caps(NodeSettings{false, "", true}).back(), "location");
}

TEST(CapabilityCatalog, WireFormLeavesOutEmptyFields) {
  CapabilityCommand c{"x.y", std::nullopt, std::nullopt, true, std::nullopt};
  EXPECT_EQ(pelto::json::dump(to_json(c)), R"({"name":"x.y","requiresApproval":true})");
  CapabilityDescriptor d{"n", "desc", false, "why", "other", std::nullopt};
  EXPECT_EQ(
      pelto::json::dump(to_json(d)),
      R"({"name":"n","description":"desc","available":false,"reason":"why","alternative":"other"})");
  const auto catalog = capability_catalog(NodeSettings{});
  const auto& cu = catalog[5];
  ASSERT_EQ(cu.name, "cu");
  const auto& act = (*cu.commands)[2];
  EXPECT_EQ(act.name, "cu_act");
  EXPECT_EQ(act.requires_foreground, true);
  EXPECT_EQ(act.requires_approval, true);
  EXPECT_FALSE((*cu.commands)[0].requires_approval);
}

}  // namespace
}  // namespace pelto::node_runtime
