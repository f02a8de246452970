#pragma once
// The inbound transfer store: the meta.json record of each staged transfer, the registry of
// active transfers with their owners, the pre-allocated partial file, the chunk writer with
// its progress events, and the placing of a finished file under a free name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "common/async/semaphore.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/files.hpp"
#include "node_runtime/domain_factory.hpp"
#include "node_runtime/node_error.hpp"
#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime::transfer {

enum class TransferState : std::uint8_t {
  Opened,
  Transferring,
  Committing,
  Completed,
  Failed,
  Aborted
};

std::string_view transfer_state_name(TransferState state);
// Opened, transferring and committing: the transfer is under way.
bool transfer_under_way(TransferState state);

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

// The partial data file: <transfers>/<id>/<file name>.partial, or, with a target path,
// .pelto-<id>.partial beside the target (inside the transfer's directory when the
// target has no parent).
std::filesystem::path transfer_partial_path(const std::filesystem::path& transfers_dir,
                                            const TransferMeta& meta);
// The target path, or <transfers>/<id>/<file name>.
std::filesystem::path transfer_output_path(const std::filesystem::path& transfers_dir,
                                           const TransferMeta& meta);

// The partial file, open from prepare on; chunks and the sync use this descriptor.
struct PartialFile {
  std::filesystem::path path;
  pelto::files::UniqueFd fd;
  std::uint64_t total_bytes = 0;
  pelto::async::AsyncMutex sync_lock;
};

inline constexpr std::size_t kWritesInFlight = 16;

// The whole file's SHA-256, taken in chunk order while the chunks arrive (read back from the
// partial file), so the commit need not read the file again. Only whoever holds `lock`
// touches `sha` and `buffer`.
struct RunningDigest {
  pelto::async::AsyncMutex lock;
  pelto::encoding::Sha256 sha;
  std::string buffer;
  std::optional<std::string> hex;  // once every chunk is in
};

// One inbound transfer that can still take chunks or be committed, behind its own lock.
struct ActiveTransfer {
  TransferMeta meta;  // received_chunks unused here: `received` is the live set
  std::set<std::uint32_t> received;
  std::shared_ptr<PartialFile> file;
  std::shared_ptr<pelto::async::AsyncSemaphore> write_limiter =
      std::make_shared<pelto::async::AsyncSemaphore>(kWritesInFlight);
  std::chrono::steady_clock::time_point last_persist_at{};
  std::uint32_t chunks_since_persist = 0;
  std::chrono::steady_clock::time_point last_progress_at{};
  double last_progress = 0.0;
  // The running digest covers chunks [0, digest_next). A chunk written a second time (or
  // twice at once) makes it stale, and the commit hashes the file instead.
  std::shared_ptr<RunningDigest> digest = std::make_shared<RunningDigest>();
  std::uint32_t digest_next = 0;
  bool digest_running = false;  // a task is advancing it
  bool digest_stale = false;
  std::multiset<std::uint32_t> writing;  // indices whose write is under way
};
using TransferSession = pelto::async::AsyncCell<ActiveTransfer>;

TransferMeta snapshot_transfer_meta(const ActiveTransfer& transfer);

struct TransferProgress {
  std::string transfer_id;
  double progress = 0.0;
  std::uint32_t received_chunks = 0;
  std::uint32_t total_chunks = 0;
  TransferState state = TransferState::Opened;
};
// {"transfer_id", "state", "received_chunks", "total_chunks", "progress"} in this order.
nlohmann::ordered_json transfer_progress_json(const TransferProgress& progress);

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
  pelto::files::Env& env() const { return *env_; }
  pelto::async::AsyncMutex& prepare_lock() { return prepare_lock_; }

  // Registers an active transfer prepared by `owner_avatar`.
  void insert(const std::string& transfer_id, std::shared_ptr<TransferSession> session,
              std::string owner_avatar);
  std::shared_ptr<TransferSession> find(std::string_view transfer_id) const;
  // Out of the registry; its owner stays, so the id is never reused.
  void remove(std::string_view transfer_id);
  // Every active transfer, for a look at their states.
  std::vector<std::shared_ptr<TransferSession>> sessions() const;
  std::optional<std::string> owner(std::string_view transfer_id) const;

  // A transfer whose session lock is held right now counts as under way.
  bool keeps_connections_open() const override;

  // Runs on the blocking pool just before a chunk's bytes are written; set before the
  // first chunk. Tests hold a write in the middle with it.
  std::function<void()> before_chunk_write;
  // Runs just before the finished file is placed (tests plant files there).
  std::function<void(const std::filesystem::path& chosen)> before_placing;

 private:
  std::filesystem::path staging_root_;
  ProgressSink progress_;
  Clock clock_;
  pelto::files::Env* env_;
  pelto::async::AsyncMutex prepare_lock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TransferSession>, std::less<>> registry_;
  std::map<std::string, std::string, std::less<>> owners_;
};

// Writes meta.json by replacement (0600, never through a link).
NodeResult<> transfer_meta_serialize(const std::filesystem::path& staging_root,
                                     const TransferMeta& meta);

// The transfer's directory, meta.json and a partial file sized to total_bytes, created
// exclusively (a leftover at the partial's name is removed first). Blocking.
NodeResult<std::shared_ptr<PartialFile>> open_transfer(const std::filesystem::path& staging_root,
                                                       const TransferMeta& meta);

// The first of path, "stem (1).ext", "stem (2).ext", … that does not exist.
std::filesystem::path resolve_unique_output_path(const std::filesystem::path& path);

// Moves the partial file to a free name at or beside `output`, never replacing a file; a
// name taken meanwhile moves on to the next. Blocking.
NodeResult<std::filesystem::path> finalize_output(const TransferEngine& engine,
                                                  const PartialFile& partial,
                                                  const std::filesystem::path& output);

// Removes a partial file outside the transfer's directory, then the directory. Blocking.
NodeResult<> cleanup_transfer_files(const std::filesystem::path& staging_root,
                                    const std::string& transfer_id,
                                    const std::optional<std::filesystem::path>& partial);

struct TransferChunk {
  std::string transfer_id;
  std::uint64_t chunk_index = 0;
  std::string data;
  std::optional<std::string> chunk_sha256;
};

// Checks one chunk (digest before the lookup, then state, index and size), writes it at
// index × chunk size in the partial file on the blocking pool with at most 16 writes of a
// transfer in flight, records it, keeps meta.json current and publishes progress under
// their throttles; answers every received index, ascending.
pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, TransferChunk chunk);
inline pelto::async::Task<NodeResult<std::vector<std::uint32_t>>> transfer_write_chunk(
    std::shared_ptr<TransferEngine> engine, std::string transfer_id, std::uint64_t chunk_index,
    std::string data, std::optional<std::string> chunk_sha256) {
  return transfer_write_chunk(
      std::move(engine),
      TransferChunk{std::move(transfer_id), chunk_index, std::move(data), std::move(chunk_sha256)});
}

// Adds the received chunks that follow the running digest's end, in order, until a gap or
// the end. `runner`: the task started for it, which clears `digest_running` as it stops.
pelto::async::Task<void> advance_transfer_digest(std::shared_ptr<TransferSession> session,
                                                 std::shared_ptr<RunningDigest> digest,
                                                 std::shared_ptr<PartialFile> file, bool runner);
// The partial file's SHA-256 for the commit: the running digest when it covers every chunk,
// otherwise read from the file.
pelto::async::Task<NodeResult<std::string>> transfer_file_digest(
    std::shared_ptr<TransferSession> session, std::shared_ptr<RunningDigest> digest,
    std::shared_ptr<PartialFile> file);

}  // namespace pelto::node_runtime::transfer
