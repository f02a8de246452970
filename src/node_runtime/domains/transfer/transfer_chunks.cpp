#include <fmt/format.h>

#include <cmath>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"

namespace pelto::node_runtime::transfer {

namespace {

using namespace std::chrono_literals;
using Received = NodeResult<std::vector<std::uint32_t>>;

}  // namespace

pelto::async::Task<Received> transfer_write_chunk(std::shared_ptr<TransferEngine> engine,
                                                  TransferChunk chunk) {
  const auto index = chunk.chunk_index;
  if (chunk.chunk_sha256) {
    // A chunk is megabytes: its digest is blocking work. The data goes there and back.
    auto digest = pelto::async::run_blocking([data = std::move(chunk.data)]() mutable {
      auto hex = pelto::encoding::sha256_hex(data);
      return std::pair{std::move(hex), std::move(data)};
    });
    std::pair<std::string, std::string> done;
    try {
      done = co_await std::move(digest);
    } catch (const pelto::async::BlockingQueueFull& e) {
      co_return std::unexpected(filesystem::blocking_pool_busy(e));
    }
    auto& [actual, back] = done;
    chunk.data = std::move(back);
    if (actual != *chunk.chunk_sha256) {
      co_return std::unexpected(NodeError::validation_failed(fmt::format(
          "Chunk {} hash mismatch: expected {}, got {}", index, *chunk.chunk_sha256, actual)));
    }
  }
  auto transfer = engine->find(chunk.transfer_id);
  if (!transfer) {
    co_return std::unexpected(
        NodeError::validation_failed(fmt::format("Transfer '{}' not found", chunk.transfer_id)));
  }
  auto write = transfer->staged->write(index, std::move(chunk.data));
  auto recorded = co_await std::move(write);
  if (!recorded) co_return std::unexpected(recorded.error());

  bool persist = false;
  std::optional<TransferProgress> progress;
  {
    std::lock_guard lock(transfer->mutex);
    if (recorded->added) ++transfer->chunks_since_persist;
    const auto now = engine->now();
    const auto count = static_cast<std::uint32_t>(recorded->received.size());
    const auto total = transfer->meta.total_chunks;
    const bool all = count == total;
    if (transfer->chunks_since_persist > 63 || all || now - transfer->last_persist_at >= 750ms) {
      transfer->chunks_since_persist = 0;
      transfer->last_persist_at = now;
      persist = true;
    }
    const double p = static_cast<double>(count) / static_cast<double>(total);
    if (all || std::fabs(p - transfer->last_progress) >= 0.01 ||
        now - transfer->last_progress_at >= 250ms) {
      transfer->last_progress_at = now;
      transfer->last_progress = p;
      progress = TransferProgress{chunk.transfer_id, p, count, total, recorded->state};
    }
  }
  if (persist) {
    auto write_meta = persist_transfer_meta(*engine, transfer);
    if (auto r = co_await std::move(write_meta); !r) co_return std::unexpected(r.error());
  }
  if (progress) engine->publish(*progress);
  co_return std::move(recorded->received);
}

}  // namespace pelto::node_runtime::transfer
