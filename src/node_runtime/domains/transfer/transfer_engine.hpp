#pragma once
// The inbound transfer store: the meta.json record of each staged transfer, the registry of
// active transfers with their owners, the chunk writer with its progress events, and where a
// transfer's file is staged and placed. The bytes themselves live in the chunk store.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/files/files.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"
#include "node_runtime/node_runtime.hpp"
#include "node_runtime/policy/chunk_store.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::transfer {

// The transfers' bytes are staged in the store of files that arrive in chunks, whose
// vocabulary the domain speaks as its own.
using policy::ChunkLayout;
using policy::ChunkRecorded;
using policy::chunks_needed;
using policy::ChunkStore;
using policy::kMaxChunkBytes;
using policy::kMaxStagedBytes;
using policy::kMaxStagedFiles;
using policy::kMaxTotalChunks;
using policy::partial_name;
using policy::Placement;
using policy::StagedFile;
using policy::transfer_state_name;
using policy::transfer_under_way;
using policy::TransferState;

// The record stored as meta.json in a transfer's staging directory.
struct TransferMeta {
  std::string transfer_id;
  std::string source_node_id;
  std::string file_name;
  std::optional<std::string> target_path;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
  std::optional<std::string> sha256;
  TransferState state = TransferState::Opened;
  std::vector<std::uint32_t> received_chunks;
  std::string created_at;
  std::optional<std::string> completed_at;
};

// The record of a meta.json text, or the reader's message.
std::expected<TransferMeta, std::string> transfer_meta_from_json(std::string_view text);
// Compact, keys in the record's order.
std::string transfer_meta_to_json(const TransferMeta& meta);
// RFC 3339 in UTC with "+00:00", fractional digits (3, 6 or 9) only when non-zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The partial data file: <transfers>/<id>/.pelto-<id>.partial, or, with a target path,
// .pelto-<id>.partial beside the target.
std::filesystem::path transfer_partial_path(const std::filesystem::path& transfers_dir,
                                            const TransferMeta& meta);

// The write check of a target path, which must name a file: neither an existing folder nor
// one of the roots ("targetPath must name a file"). The canonical target.
NodeResult<std::filesystem::path> check_transfer_target(std::string_view text,
                                                        const policy::PathList& roots);
// The target checked again (it must still be the same canonical path under the roots) and
// its folder opened beneath the root that admits it, made first when `create`. Blocking.
NodeResult<files::Dir> open_target_folder(const std::filesystem::path& target,
                                          const policy::PathList& roots, bool create);

// One inbound transfer that can still take chunks or be committed. Its state and chunks are
// those of its staged file; the rest of its record is fixed at prepare.
struct ActiveTransfer {
  TransferMeta meta;  // state and received_chunks unused: `staged` has them
  std::shared_ptr<StagedFile> staged;
  std::optional<std::filesystem::path> target;  // canonical

  std::mutex mutex;  // the fields below; never held across a call that can block
  std::optional<std::string> completed_at;
  std::chrono::steady_clock::time_point last_persist_at{};
  std::uint32_t chunks_since_persist = 0;
  std::chrono::steady_clock::time_point last_progress_at{};
  double last_progress = 0.0;
  std::uint64_t snapshots = 0;  // taken so far, so an older one never overwrites a newer

  pelto::async::AsyncMutex persist_lock;  // held across a meta.json write
  std::uint64_t persisted = 0;            // the newest snapshot on disk
};

// The record as it stands, and its number among the snapshots taken.
std::pair<TransferMeta, std::uint64_t> snapshot_transfer_meta(ActiveTransfer& transfer);

struct TransferProgress {
  std::string transfer_id;
  double progress = 0.0;
  std::uint32_t received_chunks = 0;
  std::uint32_t total_chunks = 0;
  TransferState state = TransferState::Opened;
};
// {"transfer_id", "state", "received_chunks", "total_chunks", "progress"} in this order.
nlohmann::ordered_json transfer_progress_json(const TransferProgress& progress);

// Transfers that ended (committed or aborted) whose owners are still known, so that their
// status, a repeated abort and the refusal to prepare the id again go on working. Past it the
// oldest is forgotten, as a restart forgets them all.
inline constexpr std::size_t kRememberedEndedTransfers = 1024;

// Kept across re-configurations; while a transfer is under way no connection closes.
class TransferEngine final : public RetainedState {
 public:
  using ProgressSink = std::function<void(const TransferProgress& progress)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TransferEngine(std::filesystem::path staging_root, ProgressSink progress = {},
                 Clock clock = std::chrono::steady_clock::now,
                 pelto::files::Env* env = &pelto::files::Env::real());

  const std::filesystem::path& staging_root() const { return staging_root_; }
  void publish(const TransferProgress& progress) const {
    if (progress_) progress_(progress);
  }
  std::chrono::steady_clock::time_point now() const { return clock_(); }
  pelto::async::AsyncMutex& prepare_lock() { return prepare_lock_; }
  ChunkStore& chunks() const { return *chunks_; }

  // Registers an active transfer prepared by `owner_avatar`.
  void insert(const std::string& transfer_id, std::shared_ptr<ActiveTransfer> transfer,
              std::string owner_avatar);
  std::shared_ptr<ActiveTransfer> find(std::string_view transfer_id) const;
  // Out of the registry; its owner stays among the last kRememberedEndedTransfers that ended,
  // so the id is not taken again meanwhile.
  void remove(std::string_view transfer_id);
  std::vector<std::shared_ptr<ActiveTransfer>> transfers() const;
  std::optional<std::string> owner(std::string_view transfer_id) const;

  // A transfer under way, or one with a chunk write in flight.
  bool keeps_connections_open() const override;

 private:
  std::filesystem::path staging_root_;
  ProgressSink progress_;
  Clock clock_;
  std::shared_ptr<ChunkStore> chunks_;
  pelto::async::AsyncMutex prepare_lock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ActiveTransfer>, std::less<>> registry_;
  std::map<std::string, std::string, std::less<>> owners_;  // registered or remembered
  std::deque<std::string> ended_;                           // remembered, oldest first
};

// Writes meta.json by replacement (0600, never through a link). Blocking.
NodeResult<> transfer_meta_serialize(const std::filesystem::path& staging_root,
                                     const TransferMeta& meta);
// Writes the transfer's record as it stands now on the blocking pool, unless a newer one was
// written meanwhile.
pelto::async::Task<NodeResult<>> persist_transfer_meta(const TransferEngine& engine,
                                                       std::shared_ptr<ActiveTransfer> transfer);

// The transfer's directory (0700) with its meta.json, and its partial file staged in the chunk
// store: in that directory, or beside the target in its folder opened beneath its root (made
// when missing) once the partial's own name passes the write check. Blocking.
NodeResult<std::shared_ptr<StagedFile>> open_transfer(
    const TransferEngine& engine, const TransferMeta& meta,
    const std::optional<std::filesystem::path>& target, const policy::PathList& roots,
    ChunkStore::Slot slot);

// Removes the transfer's staging directory. Blocking.
NodeResult<> cleanup_transfer_files(const std::filesystem::path& staging_root,
                                    const std::string& transfer_id);

struct TransferChunk {
  std::string transfer_id;
  std::uint64_t chunk_index = 0;
  std::string data;
  std::optional<std::string> chunk_sha256;
};

// Refused unless `data` has the SHA-256 `expected` (lower-case hex). Blocking: megabytes.
NodeResult<> check_chunk_sha256(std::uint64_t chunk_index, std::string_view data,
                                const std::string& expected);

// Checks the chunk's digest, then lets the staged file check, write and record it; keeps
// meta.json current and publishes progress under their throttles. Every received index,
// ascending.
pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, TransferChunk chunk);
inline pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, std::string transfer_id, std::uint64_t chunk_index,
    std::string data, std::optional<std::string> chunk_sha256) {
  return transfer_write_chunk(
      std::move(engine),
      TransferChunk{std::move(transfer_id), chunk_index, std::move(data), std::move(chunk_sha256)});
}

}  // namespace pelto::node_runtime::transfer
