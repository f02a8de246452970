#include "node_runtime/domains/transfer/transfer_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/faulty_env.hpp"
#include "node_runtime/domains/transfer/transfer_handler.hpp"
#include "tests/support/blocking_jam.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::transfer {
namespace {

using namespace std::chrono_literals;
namespace async = pelto::async;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds the next chunk write inside the store, just before its bytes go in, until released;
// later writes pass. The hook stays set, as a write may still be running it.
class HeldWrite {
 public:
  explicit HeldWrite(ChunkStore& store) {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    store.before_chunk_write = [armed, entered = entered_,
                                released = release_->get_future().share()](std::uint32_t) {
      if (!armed->exchange(false)) return;
      entered->set_value();
      released.wait();
    };
  }
  void wait_until_inside() { entered_->get_future().wait(); }
  void release() { release_->set_value(); }

 private:
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
};

class Transfers : public pelto::test::TempDirTest {
 protected:
  Transfers() {
    fs::create_directories(base_ / "out");
    fs::create_directories(base_ / "transfers");
  }

  std::shared_ptr<TransferEngine> make_engine(pelto::files::Env* env = &pelto::files::Env::real()) {
    return std::make_shared<TransferEngine>(
        base_ / "transfers",
        [this](const TransferProgress& p) {
          std::lock_guard lock(mu_);
          events_.push_back(transfer_progress_json(p));
        },
        [this] { return now_; }, env);
  }
  TransferHandler handler(const std::string& avatar) {
    return TransferHandler(avatar, engine_,
                           policy::FsPolicyState::from_allowed_dirs({base_ / "out"}));
  }
  CommandResult call(TransferHandler& h, const std::string& method, Json params) {
    InvokeRequest request;
    request.command = "pelto.transfer." + method;
    request.params = std::move(params);
    return rt_.block_on(h.handle(std::move(request), {}));
  }
  CommandResult call(const std::string& method, Json params) {
    return call(a_, method, std::move(params));
  }
  static std::string error_of(const CommandResult& r) {
    return r ? "<ok " + r->dump() + ">" : r.error().display();
  }
  Json prepare(std::string id, std::uint64_t bytes, std::uint64_t chunks,
               Json extra = Json::object()) {
    Json p{
        {"transferId", id}, {"fileName", "a.txt"}, {"totalBytes", bytes}, {"totalChunks", chunks}};
    p.update(extra);
    return p;
  }
  CommandResult chunk(const std::string& id, std::uint64_t index, const std::string& bytes,
                      Json extra = Json::object()) {
    Json p{{"transferId", id},
           {"chunkIndex", index},
           {"chunkBase64", pelto::encoding::base64_encode(bytes)}};
    p.update(extra);
    return call("writeChunk", p);
  }
  std::vector<nlohmann::ordered_json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  async::Runtime rt_{4};
  fs::path base_ = fs::canonical(temp_path());
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> events_;
  std::shared_ptr<TransferEngine> engine_ = make_engine();
  TransferHandler a_ = handler("A");
  TransferHandler b_ = handler("B");
};

TEST_F(Transfers, PrepareChecksTheLayout) {
  struct Case {
    std::string name;
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"chunk size derived", prepare("d1", 10, 3), "ok"},
      {"product too small", prepare("d2", 100, 3, {{"chunkSize", 33}}),
       "Validation failed: totalBytes (100) cannot exceed chunkSize (33) * totalChunks (3) = 99"},
      {"no chunks", prepare("d3", 10, 0),
       "Validation failed: totalChunks must be greater than zero"},
      {"no bytes", prepare("d4", 0, 1), "Validation failed: totalBytes must be greater than zero"},
      {"chunks that can never fill", prepare("d5", 10, 6, {{"chunkSize", 2}}),
       "Validation failed: totalChunks (6) does not match totalBytes (10) / chunkSize (2)"},
      {"dot-dot name", prepare("d6", 10, 3, {{"fileName", ".."}}),
       "Validation failed: Invalid fileName: .."},
      {"name with a slash", prepare("d7", 10, 3, {{"fileName", "a/b"}}),
       "Validation failed: Invalid fileName: a/b"},
      {"empty name", prepare("d8", 10, 3, {{"fileName", ""}}),
       "Validation failed: Invalid fileName: "},
      {"no file name", Json{{"transferId", "d9"}, {"totalBytes", 1}, {"totalChunks", 1}},
       "Validation failed: Missing 'fileName'"},
      {"target outside", prepare("d10", 10, 3, {{"targetPath", "/etc/x"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("prepareReceive", c.params);
    if (c.expected == "ok") {
      EXPECT_EQ(r, (Json{{"prepared", true}, {"transferId", c.params["transferId"]}}));
    } else if (c.expected.empty()) {
      EXPECT_EQ(r.error().kind(), NodeError::Kind::PermissionDenied);
    } else {
      EXPECT_EQ(error_of(r), c.expected);
    }
  }
  auto meta = transfer_meta_from_json(slurp(base_ / "transfers/d1/meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->chunk_size, 4u);

  // Identical re-prepare keeps the chunks; another name cannot rebind; a finished id stays
  // finished.
  ASSERT_TRUE(chunk("d1", 0, "ABCD"));
  EXPECT_TRUE(call("prepareReceive", prepare("d1", 10, 3)));
  EXPECT_EQ((*call("status", {{"transferId", "d1"}}))["receivedChunks"], 1);
  EXPECT_EQ(error_of(call("prepareReceive", prepare("d1", 10, 3, {{"fileName", "b.txt"}}))),
            "Validation failed: Transfer id cannot be rebound");
  ASSERT_TRUE(call("abort", {{"transferId", "d1"}}));
  EXPECT_EQ(error_of(call("prepareReceive", prepare("d1", 10, 3))),
            "Validation failed: Transfer id has already finished");

  // Another avatar's handler on the same engine.
  EXPECT_EQ(error_of(call(b_, "prepareReceive", prepare("d1", 10, 3))),
            "Permission denied: Transfer belongs to another avatar");
  for (const char* method : {"writeChunk", "status", "commit", "abort"}) {
    SCOPED_TRACE(method);
    const std::string refused =
        "Permission denied: Transfer belongs to another avatar or is not authorized";
    EXPECT_EQ(error_of(call(b_, method, {{"transferId", "d1"}})), refused);
    EXPECT_EQ(error_of(call(method, {{"transferId", "never-prepared"}})), refused);
    EXPECT_EQ(error_of(call(method, Json::object())), "Validation failed: Missing transferId");
  }
}

TEST_F(Transfers, ChunksMustFitTheLayout) {
  ASSERT_TRUE(call("prepareReceive", prepare("c", 10, 3, {{"chunkSize", 4}})));
  // The reply's total is the transfer's, whatever the request says.
  EXPECT_EQ(chunk("c", 2, "IJ", {{"totalChunks", 99}}),
            (Json{{"receivedChunks", {2}}, {"totalChunks", 3}, {"transferId", "c"}}));
  EXPECT_EQ(error_of(chunk("c", 1, "EFG")),
            "Validation failed: non-final chunk 1 has size 3 (expected 4)");
  EXPECT_EQ(error_of(chunk("c", 2, "IJK")),
            "Validation failed: chunk 2 would write past EOF (offset=8, len=3, total=10)");
  EXPECT_EQ(error_of(chunk("c", 2, "I")),
            "Validation failed: final chunk 2 has size 1 (expected 2)");
  EXPECT_EQ(error_of(chunk("c", 3, "ABCD")), "Validation failed: chunk index 3 >= total_chunks 3");
  const auto upper = pelto::encoding::ascii_upper(pelto::encoding::sha256_hex("ABCD"));
  EXPECT_EQ(error_of(chunk("c", 0, "ABCD", {{"chunkSha256", upper}})),
            "Validation failed: Chunk 0 hash mismatch: expected " + upper + ", got " +
                pelto::encoding::sha256_hex("ABCD"));
  EXPECT_EQ(error_of(call("writeChunk",
                          {{"transferId", "c"}, {"chunkIndex", 0}, {"chunkBase64", "QUJDRA="}}))
                .rfind("Validation failed: Invalid base64 data: ", 0),
            0u);
  ASSERT_TRUE(chunk("c", 0, "ABCD", {{"totalChunks", 3}}));
  auto again = chunk("c", 0, "ABCD", {{"totalChunks", 3}});
  EXPECT_EQ(again, (Json{{"receivedChunks", {0, 2}}, {"totalChunks", 3}, {"transferId", "c"}}));
  EXPECT_EQ((*call("status", {{"transferId", "c"}}))["receivedChunks"], 2);
}

TEST_F(Transfers, AbortDuringAHeldWrite) {
  ASSERT_TRUE(call("prepareReceive", prepare("h", 8, 2, {{"chunkSize", 4}})));
  HeldWrite held(engine_->chunks());
  InvokeRequest request;
  request.command = "pelto.transfer.writeChunk";
  request.params = {{"transferId", "h"},
                    {"chunkIndex", 1},
                    {"chunkBase64", pelto::encoding::base64_encode("EFGH")}};
  auto pending =
      std::async(std::launch::async, [&] { return rt_.block_on(a_.handle(request, {})); });
  held.wait_until_inside();
  EXPECT_TRUE(call("abort", {{"transferId", "h"}}));
  held.release();
  EXPECT_EQ(error_of(pending.get()), "Cancelled: Transfer 'h' became aborted during chunk 1 write");
  EXPECT_FALSE(fs::exists(base_ / "transfers/h"));
}

TEST_F(Transfers, ManyChunksInAnyOrderAndTheRecordOnDisk) {
  std::string data(256 * 4096, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  const auto digest = pelto::encoding::sha256_hex(data);
  ASSERT_TRUE(call("prepareReceive", prepare("big", data.size(), 256,
                                             {{"chunkSize", 4096},
                                              {"sha256", digest},
                                              {"targetPath", (base_ / "out/big.bin").string()}})));
  EXPECT_TRUE(fs::exists(base_ / "out/.pelto-big.partial"));
  std::vector<int> order(256);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::future<CommandResult>> inflight;
  for (int i : order) {
    InvokeRequest request;
    request.command = "pelto.transfer.writeChunk";
    request.params = {{"transferId", "big"},
                      {"chunkIndex", i},
                      {"chunkBase64", pelto::encoding::base64_encode(data.substr(i * 4096, 4096))}};
    inflight.push_back(std::async(
        std::launch::async, [this, request] { return rt_.block_on(a_.handle(request, {})); }));
    if (inflight.size() == 16) {
      for (auto& f : inflight) ASSERT_TRUE(f.get());
      inflight.clear();
    }
  }
  for (auto& f : inflight) ASSERT_TRUE(f.get());
  auto committed = call("commit", {{"transferId", "big"}});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ((*committed)["path"], (base_ / "out/big.bin").string());
  EXPECT_EQ(pelto::encoding::sha256_hex(slurp(base_ / "out/big.bin")), digest);
  EXPECT_FALSE(fs::exists(base_ / "out/.pelto-big.partial"));
  struct stat st{};
  ASSERT_EQ(::stat((base_ / "out/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~pelto::files::process_umask());
}

TEST_F(Transfers, ThreeQuickChunksGiveThreeEventsAndThePersistedRecord) {
  ASSERT_TRUE(call("prepareReceive", prepare("q", 3, 3)));
  // json.dumps(meta, separators=(',', ':')) of a new transfer
  auto text = slurp(base_ / "transfers/q/meta.json");
  const auto created = transfer_meta_from_json(text)->created_at;
  EXPECT_EQ(
      text,
      R"({"transfer_id":"q","source_node_id":"unknown","file_name":"a.txt","target_path":null,)"
      R"("total_bytes":3,"total_chunks":3,"chunk_size":1,"sha256":null,"state":"opened",)"
      R"("received_chunks":[],"created_at":")" +
          created + R"(","completed_at":null})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chunk("q", i, "x"));
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(
      seen[0].dump(),
      R"({"transfer_id":"q","state":"transferring","received_chunks":1,"total_chunks":3,"progress":0.3333333333333333})");
  EXPECT_EQ(seen[2]["progress"], 1.0);
  auto meta = transfer_meta_from_json(slurp(base_ / "transfers/q/meta.json"));
  EXPECT_EQ(meta->received_chunks, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(meta->state, TransferState::Transferring);
}

TEST(TransferTimes, Rfc3339) {
  using namespace std::chrono;
  const auto t = sys_days{2026y / 12 / 31} + 23h + 59min + 58s;
  EXPECT_EQ(rfc3339_utc(t), "2026-12-31T23:59:58+00:00");
  EXPECT_EQ(rfc3339_utc(t + 120ms), "2026-12-31T23:59:58.120+00:00");
  EXPECT_EQ(rfc3339_utc(t + 5us), "2026-12-31T23:59:58.000005+00:00");
}

TEST_F(Transfers, CommitPlacesUnderAFreeNameAndLosesNothingOnFailure) {
  pelto::test::TempDir scratch;
  temp_.write("out/a.txt", "first");
  temp_.write("out/a (1).txt", "second");
  auto send = [&](const std::string& id, const std::string& name, const std::string& body) {
    ASSERT_TRUE(call("prepareReceive", prepare(id, body.size(), 1,
                                               {{"fileName", name},
                                                {"targetPath", (base_ / "out" / name).string()}})));
    ASSERT_TRUE(chunk(id, 0, body));
  };
  send("n1", "a.txt", "third");
  EXPECT_EQ((*call("commit", {{"transferId", "n1"}}))["path"], (base_ / "out/a (2).txt").string());
  temp_.write("out/README", "r");
  send("n2", "README", "readme");
  EXPECT_EQ((*call("commit", {{"transferId", "n2"}}))["path"], (base_ / "out/README (1)").string());

  // A file planted at the chosen name just before placing is kept.
  send("n3", "b.txt", "mine");
  engine_->chunks().before_placing =
      [this, once = std::make_shared<std::atomic<bool>>(true)](const fs::path& chosen) {
        if (once->exchange(false) && !fs::exists(chosen)) {
          temp_.write("out/" + chosen.filename().string(), "planted");
        }
      };
  EXPECT_EQ((*call("commit", {{"transferId", "n3"}}))["path"], (base_ / "out/b (1).txt").string());
  EXPECT_EQ(temp_.read("out/b.txt"), "planted");
  EXPECT_EQ(temp_.read("out/b (1).txt"), "mine");

  // Incomplete, then an integrity failure that abort cleans up.
  ASSERT_TRUE(
      call("prepareReceive", prepare("n4", 9, 3,
                                     {{"sha256", pelto::encoding::ascii_upper(
                                                     pelto::encoding::sha256_hex("abcdefghi"))}})));
  ASSERT_TRUE(chunk("n4", 0, "abc"));
  ASSERT_TRUE(chunk("n4", 1, "def"));
  EXPECT_EQ(error_of(call("commit", {{"transferId", "n4"}})),
            "Validation failed: Cannot commit: received 2/3 chunks");
  ASSERT_TRUE(chunk("n4", 2, "ghi"));
  EXPECT_TRUE(error_of(call("commit", {{"transferId", "n4"}}))
                  .starts_with("Validation failed: File integrity check failed"));
  EXPECT_EQ((*call("status", {{"transferId", "n4"}}))["state"], "failed");
  ASSERT_TRUE(call("abort", {{"transferId", "n4"}}));
  EXPECT_FALSE(fs::exists(base_ / "transfers/n4"));
}

// The commit's digest comes from the chunks as they arrived; a chunk sent again with other bytes
// after that digest took it makes the commit digest the file as it now is.
TEST_F(Transfers, AChunkSentAgainIsDigestedAsItNowIs) {
  ASSERT_TRUE(call("prepareReceive",
                   prepare("r1", 9, 3, {{"sha256", pelto::encoding::sha256_hex("abcXYZghi")}})));
  for (const auto& [index, bytes] : {std::pair{2, "ghi"}, {0, "abc"}, {1, "def"}}) {
    ASSERT_TRUE(chunk("r1", index, bytes));
  }
  auto transfer = engine_->find("r1");
  ASSERT_TRUE(pelto::test::eventually([&] { return transfer->staged->digested_chunks() == 3; }));
  ASSERT_TRUE(chunk("r1", 1, "XYZ"));
  auto committed = call("commit", {{"transferId", "r1"}});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(slurp((*committed)["path"].get<std::string>()), "abcXYZghi");

  // Chunks that arrive ahead of a gap are kept for the digest until the gap fills; one of them
  // sent again meanwhile counts as it now is.
  struct Case {
    std::string id;
    std::vector<std::pair<int, std::string>> sent;
    std::string placed;
  };
  const std::vector<Case> cases = {
      {"ahead", {{3, "jkl"}, {2, "ghi"}, {1, "def"}, {0, "abc"}}, "abcdefghijkl"},
      {"again", {{1, "def"}, {2, "ghi"}, {3, "jkl"}, {2, "XYZ"}, {0, "abc"}}, "abcdefXYZjkl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(
        call("prepareReceive", prepare(c.id, 12, 4,
                                       {{"chunkSize", 3},
                                        {"fileName", c.id + ".txt"},
                                        {"sha256", pelto::encoding::sha256_hex(c.placed)}})));
    for (const auto& [index, bytes] : c.sent) ASSERT_TRUE(chunk(c.id, index, bytes));
    auto done = call("commit", {{"transferId", c.id}});
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(slurp((*done)["path"].get<std::string>()), c.placed);
    EXPECT_EQ(engine_->chunks().held_ahead(), 0u);
  }
  // What an aborted transfer kept for its digest is let go of with it.
  ASSERT_TRUE(call("prepareReceive", prepare("dropped", 12, 4, {{"chunkSize", 3}})));
  for (int index : {1, 2, 3}) ASSERT_TRUE(chunk("dropped", index, "xyz"));
  EXPECT_EQ(engine_->chunks().held_ahead(), 9u);
  ASSERT_TRUE(call("abort", {{"transferId", "dropped"}}));
  EXPECT_EQ(engine_->chunks().held_ahead(), 0u);
}

TEST_F(Transfers, FailedSyncOrPlacingPutsTheTransferBack) {
  enum class Fault { Sync, Link, Panic };
  for (const auto fault : {Fault::Sync, Fault::Link, Fault::Panic}) {
    const std::string id = "s" + std::to_string(static_cast<int>(fault));
    SCOPED_TRACE(id);
    pelto::files::FaultyEnv env;
    engine_ = make_engine(&env);
    a_ = handler("A");
    ASSERT_TRUE(call("prepareReceive",
                     prepare(id, 4, 1,
                             {{"fileName", id + ".txt"},
                              {"targetPath", (base_ / "out" / (id + ".txt")).string()}})));
    ASSERT_TRUE(chunk(id, 0, "data"));
    if (fault == Fault::Sync) env.fail(pelto::files::Call::Fsync, EIO);
    if (fault == Fault::Link) env.fail(pelto::files::Call::Link, EIO);
    if (fault == Fault::Panic) {
      engine_->chunks().before_placing =
          [once = std::make_shared<std::atomic<bool>>(true)](const fs::path&) {
            if (once->exchange(false)) throw std::runtime_error("disk gone");
          };
    }
    auto failed = call("commit", {{"transferId", id}});
    EXPECT_EQ(failed.error().kind(),
              fault == Fault::Panic ? NodeError::Kind::Internal : NodeError::Kind::Io)
        << error_of(failed);
    EXPECT_EQ((*call("status", {{"transferId", id}}))["state"], "transferring");
    EXPECT_FALSE(fs::exists(base_ / "out" / (id + ".txt")));
    auto retried = call("commit", {{"transferId", id}});
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(temp_.read("out/" + id + ".txt"), "data");
  }
}

TEST_F(Transfers, ALinkAtThePartialNameIsReplacedNotFollowed) {
  const auto victim = temp_.write("victim.txt", "precious");
  fs::create_symlink(victim, base_ / "out/.pelto-l.partial");
  ASSERT_TRUE(
      call("prepareReceive", prepare("l", 4, 1, {{"targetPath", (base_ / "out/l.txt").string()}})));
  ASSERT_TRUE(chunk("l", 0, "evil"));
  ASSERT_TRUE(call("commit", {{"transferId", "l"}}));
  EXPECT_EQ(temp_.read("victim.txt"), "precious");
  EXPECT_EQ(temp_.read("out/l.txt"), "evil");
}

// A chunk sent again while its write is held, against a commit: the commit never places bytes
// other than those it verified, and a write that arrives after the commit began changes nothing.
TEST_F(Transfers, ACommitWaitsForTheWritesInFlightAndPlacesWhatItVerified) {
  enum class When { Before, During, After };
  struct Case {
    std::string name;
    When when;
    std::string resent;  // chunk 0 again
    bool placed;
  };
  const std::vector<Case> cases = {
      {"other bytes written before the commit", When::Before, "XYZ", false},
      {"the same bytes still being written", When::During, "abc", true},
      {"other bytes still being written", When::During, "XYZ", false},
      {"other bytes sent after the commit", When::After, "XYZ", true},
  };
  const std::string body = "abcdefghi";
  const auto expected = pelto::encoding::sha256_hex(body);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "w" + std::to_string(++n);
    const auto target = base_ / "out" / (id + ".txt");
    ASSERT_TRUE(call("prepareReceive",
                     prepare(id, 9, 3, {{"sha256", expected}, {"targetPath", target.string()}})));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(chunk(id, i, body.substr(i * 3, 3)));
    const auto transfer = engine_->find(id);
    CommandResult committed;
    if (c.when == When::Before) {
      ASSERT_TRUE(chunk(id, 0, c.resent));
      committed = call("commit", {{"transferId", id}});
    } else if (c.when == When::After) {
      committed = call("commit", {{"transferId", id}});
      EXPECT_EQ(error_of(chunk(id, 0, c.resent)),
                "Validation failed: Transfer '" + id + "' not found");
    } else {
      HeldWrite held(engine_->chunks());
      auto write = std::async(std::launch::async, [&] { return chunk(id, 0, c.resent); });
      held.wait_until_inside();
      auto commit =
          std::async(std::launch::async, [&] { return call("commit", {{"transferId", id}}); });
      ASSERT_TRUE(pelto::test::eventually(
          [&] { return transfer->staged->state() == TransferState::Committing; }));
      EXPECT_EQ(error_of(chunk(id, 1, "QQQ")),
                "Cancelled: Transfer '" + id + "' is in state committing; cannot accept chunks");
      EXPECT_FALSE(fs::exists(target));  // the commit waits for the held write
      held.release();
      EXPECT_TRUE(write.get());
      committed = commit.get();
    }
    if (c.placed) {
      ASSERT_TRUE(committed) << committed.error().display();
      EXPECT_EQ((*committed)["sha256"], expected);
      EXPECT_EQ(pelto::encoding::sha256_hex(slurp(target)), expected);
    } else {
      const auto now = c.resent + body.substr(3);
      EXPECT_EQ(error_of(committed),
                "Validation failed: File integrity check failed: expected "
                "SHA256 " +
                    expected + ", got " + pelto::encoding::sha256_hex(now));
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(slurp(base_ / "out" / transfer_partial_path({}, transfer->meta).filename()), now);
    }
  }
}

// A commit given up on while it waits for a write (its deadline passed) leaves the transfer
// as it was, to be committed once the write is done.
TEST_F(Transfers, ACommitGivenUpOnWhileItWaitsPutsTheTransferBack) {
  const auto target = base_ / "out/g.txt";
  ASSERT_TRUE(call("prepareReceive", prepare("g", 3, 1, {{"targetPath", target.string()}})));
  ASSERT_TRUE(chunk("g", 0, "abc"));
  HeldWrite held(engine_->chunks());
  auto write = std::async(std::launch::async, [&] { return chunk("g", 0, "abc"); });
  held.wait_until_inside();
  InvokeRequest request;
  request.command = "pelto.transfer.commit";
  request.params = {{"transferId", "g"}};
  auto given_up = rt_.block_on(async::with_deadline(a_.handle(request, {}), 100ms));
  EXPECT_FALSE(given_up);
  EXPECT_EQ((*call("status", {{"transferId", "g"}}))["state"], "transferring");
  EXPECT_FALSE(fs::exists(target));
  held.release();
  EXPECT_TRUE(write.get());
  auto committed = call("commit", {{"transferId", "g"}});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(slurp(target), "abc");
}

TEST_F(Transfers, EveryTransferStaysWithinTheStoreBounds) {
  struct Case {
    std::string name;
    Json params;
    std::string expected;
  };
  const auto two_gib = std::uint64_t{1} << 31;
  const std::vector<Case> cases = {
      {"2^32 chunks", prepare("b1", 10, 4294967296ull, {{"chunkSize", 1}}),
       "totalChunks (4294967296) exceeds the limit of 4294967295 chunks"},
      {"a chunk size one byte over", prepare("b2", 4194305, 1, {{"chunkSize", 4194305}}),
       "chunkSize (4194305) exceeds the limit of 4194304 bytes per chunk"},
      {"a chunk size the layout implies", prepare("b3", 4194305, 1),
       "chunkSize (4194305) exceeds the limit of 4194304 bytes per chunk"},
      {"a file one byte over", prepare("b4", two_gib + 1, 513, {{"chunkSize", 4194304}}),
       "totalBytes (2147483649) exceeds the limit of 2147483648 bytes per transfer"},
      {"a target folder that cannot be made",
       prepare("b5", 1, 1, {{"targetPath", (base_ / "out/file.txt/x.bin").string()}}),
       "I/O error: Failed to create staging directory"},
  };
  temp_.write("out/file.txt", "in the way");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = error_of(call("prepareReceive", c.params));
    EXPECT_TRUE(refused.starts_with(
        c.expected.starts_with("I/O") ? c.expected : "Validation failed: " + c.expected))
        << refused;
  }
  EXPECT_TRUE(call("prepareReceive", prepare("max", two_gib, 512, {{"chunkSize", 4194304}})));

  // Chunks one byte over their size, in Base64 past the limit, and the reply's total.
  ASSERT_TRUE(call("prepareReceive", prepare("c", 10, 3, {{"chunkSize", 4}})));
  EXPECT_EQ(error_of(chunk("c", 0, "ABCDE")),
            "Validation failed: non-final chunk 0 has size 5 (expected 4)");
  EXPECT_EQ(error_of(chunk("c", 2, "IJK")),
            "Validation failed: chunk 2 would write past EOF (offset=8, len=3, total=10)");
  EXPECT_EQ(error_of(chunk("c", 0, std::string(4194305, 'x'))),
            "Validation failed: chunk 0 exceeds the limit of 4194304 bytes per chunk");
  EXPECT_EQ(chunk("c", 0, "ABCD", {{"totalChunks", 4294967296ull}}),
            (Json{{"receivedChunks", {0}}, {"totalChunks", 3}, {"transferId", "c"}}));

  // Transfers at once: the 33rd waits until one of the 32 is done.
  for (int i = 2; i < 32; ++i)
    ASSERT_TRUE(call("prepareReceive", prepare(fmt::format("t{}", i), 1, 1)));
  EXPECT_EQ(error_of(call("prepareReceive", prepare("t32", 1, 1))),
            "Validation failed: Too many transfers at once (limit 32): commit or abort one first");
  ASSERT_TRUE(call("abort", {{"transferId", "t2"}}));
  EXPECT_TRUE(call("prepareReceive", prepare("t32", 1, 1)));

  // Refused calls left nothing staged.
  std::set<std::string> staged;
  for (const auto& e : fs::directory_iterator(base_ / "transfers")) {
    staged.insert(e.path().filename().string());
  }
  for (const char* refused : {"b1", "b2", "b3", "b4", "b5", "t2"})
    EXPECT_FALSE(staged.contains(refused));
  for (const auto& e : fs::recursive_directory_iterator(base_ / "out")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelto-")) << e.path();
  }
}

// Staged files are private; placing onto another file system copies the bytes and checks them.
TEST_F(Transfers, CommitsIntoAFolderOnAnotherFileSystem) {
  std::string why;
  auto elsewhere = pelto::test::temp_dir_on_other_file_system(base_, why);
  if (!elsewhere) GTEST_SKIP() << why;
  const auto folder = fs::canonical(elsewhere->path());
  TransferHandler there("A", engine_, policy::FsPolicyState::from_allowed_dirs({folder}));
  std::string data(3 * 65536 + 17, '\0');
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<char>(rng());
  for (const bool with_target : {true, false}) {
    SCOPED_TRACE(with_target ? "beside its target" : "in the staging folder");
    const std::string id = with_target ? "x1" : "x2";
    Json extra{{"sha256", pelto::encoding::sha256_hex(data)}, {"chunkSize", 65536}};
    if (with_target) extra["targetPath"] = (folder / "sub" / "copy.bin").string();
    ASSERT_TRUE(call(there, "prepareReceive", prepare(id, data.size(), 4, extra)));
    const auto partial = engine_->find(id)->staged->partial_path();
    struct stat st{};
    ASSERT_EQ(::stat(partial.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((base_ / "transfers" / id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (int i = 0; i < 4; ++i) {
      InvokeRequest request;
      request.command = "pelto.transfer.writeChunk";
      request.params = {
          {"transferId", id},
          {"chunkIndex", i},
          {"chunkBase64", pelto::encoding::base64_encode(data.substr(i * 65536, 65536))}};
      ASSERT_TRUE(rt_.block_on(there.handle(request, {})));
    }
    auto committed = call(there, "commit", {{"transferId", id}});
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(slurp((*committed)["path"].get<std::string>()), data);
    EXPECT_FALSE(fs::exists(partial));
  }
}

// A target that names a root or a folder is refused; one whose folder became a link after
// prepare is checked again at commit and nothing lands outside.
TEST_F(Transfers, TheTargetMustNameAFileAndIsCheckedAgainAtCommit) {
  fs::create_directories(base_ / "out/sub");
  for (const auto& target : {base_ / "out", base_ / "out/sub", base_ / "out/sub/.."}) {
    SCOPED_TRACE(target.string());
    EXPECT_EQ(
        error_of(call("prepareReceive", prepare("r", 1, 1, {{"targetPath", target.string()}}))),
        "Validation failed: targetPath must name a file");
  }
  EXPECT_FALSE(fs::exists(base_ / "transfers/r"));
  fs::create_directories(base_ / "outside");
  ASSERT_TRUE(call("prepareReceive",
                   prepare("m", 4, 1, {{"targetPath", (base_ / "out/sub/moved.txt").string()}})));
  ASSERT_TRUE(chunk("m", 0, "data"));
  fs::rename(base_ / "out/sub", base_ / "out/sub2");
  fs::create_directory_symlink(base_ / "outside", base_ / "out/sub");
  // Outside the roots, or (the test folder being temporary) a target that changed.
  EXPECT_FALSE(call("commit", {{"transferId", "m"}}));
  fs::remove(base_ / "out/sub");
  fs::create_directory(base_ / "out/sub");  // another folder under the same name
  EXPECT_EQ(error_of(call("commit", {{"transferId", "m"}})),
            "Validation failed: Transfer target changed since it was prepared: " +
                (base_ / "out/sub/moved.txt").string());
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_TRUE(fs::is_empty(base_ / "out/sub"));
  EXPECT_EQ((*call("status", {{"transferId", "m"}}))["state"], "transferring");
  ASSERT_TRUE(call("abort", {{"transferId", "m"}}));
  EXPECT_TRUE(fs::is_empty(base_ / "out/sub2"));
}

// While the blocking pool has no room, each call answers that it is busy and leaves the
// transfer so that the same call goes through once the pool has room again.
TEST_F(Transfers, AFullBlockingPoolAnswersBusyAndTheSameCallsGoThroughLater) {
  const auto target = base_ / "out/p.txt";
  ASSERT_TRUE(call("prepareReceive", prepare("p", 6, 2,
                                             {{"chunkSize", 3},
                                              {"sha256", pelto::encoding::sha256_hex("abcdef")},
                                              {"targetPath", target.string()}})));
  ASSERT_TRUE(chunk("p", 0, "abc"));
  ASSERT_TRUE(chunk("p", 1, "def"));
  ASSERT_TRUE(call("prepareReceive", prepare("q", 6, 2, {{"chunkSize", 3}})));
  ASSERT_TRUE(chunk("q", 0, "abc"));
  ASSERT_TRUE(call("prepareReceive", prepare("done", 1, 1)));
  ASSERT_TRUE(chunk("done", 0, "x"));
  ASSERT_TRUE(call("commit", {{"transferId", "done"}}));
  const auto source = temp_.write("out/source.txt", "source");
  const auto q = engine_->find("q");
  const std::string busy = "Execution failed: the blocking pool's general queue is full";
  {
    pelto::test::BlockingPoolJam jam;
    // Past the handler's decoding, the store's own write is refused and given up.
    auto write = transfer_write_chunk(engine_, "q", 1, "def", std::nullopt);
    EXPECT_TRUE(error_of(rt_.block_on(std::move(write))).starts_with(busy));
    EXPECT_EQ(q->staged->writes_in_flight(), 0u);
    EXPECT_EQ(q->staged->received(), std::vector<std::uint32_t>{0});
    struct Case {
      std::string name;
      std::string method;
      Json params;
    };
    const std::vector<Case> cases = {
        {"a new transfer", "prepareReceive", prepare("n", 1, 1)},
        {"a new transfer with a target", "prepareReceive",
         prepare("n", 1, 1, {{"targetPath", (base_ / "out/n.txt").string()}})},
        {"a chunk",
         "writeChunk",
         {{"transferId", "q"}, {"chunkIndex", 1}, {"chunkBase64", "ZGVm"}}},
        {"a commit", "commit", {{"transferId", "p"}}},
        {"an abort", "abort", {{"transferId", "q"}}},
        {"the status of a finished transfer", "status", {{"transferId", "done"}}},
        {"a source", "source.stat", {{"path", source.string()}}},
        {"a source chunk", "source.readChunk", {{"path", source.string()}, {"chunkIndex", 0}}},
        // The read check resolves the path on the disk, so it too waits for the pool.
        {"a source outside the roots", "source.stat", {{"path", "/proc/self/status"}}},
        {"a source chunk outside the roots",
         "source.readChunk",
         {{"path", "/proc/self/status"}, {"chunkIndex", 0}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto refused = error_of(call(c.method, c.params));
      EXPECT_TRUE(refused.starts_with(busy)) << refused;
    }
    EXPECT_EQ((*call("status", {{"transferId", "p"}}))["state"], "transferring");
  }
  EXPECT_FALSE(fs::exists(base_ / "transfers/n"));
  EXPECT_EQ((*call("status", {{"transferId", "q"}}))["state"], "aborted");
  ASSERT_TRUE(call("abort", {{"transferId", "q"}}));
  EXPECT_FALSE(fs::exists(base_ / "transfers/q"));
  auto committed = call("commit", {{"transferId", "p"}});
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(slurp(target), "abcdef");
  EXPECT_TRUE(call("prepareReceive", prepare("n", 1, 1)));
  EXPECT_EQ((*call("status", {{"transferId", "done"}}))["state"], "completed");
}

// The owners of transfers that ended are remembered for the last ones only; those still under
// way are never forgotten.
TEST(TransferOwners, OnlyTheLastEndedTransfersAreRemembered) {
  TransferEngine engine("/nonexistent");
  engine.insert("kept", std::make_shared<ActiveTransfer>(), "A");
  for (std::size_t i = 0; i <= kRememberedEndedTransfers; ++i) {
    const auto id = fmt::format("e{}", i);
    engine.insert(id, std::make_shared<ActiveTransfer>(), "A");
    engine.remove(id);
    engine.remove(id);  // once out, it counts once
  }
  EXPECT_EQ(engine.owner("e0"), std::nullopt);
  EXPECT_EQ(engine.owner("e1"), "A");
  EXPECT_EQ(engine.owner(fmt::format("e{}", kRememberedEndedTransfers)), "A");
  EXPECT_EQ(engine.owner("kept"), "A");
  EXPECT_NE(engine.find("kept"), nullptr);
}

// A folder inside the root is swapped with a link to a folder outside it, over and over, while
// chunks are read from it and transfers land in it: nothing is read from outside, and nothing
// is created there.
TEST(TransferRace, AFolderSwappedForALinkNeverLeadsOutside) {
  pelto::test::TempDir dir;
  const auto base = fs::canonical(dir.path());
  fs::create_directories(base / "tmp");
  // The temporary folder, writable too, is kept away from the outside folder.
  pelto::test::ScopedEnv tmp("TMPDIR", (base / "tmp").string());
  const auto docs = base / "Documents";
  const auto outside = base / "outside";
  fs::create_directories(docs / "sub");
  fs::create_directories(outside);
  const std::string inside_bytes(100, 'i');
  const std::string outside_bytes(100, 'O');
  dir.write("Documents/sub/secret.txt", inside_bytes);
  dir.write("outside/secret.txt", outside_bytes);
  fs::create_directory_symlink(outside, docs / "link");

  async::Runtime rt(4);
  auto engine = std::make_shared<TransferEngine>(base / "transfers");
  TransferHandler handler("A", engine, policy::FsPolicyState::from_allowed_dirs({docs}));
  auto call = [&](const std::string& method, Json params) {
    InvokeRequest request;
    request.command = "pelto.transfer." + method;
    request.params = std::move(params);
    return rt.block_on(handler.handle(std::move(request), {}));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> outside_reads{0};
  std::atomic<int> prepared{0};
  std::atomic<int> placed{0};
  auto swapper = std::make_optional<pelto::test::FolderSwapper>(docs / "sub", docs / "link");
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      const std::string path = (docs / "sub/secret.txt").string();
      while (!stop) {
        // A stat drops the open file the chunk reads keep, so each read opens it again.
        if (auto st = call("source.stat", {{"path", path}, {"computeHash", true}})) {
          ++reads;
          if ((*st)["sha256"] == pelto::encoding::sha256_hex(outside_bytes)) ++outside_reads;
        }
        if (auto r = call("source.readChunk", {{"path", path}, {"chunkIndex", 0}})) {
          ++reads;
          if (*pelto::encoding::base64_decode((*r)["chunkBase64"].get<std::string>()) ==
              outside_bytes) {
            ++outside_reads;
          }
        }
      }
    });
    workers.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const std::string id = fmt::format("t{}-{}", w, n);
        if (!call("prepareReceive", {{"transferId", id},
                                     {"fileName", id + ".txt"},
                                     {"totalBytes", 4},
                                     {"totalChunks", 1},
                                     {"targetPath", (docs / "sub" / (id + ".txt")).string()}})) {
          continue;
        }
        ++prepared;
        (void)call("writeChunk", {{"transferId", id},
                                  {"chunkIndex", 0},
                                  {"chunkBase64", pelto::encoding::base64_encode("data")}});
        if (call("commit", {{"transferId", id}})) {
          ++placed;
        } else {
          (void)call("abort", {{"transferId", id}});
        }
      }
    });
  }
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_GT(swapper->swaps(), 0);
  swapper.reset();

  EXPECT_GT(reads, 0);
  EXPECT_EQ(outside_reads, 0) << "of " << reads << " reads";
  EXPECT_GT(prepared, 0);
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename());
  EXPECT_EQ(there, std::vector<std::string>{"secret.txt"}) << placed << " transfers placed";
}

}  // namespace
}  // namespace pelto::node_runtime::transfer
