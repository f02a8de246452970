#include <fmt/format.h>

#include <cmath>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/policy/file_work.hpp"

namespace pelto::node_runtime::transfer {

namespace {

using namespace std::chrono_literals;
using Received = NodeResult<std::vector<std::uint32_t>>;

}  // namespace

NodeResult<> check_chunk_sha256(std::uint64_t chunk_index, std::string_view data,
                                const std::string& expected) {
  const auto actual = pelto::encoding::sha256_hex(data);
  if (actual == expected) return {};
  return std::unexpected(NodeError::validation_failed(
      fmt::format("Chunk {} hash mismatch: expected {}, got {}", chunk_index, expected, actual)));
}

pelto::async::Task<Received> transfer_write_chunk(std::shared_ptr<TransferEngine> engine,
                                                  TransferChunk chunk) {
  const auto index = chunk.chunk_index;
  if (chunk.chunk_sha256) {
    // A chunk is megabytes: its digest is blocking work. The data goes there and back.
    auto digest = policy::run_blocking_or_busy(
        [index, data = std::move(chunk.data),
         expected = *chunk.chunk_sha256]() mutable -> NodeResult<std::string> {
          if (auto checked = check_chunk_sha256(index, data, expected); !checked) {
            return std::unexpected(checked.error());
          }
          return std::move(data);
        });
    auto checked = co_await std::move(digest);
    if (!checked) co_return std::unexpected(checked.error());
    chunk.data = std::move(*checked);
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
