#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"
#include "common/encoding/encoding.hpp"
#include "node_runtime/domains/filesystem/transfer_source.hpp"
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
    // A second write of a chunk may change bytes the running digest already holds.
    if (t->received.contains(static_cast<std::uint32_t>(index)) ||
        t->writing.contains(static_cast<std::uint32_t>(index))) {
      t->digest_stale = true;
    }
    t->writing.insert(static_cast<std::uint32_t>(index));
    file = t->file;
    limiter = t->write_limiter;
  }
  auto done_writing = [](ActiveTransfer& t, std::uint64_t index) {
    if (auto it = t.writing.find(static_cast<std::uint32_t>(index)); it != t.writing.end())
      t.writing.erase(it);
  };
  {
    auto permit = co_await limiter->acquire();
    auto write = pelto::async::run_blocking(
        [engine, file, offset, data = std::move(chunk.data)]() -> NodeResult<> {
          try {
            if (engine->before_chunk_write) engine->before_chunk_write();
            auto written = write_at(file->fd.get(), offset, data);
            // Starts the write-back now, so the commit's flush finds little left to do; a
            // refusal only leaves that work to the flush.
            if (written) {
              (void)::sync_file_range(file->fd.get(), static_cast<off_t>(offset),
                                      static_cast<off_t>(data.size()), SYNC_FILE_RANGE_WRITE);
            }
            return written;
          } catch (const std::exception& e) {
            return std::unexpected(
                NodeError::internal(std::string("transfer.pwrite task panicked: ") + e.what()));
          }
        });
    auto written = co_await std::move(write);
    if (!written) {
      auto t = co_await session->lock();
      done_writing(*t, index);
      co_return std::unexpected(written.error());
    }
  }
  std::optional<TransferMeta> snapshot;
  std::optional<TransferProgress> progress;
  std::vector<std::uint32_t> received;
  std::shared_ptr<RunningDigest> digest;
  {
    auto t = co_await session->lock();
    done_writing(*t, index);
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
    if (t->meta.sha256 && !t->digest_running && !t->digest_stale &&
        t->received.contains(t->digest_next)) {
      t->digest_running = true;
      digest = t->digest;
    }
  }
  if (digest) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto advance = advance_transfer_digest(session, digest, file, true);
    (void)pelto::async::spawn(executor, std::move(advance), "transfer.digest");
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

pelto::async::Task<void> advance_transfer_digest(std::shared_ptr<TransferSession> session,
                                                 std::shared_ptr<RunningDigest> digest,
                                                 std::shared_ptr<PartialFile> file, bool runner) {
  auto guard = co_await digest->lock.lock();
  for (;;) {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    {
      auto t = co_await session->lock();
      const auto next = t->digest_next;
      if (t->digest_stale || !transfer_under_way(t->meta.state) || !t->received.contains(next)) {
        if (runner) t->digest_running = false;
        co_return;
      }
      offset = std::uint64_t{t->meta.chunk_size} * next;
      length = std::min<std::uint64_t>(t->meta.chunk_size, t->meta.total_bytes - offset);
    }
    auto read = pelto::async::run_blocking([digest, file, offset, length] {
      auto& buffer = digest->buffer;
      buffer.resize(std::size_t{1} << 20);
      for (std::uint64_t done = 0; done < length;) {
        const auto want = std::min<std::uint64_t>(buffer.size(), length - done);
        const ssize_t n =
            ::pread(file->fd.get(), buffer.data(), want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        digest->sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
      }
      return true;
    });
    const bool read_all = co_await std::move(read);
    auto t = co_await session->lock();
    if (read_all) {
      ++t->digest_next;
    } else {
      t->digest_stale = true;
    }
  }
}

pelto::async::Task<NodeResult<std::string>> transfer_file_digest(
    std::shared_ptr<TransferSession> session, std::shared_ptr<RunningDigest> digest,
    std::shared_ptr<PartialFile> file) {
  {
    auto catch_up = advance_transfer_digest(session, digest, file, false);
    co_await std::move(catch_up);
  }
  auto guard = co_await digest->lock.lock();
  bool whole = false;
  {
    auto t = co_await session->lock();
    whole = !t->digest_stale && t->digest_next == t->meta.total_chunks;
  }
  if (whole) {
    if (!digest->hex) digest->hex = digest->sha.finish_hex();
    co_return *digest->hex;
  }
  auto hash = pelto::async::run_blocking([file] { return filesystem::sha256_file(file->path); });
  co_return co_await std::move(hash);
}

}  // namespace pelto::node_runtime::transfer
