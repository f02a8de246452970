#include "node_runtime/domains/transfer/transfer_domain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "common/async/runtime.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/transfer/transfer_page_commands.hpp"
#include "node_runtime/domains/transfer/transfer_staging.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::transfer {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using namespace std::chrono_literals;
using pelto::test::WsServer;
using testing::RuntimeFixture;
namespace fs = std::filesystem;

class PruneTransfers : public pelto::test::TempDirTest {
 protected:
  fs::path transfers() const { return temp_path() / "transfers"; }
  fs::path write_meta(const std::string& dir_name, const TransferMeta& meta,
                      std::chrono::minutes age) {
    const auto path =
        temp_.write("transfers/" + dir_name + "/meta.json", transfer_meta_to_json(meta));
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
  static TransferMeta meta(std::string id, std::optional<std::string> target) {
    TransferMeta m;
    m.transfer_id = std::move(id);
    m.source_node_id = "peer";
    m.file_name = "report.pdf";
    m.target_path = std::move(target);
    m.total_bytes = 10;
    m.total_chunks = 1;
    m.chunk_size = 10;
    m.state = TransferState::Transferring;
    m.created_at = "2026-12-31T08:00:00+00:00";
    return m;
  }
};

TEST_F(PruneTransfers, RemovesAbandonedStagingAndNothingOutsideIt) {
  const fs::path out = temp_path() / "outside";
  // No meta.json.
  temp_.write("transfers/no-meta/report.pdf.partial", "x");
  // Written a minute ago.
  write_meta("fresh", meta("fresh", std::nullopt), std::chrono::minutes(1));
  // A recent record of a large transfer runs to megabytes.
  auto large = meta("large", std::nullopt);
  large.total_chunks = 400000;
  for (std::uint32_t i = 0; i < large.total_chunks; ++i) large.received_chunks.push_back(i);
  write_meta("large", large, std::chrono::minutes(1));
  ASSERT_GT(fs::file_size(transfers() / "large" / "meta.json"), std::uintmax_t{2} << 20);
  // Two hours old, staged beside its target.
  const auto target = temp_.write("outside/report.pdf", "keep me");
  const auto partial = temp_.write("outside/.pelto-old.partial", "partial");
  write_meta("old", meta("old", target.string()), std::chrono::minutes(120));
  // A crafted id whose partial path would climb out of the target's folder.
  fs::create_directories(out / "sub" / ".pelto-x");
  const auto victim = temp_.write("outside/victim.partial", "victim");
  write_meta("crafted", meta("x/../../victim", (out / "sub" / "t.bin").string()),
             std::chrono::minutes(120));
  // A crafted file name without a target.
  const auto victim2 = temp_.write("victim2.partial", "victim2");
  auto no_target = meta("crafted2", std::nullopt);
  no_target.file_name = "../../victim2";
  write_meta("crafted2", no_target, std::chrono::minutes(120));
  // A symbolic link to a directory elsewhere is not followed.
  fs::create_directories(out / "linked");
  temp_.write("outside/linked/keep.txt", "k");
  fs::create_directory_symlink(out / "linked", transfers() / "link");

  prune_transfer_staging(transfers());

  EXPECT_FALSE(fs::exists(transfers() / "no-meta"));
  EXPECT_TRUE(fs::exists(transfers() / "fresh" / "meta.json"));
  EXPECT_TRUE(fs::exists(transfers() / "large" / "meta.json"));
  EXPECT_FALSE(fs::exists(transfers() / "old"));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(transfers() / "crafted"));
  EXPECT_FALSE(fs::exists(transfers() / "crafted2"));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(victim2));
  EXPECT_TRUE(fs::is_directory(out / "sub" / ".pelto-x"));
  EXPECT_TRUE(fs::exists(out / "linked" / "keep.txt"));
}

TEST_F(PruneTransfers, MissingStagingRootIsSkipped) {
  prune_transfer_staging(temp_path() / "absent");
  EXPECT_FALSE(fs::exists(temp_path() / "absent"));
}

TEST_F(PruneTransfers, FirstConfigurationPrunesTheStagingArea) {
  RuntimeFixture f(DomainSet{transfer_domain()});
  f.dir.write("data/transfers/no-meta/x.partial", "x");
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  EXPECT_FALSE(fs::exists(f.data_dir() / "transfers" / "no-meta"));
  // Later configurations of the same principal reuse the engine and prune nothing.
  f.dir.write("data/transfers/later/x.partial", "x");
  ASSERT_TRUE(f.configure(f.config(server.url(), "B")));
  EXPECT_TRUE(fs::exists(f.data_dir() / "transfers" / "later"));
}

TEST(P2pWriteChunk, OnlyWhileTheStoreIsRetained) {
  RuntimeFixture f(DomainSet{transfer_domain()});
  const P2pChunk chunk{"t", 0, "AAAA", std::nullopt};
  EXPECT_EQ(f.rt.block_on(p2p_write_chunk(f.runtime, chunk)),
            CommandAnswer(std::unexpect, "NodeRuntime not configured"));
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  // Configured: the transfer store itself answers.
  EXPECT_EQ(f.rt.block_on(p2p_write_chunk(f.runtime, chunk)),
            CommandAnswer(std::unexpect, "Validation failed: Transfer 't' not found"));
  f.rt.block_on(disconnect_runtime(f.runtime));
  EXPECT_EQ(f.rt.block_on(p2p_write_chunk(f.runtime, chunk)),
            CommandAnswer(std::unexpect, "NodeRuntime not configured"));
}

TEST(P2pWriteChunk, WritesThroughTheRetainedStore) {
  RuntimeFixture f(DomainSet{transfer_domain()});
  f.retain_domains();
  auto engine = f.retained<TransferEngine>("transfer");
  ASSERT_TRUE(engine);
  TransferMeta meta;
  meta.transfer_id = "t1";
  meta.file_name = "file.bin";
  meta.total_bytes = 10;
  meta.total_chunks = 3;
  meta.chunk_size = 4;
  auto staged = open_transfer(*engine, meta, std::nullopt, {}, *engine->chunks().reserve());
  ASSERT_TRUE(staged) << staged.error().display();
  const auto partial = (*staged)->partial_path();
  auto active = std::make_shared<ActiveTransfer>();
  active->meta = meta;
  active->staged = *staged;
  engine->insert("t1", active, "A");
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
  EXPECT_EQ(slurp(partial), "ABCDEFGHIJ");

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
  EXPECT_EQ(slurp(partial), "ABCDEFGHIJ");

  // A removed transfer keeps its owner, so its id is never taken again.
  EXPECT_EQ(engine->owner("t1"), "A");
  engine->remove("t1");
  EXPECT_EQ(engine->find("t1"), nullptr);
  EXPECT_EQ(engine->owner("t1"), "A");
}

// A transfer of one 4-byte chunk staged in `dir`, as prepare leaves it.
std::shared_ptr<ActiveTransfer> staged_transfer(TransferEngine& engine, const fs::path& dir,
                                                const std::string& id) {
  auto active = std::make_shared<ActiveTransfer>();
  active->meta.transfer_id = id;
  active->meta.total_bytes = active->meta.chunk_size = 4;
  active->meta.total_chunks = 1;
  auto staged = engine.chunks().stage(*engine.chunks().reserve(), id, {4, 1, 4},
                                      *pelto::files::Dir::open(dir));
  EXPECT_TRUE(staged);
  active->staged = *staged;
  return active;
}

// Whether the store keeps every connection open, by the state of its one transfer.
TEST(TransferEngine, KeepsConnectionsOpenWhileATransferIsUnderWay) {
  enum class Setup { None, Opened, Written, Committing, Completed, Aborted, AbortedMidWrite };
  struct Case {
    std::string name;
    Setup setup;
    bool keeps_open;
  };
  const std::vector<Case> table = {
      {"no transfer", Setup::None, false},
      {"an opened transfer", Setup::Opened, true},
      {"a transfer under way", Setup::Written, true},
      {"a transfer being committed", Setup::Committing, true},
      {"a completed transfer keeps nothing alive", Setup::Completed, false},
      {"an aborted transfer keeps nothing alive", Setup::Aborted, false},
      {"a write still in flight counts as under way", Setup::AbortedMidWrite, true},
  };
  pelto::async::Runtime rt(2);
  pelto::test::TempDir dir;
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TransferEngine engine(dir.path() / "transfers");
    std::promise<void> entered;
    std::promise<void> release;
    std::future<NodeResult<ChunkRecorded>> held;
    if (c.setup != Setup::None) {
      auto transfer = staged_transfer(engine, dir.path(), "tr-1");
      engine.insert("tr-1", transfer, "A");
      auto& staged = *transfer->staged;
      if (c.setup == Setup::Written || c.setup == Setup::Committing ||
          c.setup == Setup::Completed) {
        ASSERT_TRUE(rt.block_on(staged.write(0, "abcd")));
      }
      if (c.setup == Setup::Committing || c.setup == Setup::Completed) {
        auto hold = staged.begin_commit();
        ASSERT_TRUE(hold);
        if (c.setup == Setup::Completed) hold->complete();
        EXPECT_EQ(engine.keeps_connections_open(), c.keeps_open);
        continue;
      }
      if (c.setup == Setup::AbortedMidWrite) {
        engine.chunks().before_chunk_write = [&](std::uint32_t) {
          entered.set_value();
          release.get_future().wait();
        };
        held = std::async(std::launch::async, [&] { return rt.block_on(staged.write(0, "abcd")); });
        entered.get_future().wait();
      }
      if (c.setup == Setup::Aborted || c.setup == Setup::AbortedMidWrite) {
        ASSERT_TRUE(staged.abort());
      }
    }
    EXPECT_EQ(engine.keeps_connections_open(), c.keeps_open);
    if (held.valid()) {
      release.set_value();
      EXPECT_EQ(held.get().error().message(),
                "Transfer 'tr-1' became aborted during chunk 0 write");
    }
  }
}

TEST(TransferEngine, AnUnderWayTransferKeepsEveryAvatarConnected) {
  RuntimeFixture f(DomainSet{transfer_domain()});
  f.retain_domains();
  auto engine = f.retained<TransferEngine>("transfer");
  ASSERT_TRUE(engine);
  engine->insert("tr-1", staged_transfer(*engine, f.dir.path(), "tr-1"), "A");  // opened
  f.add_connection("A");
  auto b = f.add_connection("B");
  f.set_primary("A");
  f.rt.block_on(close_idle_avatar_connections(f.runtime));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A", "B"}));
  engine->remove("tr-1");
  f.rt.block_on(close_idle_avatar_connections(f.runtime));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(b->shutdown_requested());
}

TEST(TransferGateway, PrepareWriteStatusCommitIntoAnAllowedFolder) {
  pelto::test::TempDir allowed;
  const auto folder = fs::canonical(allowed.path());
  RuntimeFixture f(DomainSet{transfer_domain()}, std::chrono::milliseconds(5000), {}, 4, nullptr,
                   policy::FsPolicyState::from_allowed_dirs({folder}));
  WsServer server;
  ASSERT_TRUE(f.configure(f.config(server.url(), "A")));
  auto peer = server.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));
  auto payload = [](const std::optional<nlohmann::json>& result) {
    EXPECT_TRUE(result && (*result)["ok"]) << (result ? result->dump() : "no answer");
    return result && (*result)["ok"]
               ? nlohmann::json::parse((*result)["payloadJSON"].get<std::string>())
               : nlohmann::json();
  };
  const std::string body = "hello over the gateway";
  EXPECT_EQ(
      payload(testing::invoke_over(*peer, "1", "pelto.transfer.prepareReceive",
                                   {{"transferId", "g1"},
                                    {"fileName", "hello.txt"},
                                    {"totalBytes", body.size()},
                                    {"totalChunks", 1},
                                    {"sha256", pelto::encoding::sha256_hex(body)},
                                    {"targetPath", (folder / "hello.txt").string()}}))["prepared"],
      true);
  EXPECT_EQ(payload(testing::invoke_over(
                *peer, "2", "pelto.transfer.writeChunk",
                {{"transferId", "g1"},
                 {"chunkIndex", 0},
                 {"chunkBase64", pelto::encoding::base64_encode(body)}}))["receivedChunks"],
            nlohmann::json::array({0}));
  EXPECT_EQ(payload(testing::invoke_over(*peer, "3", "pelto.transfer.status",
                                         {{"transferId", "g1"}}))["state"],
            "transferring");
  auto committed =
      payload(testing::invoke_over(*peer, "4", "pelto.transfer.commit", {{"transferId", "g1"}}));
  EXPECT_EQ(committed["path"], (folder / "hello.txt").string());
  EXPECT_EQ(slurp(folder / "hello.txt"), body);

  // The allowed folder itself, or a folder in it, is no file to receive into.
  fs::create_directories(folder / "sub");
  for (const auto& target : {folder, folder / "sub"}) {
    auto refused = testing::invoke_over(*peer, "5" + target.filename().string(),
                                        "pelto.transfer.prepareReceive",
                                        {{"transferId", "g2"},
                                         {"fileName", "x.txt"},
                                         {"totalBytes", 1},
                                         {"totalChunks", 1},
                                         {"targetPath", target.string()}});
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)["ok"]);
    EXPECT_EQ((*refused)["error"]["message"], "Validation failed: targetPath must name a file");
  }
  EXPECT_FALSE(fs::exists(folder.parent_path() / ".pelto-g2.partial"));
}

}  // namespace
}  // namespace pelto::node_runtime::transfer
