#include "node_runtime/domains/transfer/transfer_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/async/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::transfer {
namespace {

using namespace std::chrono_literals;
namespace async = pelto::async;
using Received = NodeResult<std::vector<std::uint32_t>>;

template <class T>
std::future<T> start(async::Runtime& rt, async::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  (void)async::spawn(
      rt.executor(),
      [](async::Task<T> t, std::shared_ptr<std::promise<T>> p) -> async::Task<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), promise),
      "test");
  return future;
}

// Moves the transfer to `state` under its lock, as a commit or an abort does, and
// answers the chunks it found received.
async::Task<std::vector<std::uint32_t>> settle(std::shared_ptr<TransferSession> session,
                                               TransferState state) {
  auto t = co_await session->lock();
  t->meta.state = state;
  co_return std::vector<std::uint32_t>(t->received.begin(), t->received.end());
}

TEST(TransferChunk, CommitOrAbortWaitsForAChunkWriteInProgress) {
  for (const auto state : {TransferState::Committing, TransferState::Aborted}) {
    SCOPED_TRACE(std::string(transfer_state_name(state)));
    pelto::test::TempDir dir;
    const auto partial = dir.write("t1/file.bin.partial", std::string(8, '\0'));
    auto engine = std::make_shared<TransferEngine>(dir.path());
    auto session = std::make_shared<TransferSession>();
    {
      auto t = session->try_lock();
      ASSERT_TRUE(t);
      (*t)->meta.transfer_id = "t1";
      (*t)->meta.total_bytes = 8;
      (*t)->meta.total_chunks = 2;
      (*t)->meta.chunk_size = 4;
      (*t)->partial_path = partial;
    }
    engine->insert("t1", session, "A");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    engine->before_chunk_write = [&entered, released] {
      entered.set_value();
      released.wait();
    };

    async::Runtime rt(2);
    auto write = start(rt, transfer_write_chunk(engine, "t1", 0, "ABCD", std::nullopt));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    auto settled = start(rt, settle(session, state));
    // The settling task queues for the transfer's lock behind the write.
    pelto::test::eventually([&] {
      return session->waiting() != 0 || settled.wait_for(0s) == std::future_status::ready;
    });
    EXPECT_EQ(session->waiting(), 1u);
    EXPECT_NE(settled.wait_for(0s), std::future_status::ready) << "settled during the write";
    release.set_value();

    const Received written = write.get();
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, std::vector<std::uint32_t>{0});
    EXPECT_EQ(settled.get(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(dir.read("t1/file.bin.partial"), std::string("ABCD") + std::string(4, '\0'));
    const Received late = rt.block_on(transfer_write_chunk(engine, "t1", 1, "EFGH", std::nullopt));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(),
              fmt::format("Cancelled: Transfer 't1' is in state {}; cannot accept chunks",
                          transfer_state_name(state)));
  }
}

}  // namespace
}  // namespace pelto::node_runtime::transfer
