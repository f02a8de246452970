#include "node_runtime/lifecycle/runtime_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/encoding/encoding.hpp"
#include "node_runtime/config/capability_catalog.hpp"
#include "node_runtime/lifecycle/runtime_test_fixture.hpp"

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
  EXPECT_EQ(f.rt.block_on(p2p_write_chunk(f.runtime, P2pChunk{"t", 0, "AAAA", std::nullopt})),
            CommandAnswer(std::unexpect, "NodeRuntime not configured"));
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
  f.add_lease("lease-a", "A");  // keeps A through the idle check below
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
  f.add_lease("lease-b", "B");
  f.set_state(a, ConnectionState::Reconnecting);
  f.set_state(b, ConnectionState::Connected);
  EXPECT_EQ(f.rt.block_on(node_runtime_state(f.runtime)), "reconnecting");
  EXPECT_TRUE(f.rt.block_on(connected_avatar_id(f.runtime)).is_null());
  f.set_state(a, ConnectionState::Connected);
  EXPECT_EQ(f.rt.block_on(connected_avatar_id(f.runtime)), nlohmann::ordered_json("A"));

  // The listing runs the idle check first: C is neither primary nor leased.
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

TEST(RuntimeCommands, P2pWriteChunk) {
  RuntimeFixture f;
  auto engine = f.retain_transfer_engine();
  const auto partial = f.dir.write("staging/t1/file.bin.partial", std::string(10, '\0'));
  auto session = std::make_shared<transfer::TransferSession>();
  f.rt.block_on([](std::shared_ptr<transfer::TransferSession> s, fs::path p) -> async::Task<void> {
    auto g = co_await s->lock();
    g->meta.transfer_id = "t1";
    g->meta.total_bytes = 10;
    g->meta.total_chunks = 3;
    g->meta.chunk_size = 4;
    g->partial_path = std::move(p);
  }(session, partial));
  engine->insert("t1", session, "A");
  auto write = [&](std::uint32_t index, std::string bytes,
                   std::optional<std::string> sha = std::nullopt) {
    return f.rt.block_on(p2p_write_chunk(
        f.runtime, P2pChunk{"t1", index, pelto::encoding::base64_encode(bytes), sha}));
  };

  EXPECT_EQ(write(1, "EFGH"),
            CommandAnswer(nlohmann::ordered_json{{"transfer_id", "t1"}, {"received_chunks", {1}}}));
  EXPECT_EQ(
      write(0, "ABCD", pelto::encoding::sha256_hex("ABCD")),
      CommandAnswer(nlohmann::ordered_json{{"transfer_id", "t1"}, {"received_chunks", {0, 1}}}));
  EXPECT_EQ(write(2, "IJ")->at("received_chunks"), (nlohmann::ordered_json{0, 1, 2}));
  EXPECT_EQ(f.dir.read("staging/t1/file.bin.partial"), "ABCDEFGHIJ");

  // Errors: the decoder's and the store's texts, and nothing written.
  auto undecodable =
      f.rt.block_on(p2p_write_chunk(f.runtime, P2pChunk{"t1", 0, "QUJDRA=", std::nullopt}));
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with("Failed to decode base64 chunk: "))
      << undecodable.error();
  EXPECT_EQ(write(5, "ABCD"),
            CommandAnswer(std::unexpect, "Validation failed: chunk index 5 >= total_chunks 3"));
  EXPECT_EQ(
      write(0, "AB"),
      CommandAnswer(std::unexpect, "Validation failed: non-final chunk 0 has size 2 (expected 4)"));
  EXPECT_EQ(write(0, "ABCD", std::string(64, '0')),
            CommandAnswer(std::unexpect, "Validation failed: Chunk 0 hash mismatch: expected " +
                                             std::string(64, '0') + ", got " +
                                             pelto::encoding::sha256_hex("ABCD")));
  EXPECT_EQ(f.rt.block_on(p2p_write_chunk(f.runtime, P2pChunk{"nope", 0, "AAAA", std::nullopt})),
            CommandAnswer(std::unexpect, "Validation failed: Transfer 'nope' not found"));
  EXPECT_EQ(f.dir.read("staging/t1/file.bin.partial"), "ABCDEFGHIJ");

  // A removed transfer leaves neither its session nor its owner behind.
  EXPECT_EQ(engine->owner("t1"), "A");
  engine->remove("t1");
  EXPECT_EQ(engine->find("t1"), nullptr);
  EXPECT_EQ(engine->owner("t1"), std::nullopt);
}

}  // namespace
}  // namespace pelto::node_runtime
