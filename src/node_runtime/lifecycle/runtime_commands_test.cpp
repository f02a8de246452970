#include "node_runtime/lifecycle/runtime_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "node_runtime/config/capability_catalog.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeFixture;
namespace fs = std::filesystem;

TEST(RuntimeCommands, BeforeConfiguration) {
  RuntimeFixture f;
  EXPECT_EQ(f.rt.block_on(node_runtime_connections(f.runtime)), nlohmann::ordered_json::array());
  EXPECT_EQ(f.rt.block_on(node_runtime_state(f.runtime)), "disconnected");
  EXPECT_TRUE(f.rt.block_on(connected_avatar_id(f.runtime)).is_null());
  EXPECT_EQ(f.rt.block_on(select_node_runtime_avatar(f.runtime, "A")),
            CommandAnswer(std::unexpect, "Avatar gateway is not configured"));
  EXPECT_TRUE(f.sink->events_named("node-runtime:primary-avatar").empty());
}

TEST(RuntimeCommands, ConfigureAnswersNullOrItsError) {
  RuntimeFixture f;
  pelto::test::WsServer server;
  EXPECT_EQ(f.rt.block_on(configure_node_runtime_command(f.runtime, f.config(server.url(), "A"),
                                                         std::nullopt)),
            CommandAnswer(nullptr));
  EXPECT_EQ(f.rt.block_on(configure_node_runtime_command(f.runtime, f.config("", "B"), true)),
            CommandAnswer(std::unexpect, "gateway_url is required"));
  NodeSettings settings;
  EXPECT_EQ(node_registration_commands(settings), registration_commands(settings));
}

TEST(RuntimeCommands, SelectingAnAvatar) {
  RuntimeFixture f;
  auto a = f.add_connection("A");
  auto b = f.add_connection("B");
  f.set_primary("A");
  f.hold("A");  // keeps A through the idle check below
  f.set_state(b, ConnectionState::Connecting);

  // Unknown avatar: nothing changes.
  EXPECT_EQ(f.rt.block_on(select_node_runtime_avatar(f.runtime, "Z")),
            CommandAnswer(std::unexpect, "Avatar gateway is not configured"));
  EXPECT_EQ(f.primary(), std::optional<std::string>("A"));

  // Still connecting: primary and event, but no tray change.
  EXPECT_EQ(f.rt.block_on(select_node_runtime_avatar(f.runtime, "B")), CommandAnswer(nullptr));
  EXPECT_EQ(f.primary(), std::optional<std::string>("B"));
  EXPECT_EQ(f.primary_events(), (std::vector<std::string>{"B"}));
  EXPECT_FALSE(f.menu->menu_node_connected());
  EXPECT_EQ(f.rebuilds.load(), 0);

  // Connected: the tray follows, and asks for a rebuild only the first time.
  f.set_state(b, ConnectionState::Connected);
  ASSERT_TRUE(f.rt.block_on(select_node_runtime_avatar(f.runtime, "B")));
  EXPECT_TRUE(f.menu->menu_node_connected());
  EXPECT_EQ(f.menu->node_status(),
            (std::optional<std::pair<std::string, std::string>>{{"Name of B", "connected"}}));
  const int after_first = f.rebuilds.load();
  EXPECT_GT(after_first, 0);
  ASSERT_TRUE(f.rt.block_on(select_node_runtime_avatar(f.runtime, "B")));
  EXPECT_EQ(f.rebuilds.load(), after_first);
  const auto events = f.sink->events_named("node-runtime:primary-avatar");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events.back().payload["principalKey"].is_null());  // no configuration ran
}

TEST(RuntimeCommands, PrimaryStateAndConnectionList) {
  RuntimeFixture f;
  auto a = f.add_connection("A");
  auto b = f.add_connection("B");
  auto c = f.add_connection("C");
  f.set_primary("A");
  f.hold("B");
  f.set_state(a, ConnectionState::Reconnecting);
  f.set_state(b, ConnectionState::Connected);
  EXPECT_EQ(f.rt.block_on(node_runtime_state(f.runtime)), "reconnecting");
  EXPECT_TRUE(f.rt.block_on(connected_avatar_id(f.runtime)).is_null());
  f.set_state(a, ConnectionState::Connected);
  EXPECT_EQ(f.rt.block_on(connected_avatar_id(f.runtime)), nlohmann::ordered_json("A"));

  // The listing runs the idle check first: C is neither primary nor held.
  auto list = f.rt.block_on(node_runtime_connections(f.runtime));
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> states;
  for (const auto& item : list) {
    states[item["avatarId"].get<std::string>()] = item["state"].get<std::string>();
    EXPECT_EQ(item["principalKey"], R"(["https://srv.example","t1","u1"])");
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"A", "connected"}, {"B", "connected"}}));
  EXPECT_TRUE(c->shutdown_requested());
}

}  // namespace
}  // namespace pelto::node_runtime
