#pragma once
// The one store of files that arrive in numbered chunks, shared by inbound transfers and
// workspace uploads. A staged file is a private partial file sized up front; chunks are
// written at their place on the blocking pool with a bounded number in flight, and a running
// digest follows them. A commit first stops new writes and waits for those in flight, so the
// digest it verifies is that of exactly the bytes it places; placing is a link that never
// replaces a file, then a rename that never does either, then a copy checked against the
// digest where the file must cross to another file system.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/notify.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/task.hpp"
#include "common/encoding/encoding.hpp"
#include "common/files/dir.hpp"
#include "common/files/files.hpp"
#include "node_runtime/node_error.hpp"

namespace pelto::node_runtime::policy {

// The bounds of every staged file, whatever brought it.
inline constexpr std::size_t kMaxStagedFiles = 32;               // staged at once per store
inline constexpr std::uint64_t kMaxStagedBytes = 2147483648ull;  // 2 GiB per file
inline constexpr std::uint64_t kMaxChunkBytes = 4194304;         // 4 MiB per chunk
inline constexpr std::uint64_t kMaxTotalChunks = 4294967295ull;  // chunk indices are 32-bit
// Chunks kept in memory for running digests, across every staged file.
inline constexpr std::uint64_t kDigestAheadBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kWritesInFlight = 8;  // per file, on the pool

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

struct ChunkLayout {
  std::uint64_t total_bytes = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
};

// Chunks of `chunk_size` that hold `total_bytes`, the last one possibly shorter.
std::uint64_t chunks_needed(std::uint64_t total_bytes, std::uint64_t chunk_size);

// The one name a partial file has in any folder: ".pelto-<id>.partial".
std::string partial_name(std::string_view id);

class StagedFile;

// The pipe a staged file's chunks go through on their way into it (see splice_at).
struct SplicePipe {
  bool tried = false;
  files::UniqueFd read;
  files::UniqueFd write;
};

// The store's bounds and test hooks; staged files hold it.
class ChunkStore : public std::enable_shared_from_this<ChunkStore> {
 public:
  // A place among the files staged at once, given back when its file is done with.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : store_(std::move(other.store_)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();
    explicit operator bool() const { return store_ != nullptr; }

   private:
    friend class ChunkStore;
    explicit Slot(std::shared_ptr<ChunkStore> store) : store_(std::move(store)) {}
    std::shared_ptr<ChunkStore> store_;
  };

  explicit ChunkStore(files::Env* env = &files::Env::real()) : env_(env) {}

  // A slot, or nothing when kMaxStagedFiles files are staged already.
  std::optional<Slot> reserve();
  std::size_t staged() const;

  // Room for `bytes` more of the chunks that files keep in memory for their running digests,
  // at most kDigestAheadBytes across the store; given back with release_ahead.
  bool hold_ahead(std::uint64_t bytes);
  void release_ahead(std::uint64_t bytes);
  std::uint64_t held_ahead() const { return ahead_bytes_; }

  // Creates the partial file partial_name(id) in `folder`: 0600, never through a link, sized
  // to the layout (a leftover at that name is removed first). Blocking.
  files::Result<std::shared_ptr<StagedFile>> stage(Slot slot, std::string id, ChunkLayout layout,
                                                   files::Dir folder);

  files::Env& env() const { return *env_; }

  // Runs on the blocking pool just before a chunk's bytes are written; set before the first
  // chunk. Tests hold a write in the middle with it.
  std::function<void(std::uint32_t index)> before_chunk_write;
  // Runs just before a file is placed under `chosen` (tests plant files there).
  std::function<void(const std::filesystem::path& chosen)> before_placing;

 private:
  files::Env* env_;
  mutable std::mutex mutex_;
  std::size_t staged_ = 0;
  std::atomic<std::uint64_t> ahead_bytes_{0};
};

// A chunk that was written and recorded.
struct ChunkRecorded {
  std::vector<std::uint32_t> received;  // every received index, ascending
  bool added = false;                   // not received before
  TransferState state = TransferState::Opened;
};

// Why a commit cannot begin: the file's state, or its missing chunks.
struct CommitRefused {
  TransferState state = TransferState::Opened;
  std::size_t received = 0;
  std::uint32_t total = 0;
};

// Where a committed file goes.
struct Placement {
  files::Dir folder;  // opened beneath its root just before placing
  std::string name;
  // A taken name moves on to "stem (1).ext", "stem (2).ext", …; otherwise it is a failure.
  bool next_free_name = false;
  // The placed file's mode; none gives it the mode any new file gets (0666 less the umask).
  std::optional<mode_t> mode;
  // Checks each name chosen before anything is placed under it.
  std::function<NodeResult<>(const std::filesystem::path& chosen)> check_name;
};

struct PlaceFailure {
  bool name_taken = false;  // the exact name exists (next_free_name false)
  NodeError error;
};

// One file staged in the store. Its state moves from opened to transferring with the first
// recorded chunk, to committing while a commit holds it, and to completed, failed or aborted.
class StagedFile : public std::enable_shared_from_this<StagedFile> {
 public:
  // Keeps the file committing from begin_commit on; dropped without complete() or fail()
  // (an error, a cancelled wait), it puts the file back as it was, writable again.
  class CommitHold {
   public:
    CommitHold(CommitHold&& other) noexcept : file_(std::move(other.file_)) {}
    CommitHold& operator=(CommitHold&&) = delete;
    ~CommitHold() { reopen(); }
    void complete();
    void fail();
    void reopen();

   private:
    friend class StagedFile;
    explicit CommitHold(std::shared_ptr<StagedFile> file) : file_(std::move(file)) {}
    std::shared_ptr<StagedFile> file_;
  };

  StagedFile(ChunkStore::Slot slot, std::shared_ptr<ChunkStore> store, std::string id,
             ChunkLayout layout, files::Dir folder, files::UniqueFd fd);

  const std::string& id() const { return id_; }
  const ChunkLayout& layout() const { return layout_; }
  // The partial file, for messages and logs.
  std::filesystem::path partial_path() const;
  const files::Dir& folder() const { return folder_; }

  TransferState state() const;
  std::vector<std::uint32_t> received() const;
  std::size_t received_count() const;
  std::size_t writes_in_flight() const;
  // The state and the received indices, read together.
  std::pair<TransferState, std::vector<std::uint32_t>> snapshot() const;
  // Covered by the running digest (tests).
  std::uint32_t digested_chunks() const;

  // Checks the chunk against the state and the layout, writes it at index × chunk size on the
  // blocking pool (at most kWritesInFlight of this file at once) and records it.
  pelto::async::Task<NodeResult<ChunkRecorded>> write(std::uint64_t index, std::string data);

  // Stops new writes: from now on they are refused. Refused itself unless every chunk is in
  // and the file is opened or transferring.
  std::expected<CommitHold, CommitRefused> begin_commit();
  // Waits until no write is in flight, flushes the file and gives the SHA-256 of its bytes
  // (the running digest, or a read of the whole file when chunks were sent again).
  pelto::async::Task<NodeResult<std::string>> settle(const CommitHold& hold);
  // Places the settled file (see Placement); `digest` checks a copy. The chosen path.
  pelto::async::Task<std::expected<std::filesystem::path, PlaceFailure>> place(
      const CommitHold& hold, Placement placement, std::string digest);

  // Aborts it: writes are refused from now on, and a write under way is not recorded.
  // Refused (the state given back) while a commit holds it or once it completed.
  std::expected<void, TransferState> abort();
  // Removes the partial file (already gone once the file was placed), on the blocking pool.
  pelto::async::Task<NodeResult<>> remove_partial();
  // The same, here. Blocking.
  NodeResult<> unlink_partial() const;

 private:
  friend class CommitHold;
  struct WriteMark;

  // A chunk whose bytes are still in memory, written just now.
  struct Own {
    std::uint32_t index = 0;
    const std::string* data = nullptr;
  };

  void finish_write(std::uint32_t index);
  // Adds the received chunks after the digest's end, in order, at most `limit` of them; the
  // chunk `own` from memory, the others read back from the file. Refused when the blocking
  // pool had no room to go on.
  pelto::async::Task<NodeResult<>> advance_digest(std::size_t limit, Own own);
  void end_commit(TransferState state);

  ChunkStore::Slot slot_;
  std::shared_ptr<ChunkStore> store_;
  const std::string id_;
  const ChunkLayout layout_;
  const files::Dir folder_;
  const std::string name_;
  const files::UniqueFd fd_;

  mutable std::mutex mutex_;  // the fields below; never held across a call that can block
  TransferState state_ = TransferState::Opened;
  TransferState before_commit_ = TransferState::Opened;
  std::set<std::uint32_t> received_;
  std::multiset<std::uint32_t> writing_;
  std::size_t in_flight_ = 0;
  // The running digest covers chunks [0, digest_next_). A chunk written a second time (or
  // twice at once) makes it stale, and the commit reads the whole file instead.
  std::uint32_t digest_next_ = 0;
  bool digest_running_ = false;
  bool digest_stale_ = false;
  // A chunk written ahead of digest_next_, kept for the digest; its bytes count against the
  // store's kDigestAheadBytes while it is held.
  struct AheadChunk {
    AheadChunk(std::string b, ChunkStore* s) : bytes(std::move(b)), store(s) {}
    AheadChunk(AheadChunk&& o) noexcept : bytes(std::move(o.bytes)), store(o.store) {
      o.store = nullptr;
    }
    AheadChunk& operator=(AheadChunk&&) = delete;
    ~AheadChunk() {
      if (store) store->release_ahead(bytes.size());
    }
    std::string bytes;
    ChunkStore* store;  // the store outlives the files that hold it
  };
  std::map<std::uint32_t, AheadChunk> digest_ahead_;  // at most a few per file

  pelto::async::Notify writes_done_;
  pelto::async::AsyncSemaphore limiter_{kWritesInFlight};
  // One positioned write into the file at a time: the kernel takes the file's lock for each
  // one anyway, and writers contending for it spin on it. Taken on the pool, so the next
  // write starts as soon as one ends, without a round trip through the runtime.
  std::mutex write_turn_;
  SplicePipe pipe_;                       // used only by the write that holds write_turn_
  pelto::async::AsyncMutex digest_lock_;  // sha_ and digest_hex_
  encoding::Sha256 sha_;
  std::optional<std::string> digest_hex_;
};

}  // namespace pelto::node_runtime::policy
