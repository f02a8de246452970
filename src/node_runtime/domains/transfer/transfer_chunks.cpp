#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "common/async/blocking.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"

namespace pelto::node_runtime::transfer {

namespace {

using namespace std::chrono_literals;
using Received = NodeResult<std::vector<std::uint32_t>>;

bool accepts_chunks(TransferState s) {
  return s == TransferState::Opened || s == TransferState::Transferring;
}

NodeResult<> write_at(int fd, std::uint64_t offset, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t want = std::min<std::size_t>(data.size() - done, INT_MAX);
    const ssize_t n = ::pwrite(fd, data.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NodeError::io(std::strerror(errno)));
    }
    if (n == 0) return std::unexpected(NodeError::io("pwrite returned 0"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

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
    auto [actual, back] = co_await std::move(digest);
    chunk.data = std::move(back);
    if (actual != *chunk.chunk_sha256) {
      co_return std::unexpected(invalid(fmt::format("Chunk {} hash mismatch: expected {}, got {}",
                                                    index, *chunk.chunk_sha256, actual)));
    }
  }
  auto session = engine->find(chunk.transfer_id);
  if (!session) {
    co_return std::unexpected(invalid(fmt::format("Transfer '{}' not found", chunk.transfer_id)));
  }
  std::shared_ptr<PartialFile> file;
  std::shared_ptr<pelto::async::AsyncSemaphore> limiter;
  std::uint64_t offset = 0;
  {
    auto t = co_await session->lock();
    const auto& meta = t->meta;
    if (!accepts_chunks(meta.state)) {
      co_return std::unexpected(
          NodeError::cancelled(fmt::format("Transfer '{}' is in state {}; cannot accept chunks",
                                           chunk.transfer_id, transfer_state_name(meta.state))));
    }
    if (index >= meta.total_chunks) {
      co_return std::unexpected(
          invalid(fmt::format("chunk index {} >= total_chunks {}", index, meta.total_chunks)));
    }
    offset = std::uint64_t{meta.chunk_size} * index;
    const std::uint64_t len = chunk.data.size();
    const bool last = index + 1 == meta.total_chunks;
    if (last || len == meta.chunk_size) {
      if (offset + len > meta.total_bytes) {
        co_return std::unexpected(
            invalid(fmt::format("chunk {} would write past EOF (offset={}, len={}, total={})",
                                index, offset, len, meta.total_bytes)));
      }
      // The last chunk fills the file to its end; a short one would leave zeros behind.
      if (last && offset + len < meta.total_bytes) {
        co_return std::unexpected(invalid(fmt::format("final chunk {} has size {} (expected {})",
                                                      index, len, meta.total_bytes - offset)));
      }
    } else {
      co_return std::unexpected(invalid(fmt::format("non-final chunk {} has size {} (expected {})",
                                                    index, len, meta.chunk_size)));
    }
    file = t->file;
    limiter = t->write_limiter;
  }
  {
    auto permit = co_await limiter->acquire();
    auto write = pelto::async::run_blocking(
        [engine, file, offset, data = std::move(chunk.data)]() -> NodeResult<> {
          try {
            if (engine->before_chunk_write) engine->before_chunk_write();
            return write_at(file->fd.get(), offset, data);
          } catch (const std::exception& e) {
            return std::unexpected(
                NodeError::internal(std::string("transfer.pwrite task panicked: ") + e.what()));
          }
        });
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(written.error());
  }
  std::optional<TransferMeta> snapshot;
  std::optional<TransferProgress> progress;
  std::vector<std::uint32_t> received;
  {
    auto t = co_await session->lock();
    if (!accepts_chunks(t->meta.state)) {
      co_return std::unexpected(NodeError::cancelled(
          fmt::format("Transfer '{}' became {} during chunk {} write", chunk.transfer_id,
                      transfer_state_name(t->meta.state), index)));
    }
    if (t->received.insert(static_cast<std::uint32_t>(index)).second) ++t->chunks_since_persist;
    if (t->meta.state == TransferState::Opened) t->meta.state = TransferState::Transferring;
    const auto now = engine->now();
    const auto count = static_cast<std::uint32_t>(t->received.size());
    const bool all = count == t->meta.total_chunks;
    if (t->chunks_since_persist > 63 || all || now - t->last_persist_at >= 750ms) {
      t->chunks_since_persist = 0;
      t->last_persist_at = now;
      snapshot = snapshot_transfer_meta(*t);
    }
    const double p = static_cast<double>(count) / static_cast<double>(t->meta.total_chunks);
    if (all || std::fabs(p - t->last_progress) >= 0.01 || now - t->last_progress_at >= 250ms) {
      t->last_progress_at = now;
      t->last_progress = p;
      progress = TransferProgress{chunk.transfer_id, p, count, t->meta.total_chunks, t->meta.state};
    }
    received.assign(t->received.begin(), t->received.end());
  }
  if (snapshot) {
    auto persist =
        pelto::async::run_blocking([root = engine->staging_root(), meta = std::move(*snapshot)] {
          return transfer_meta_serialize(root, meta);
        });
    if (auto r = co_await std::move(persist); !r) co_return std::unexpected(r.error());
  }
  if (progress) engine->publish(*progress);
  co_return received;
}

}  // namespace pelto::node_runtime::transfer
