#include "node_runtime/policy/chunk_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "common/async/blocking.hpp"
#include "common/async/join.hpp"
#include "common/log/log.hpp"
#include "node_runtime/policy/file_work.hpp"

namespace pelto::node_runtime::policy {

namespace fs = std::filesystem;
using pelto::async::Task;

namespace {

// In the order of TransferState's members.
constexpr std::array<std::string_view, 6> kStateNames = {"opened",    "transferring", "committing",
                                                         "completed", "failed",       "aborted"};

// Chunks a write adds to the running digest after recording its own, so that no one reply
// waits for a long run of chunks that arrived ahead of a gap.
constexpr std::size_t kDigestChunksPerWrite = 64;
// Chunks that arrived ahead of the digest, kept in memory for it (per file).
constexpr std::size_t kDigestAheadChunks = 16;
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

std::shared_ptr<spdlog::logger> logger() { return pelto::log::get("transfer::store"); }

std::string error_text(int err) { return std::strerror(err); }
NodeError invalid(std::string text) { return NodeError::validation_failed(std::move(text)); }

bool accepts_chunks(TransferState s) {
  return s == TransferState::Opened || s == TransferState::Transferring;
}

int write_at(int fd, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t want = std::min<std::size_t>(data.size() - done, INT_MAX);
    const ssize_t n = ::pwrite(fd, data.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Moves `data` into the file at `offset` through `pipe` (vmsplice, then splice): the kernel
// copies from pages it holds, which on some systems is several times faster than a write from
// a user buffer. Where the file or the system refuses it, the pipe is dropped and positioned
// writes do the rest. 0, or the errno (-1 for a write that took nothing).
int splice_at(SplicePipe& pipe, int fd, std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  if (!pipe.tried) {
    pipe.tried = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      pipe.read.reset(fds[0]);
      pipe.write.reset(fds[1]);
      (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer round trips; the default works too
    }
  }
  while (pipe.read.valid() && done < data.size()) {
    iovec iov{const_cast<char*>(data.data() + done), data.size() - done};
    const ssize_t n = ::vmsplice(pipe.write.get(), &iov, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pipe = SplicePipe{true, {}, {}};
      break;
    }
    // The pipe is emptied before the next piece goes in, so the bytes it refers to stay as
    // they were until they are in the file.
    loff_t at = static_cast<loff_t>(offset + done);
    for (ssize_t left = n; left > 0;) {
      const ssize_t m = ::splice(pipe.read.get(), nullptr, fd, &at, static_cast<std::size_t>(left),
                                 SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        pipe = SplicePipe{true, {}, {}};  // what is left in it goes with it
        break;
      }
      left -= m;
    }
    done = static_cast<std::size_t>(static_cast<std::uint64_t>(at) - offset);
  }
  if (done == data.size()) return 0;
  return write_at(fd, offset + done, data.substr(done));
}

// Feeds `length` bytes from `offset` of `fd` into `sha` (and to `out` when it is set).
int read_into(int fd, std::uint64_t offset, std::uint64_t length, std::string& buffer,
              encoding::Sha256& sha, const std::function<int(std::string_view)>& out = {}) {
  buffer.resize(kCopyBuffer);
  for (std::uint64_t done = 0; done < length;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the file is sized at staging; a short one was cut by someone else
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    sha.update(piece);
    if (out) {
      if (const int err = out(piece); err != 0) return err;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// "stem (n).ext", or "stem (n)" for a name without an extension.
std::string numbered_name(const std::string& name, std::uint64_t n) {
  const fs::path p(name);
  if (!p.has_extension()) return fmt::format("{} ({})", p.stem().string(), n);
  return fmt::format("{} ({}){}", p.stem().string(), n, p.extension().string());
}

NodeError place_error(const fs::path& from, const fs::path& to, int err) {
  return NodeError::io(fmt::format("Failed to finalize output (from '{}' to '{}'): {}",
                                   from.string(), to.string(), error_text(err)));
}

}  // namespace

std::string_view transfer_state_name(TransferState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

bool transfer_under_way(TransferState state) {
  return state == TransferState::Opened || state == TransferState::Transferring ||
         state == TransferState::Committing;
}

std::uint64_t chunks_needed(std::uint64_t total_bytes, std::uint64_t chunk_size) {
  if (chunk_size == 0) return 0;
  return total_bytes / chunk_size + (total_bytes % chunk_size != 0 ? 1 : 0);
}

std::string partial_name(std::string_view id) { return ".pelto-" + std::string(id) + ".partial"; }

ChunkStore::Slot& ChunkStore::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::move(other.store_);
  }
  return *this;
}

void ChunkStore::Slot::release() {
  if (!store_) return;
  {
    std::lock_guard lock(store_->mutex_);
    --store_->staged_;
  }
  store_.reset();
}

std::optional<ChunkStore::Slot> ChunkStore::reserve() {
  std::lock_guard lock(mutex_);
  if (staged_ >= kMaxStagedFiles) return std::nullopt;
  ++staged_;
  return Slot(shared_from_this());
}

std::size_t ChunkStore::staged() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

bool ChunkStore::hold_ahead(std::uint64_t bytes) {
  auto held = ahead_bytes_.load();
  do {
    if (held + bytes > kDigestAheadBytes) return false;
  } while (!ahead_bytes_.compare_exchange_weak(held, held + bytes));
  return true;
}

void ChunkStore::release_ahead(std::uint64_t bytes) { ahead_bytes_ -= bytes; }

files::Result<std::shared_ptr<StagedFile>> ChunkStore::stage(Slot slot, std::string id,
                                                             ChunkLayout layout,
                                                             files::Dir folder) {
  const std::string name = partial_name(id);
  const fs::path shown = folder.path() / name;
  // A leftover of an earlier attempt (or anything planted there) is unlinked, never followed.
  if (env_->unlinkat(folder.fd(), name, 0) != 0 && errno != ENOENT) {
    return std::unexpected(files::FileError{errno, shown.string()});
  }
  auto opened = files::open_for_write(folder, name, O_RDWR | O_CREAT | O_EXCL, 0600, false, *env_);
  if (!opened) return std::unexpected(opened.error());
  files::UniqueFd fd = std::move(*opened);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(layout.total_bytes));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    env_->unlinkat(folder.fd(), name, 0);
    return std::unexpected(files::FileError{err, shown.string()});
  }
  return std::make_shared<StagedFile>(std::move(slot), shared_from_this(), std::move(id), layout,
                                      std::move(folder), std::move(fd));
}

StagedFile::StagedFile(ChunkStore::Slot slot, std::shared_ptr<ChunkStore> store, std::string id,
                       ChunkLayout layout, files::Dir folder, files::UniqueFd fd)
    : slot_(std::move(slot)),
      store_(std::move(store)),
      id_(std::move(id)),
      layout_(layout),
      folder_(std::move(folder)),
      name_(partial_name(id_)),
      fd_(std::move(fd)) {}

fs::path StagedFile::partial_path() const { return folder_.path() / name_; }

TransferState StagedFile::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::uint32_t> StagedFile::received() const {
  std::lock_guard lock(mutex_);
  return {received_.begin(), received_.end()};
}

std::size_t StagedFile::received_count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::size_t StagedFile::writes_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::pair<TransferState, std::vector<std::uint32_t>> StagedFile::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_, std::vector<std::uint32_t>(received_.begin(), received_.end())};
}

std::uint32_t StagedFile::digested_chunks() const {
  std::lock_guard lock(mutex_);
  return digest_next_;
}

// A write that counts as in flight from its checks until it is recorded or given up (an
// error, a cancelled wait for its turn).
struct StagedFile::WriteMark {
  StagedFile* file;
  std::uint32_t index;
  bool open = true;
  ~WriteMark() {
    if (open) file->finish_write(index);
  }
};

void StagedFile::finish_write(std::uint32_t index) {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = writing_.find(index); it != writing_.end()) writing_.erase(it);
    idle = --in_flight_ == 0;
  }
  if (idle) writes_done_.notify_one();
}

Task<NodeResult<ChunkRecorded>> StagedFile::write(std::uint64_t index, std::string data) {
  const auto self = shared_from_this();
  std::optional<NodeError> refused;
  decltype(digest_ahead_) stale_ahead;  // let go of after the lock
  std::uint64_t offset = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t len = data.size();
    offset = std::uint64_t{layout_.chunk_size} * index;
    const bool last = index + 1 == layout_.total_chunks;
    if (!accepts_chunks(state_)) {
      refused = NodeError::cancelled(fmt::format(
          "Transfer '{}' is in state {}; cannot accept chunks", id_, transfer_state_name(state_)));
    } else if (index >= layout_.total_chunks) {
      refused =
          invalid(fmt::format("chunk index {} >= total_chunks {}", index, layout_.total_chunks));
    } else if (!last && len != layout_.chunk_size) {
      refused = invalid(fmt::format("non-final chunk {} has size {} (expected {})", index, len,
                                    layout_.chunk_size));
    } else if (offset + len > layout_.total_bytes) {
      refused = invalid(fmt::format("chunk {} would write past EOF (offset={}, len={}, total={})",
                                    index, offset, len, layout_.total_bytes));
    } else if (last && offset + len < layout_.total_bytes) {
      // The last chunk fills the file to its end; a short one would leave zeros behind.
      refused = invalid(fmt::format("final chunk {} has size {} (expected {})", index, len,
                                    layout_.total_bytes - offset));
    } else {
      const auto i = static_cast<std::uint32_t>(index);
      // A second write of a chunk may change bytes the running digest already holds (or
      // holds in memory for it).
      if (received_.contains(i) || writing_.contains(i)) {
        digest_stale_ = true;
        stale_ahead.swap(digest_ahead_);
      }
      writing_.insert(i);
      ++in_flight_;
    }
  }
  stale_ahead.clear();
  if (refused) co_return std::unexpected(std::move(*refused));
  const auto i = static_cast<std::uint32_t>(index);
  WriteMark mark{this, i};
  {
    auto admit = limiter_.acquire();
    auto permit = co_await std::move(admit);
    auto store = store_;
    const int fd = fd_.get();
    // The bytes come back for the running digest, which may take them from memory.
    auto work = pelto::async::run_blocking([self, store, fd, i, offset,
                                            data = std::move(data)]() mutable
                                               -> std::pair<NodeResult<>, std::string> {
      try {
        if (store->before_chunk_write) store->before_chunk_write(i);
        int err = 0;
        {
          std::lock_guard turn(self->write_turn_);
          err = splice_at(self->pipe_, fd, offset, data);
        }
        if (err == 0) {
          // Starts the write-back now, so the commit's flush finds little left to do; a
          // refusal only leaves that work to the flush.
          (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(data.size()),
                                  SYNC_FILE_RANGE_WRITE);
          return {NodeResult<>(), std::move(data)};
        }
        return {NodeResult<>(std::unexpect, NodeError::io(err < 0 ? std::string("pwrite returned 0")
                                                                  : error_text(err))),
                std::string()};
      } catch (const std::exception& e) {
        return {NodeResult<>(
                    std::unexpect,
                    NodeError::internal(std::string("transfer.pwrite task panicked: ") + e.what())),
                std::string()};
      }
    });
    std::pair<NodeResult<>, std::string> done;
    try {
      done = co_await std::move(work);
    } catch (const pelto::async::BlockingQueueFull& e) {
      // Nothing was written; the mark gives the write up, and the chunk may be sent again.
      co_return std::unexpected(blocking_pool_busy(e));
    }
    if (!done.first) co_return std::unexpected(done.first.error());
    data = std::move(done.second);
  }
  ChunkRecorded out;
  bool idle = false;
  bool runner = false;
  {
    std::lock_guard lock(mutex_);
    mark.open = false;
    if (auto it = writing_.find(i); it != writing_.end()) writing_.erase(it);
    idle = --in_flight_ == 0;
    // A commit that began meanwhile waited for this write and digests its bytes; an abort
    // did not wait, and the bytes went to a file no one will place.
    if (accepts_chunks(state_) || state_ == TransferState::Committing) {
      out.added = received_.insert(i).second;
      if (state_ == TransferState::Opened) state_ = TransferState::Transferring;
      out.state = state_;
      out.received.assign(received_.begin(), received_.end());
      if (!digest_stale_ && !digest_running_ && accepts_chunks(state_) &&
          received_.contains(digest_next_)) {
        digest_running_ = runner = true;
      } else if (out.added && !digest_stale_ && i > digest_next_ &&
                 digest_ahead_.size() < kDigestAheadChunks && store_->hold_ahead(data.size())) {
        // Kept for the digest, which would otherwise read it back from the file.
        digest_ahead_.emplace(i, AheadChunk(std::move(data), store_.get()));
      }
    } else {
      refused = NodeError::cancelled(fmt::format("Transfer '{}' became {} during chunk {} write",
                                                 id_, transfer_state_name(state_), index));
    }
  }
  if (idle) writes_done_.notify_one();
  if (refused) co_return std::unexpected(std::move(*refused));
  if (runner) {
    struct Clear {
      StagedFile* file;
      ~Clear() {
        std::lock_guard lock(file->mutex_);
        file->digest_running_ = false;
      }
    } clear{this};
    // A pool with no room stops it here; the commit takes up what it left.
    auto advance = advance_digest(kDigestChunksPerWrite, Own{i, &data});
    (void)co_await std::move(advance);
  }
  co_return out;
}

Task<NodeResult<>> StagedFile::advance_digest(std::size_t limit, Own own) {
  const auto self = shared_from_this();
  auto guard = co_await digest_lock_.lock();
  // One call on the pool takes every chunk it can, in order: the digest is the one part of a
  // transfer that runs strictly in sequence, and a round trip per chunk would add up.
  auto work = pelto::async::run_blocking([self, limit, own] {
    std::string buffer;
    decltype(self->digest_ahead_)::node_type ahead;
    for (std::size_t n = 0; n < limit; ++n) {
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      std::uint32_t next = 0;
      {
        std::lock_guard lock(self->mutex_);
        next = self->digest_next_;
        if (self->digest_stale_ || !self->received_.contains(next) ||
            !transfer_under_way(self->state_)) {
          return;
        }
        ahead = self->digest_ahead_.extract(next);
        offset = std::uint64_t{self->layout_.chunk_size} * next;
        length =
            std::min<std::uint64_t>(self->layout_.chunk_size, self->layout_.total_bytes - offset);
      }
      bool whole = true;
      if (own.data && own.index == next) {
        self->sha_.update(*own.data);
      } else if (ahead && ahead.key() == next) {
        self->sha_.update(ahead.mapped().bytes);
      } else {
        whole = read_into(self->fd_.get(), offset, length, buffer, self->sha_) == 0;
      }
      ahead = {};  // its bytes are let go of outside the lock
      std::lock_guard lock(self->mutex_);
      if (!whole) {
        self->digest_stale_ = true;
        return;
      }
      ++self->digest_next_;
    }
  });
  try {
    co_await std::move(work);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(blocking_pool_busy(e));  // it stays where it was
  }
  co_return NodeResult<>();
}

std::expected<StagedFile::CommitHold, CommitRefused> StagedFile::begin_commit() {
  std::lock_guard lock(mutex_);
  if (!accepts_chunks(state_) || received_.size() != layout_.total_chunks) {
    return std::unexpected(CommitRefused{state_, received_.size(), layout_.total_chunks});
  }
  before_commit_ = state_;
  state_ = TransferState::Committing;
  return CommitHold(shared_from_this());
}

void StagedFile::end_commit(TransferState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  if (state == TransferState::Completed) slot_.release();
}

void StagedFile::CommitHold::complete() {
  if (auto file = std::move(file_)) file->end_commit(TransferState::Completed);
}

void StagedFile::CommitHold::fail() {
  if (auto file = std::move(file_)) file->end_commit(TransferState::Failed);
}

void StagedFile::CommitHold::reopen() {
  if (auto file = std::move(file_)) {
    std::lock_guard lock(file->mutex_);
    file->state_ = file->before_commit_;
  }
}

Task<NodeResult<std::string>> StagedFile::settle(const CommitHold&) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ == 0) break;
    }
    auto done = writes_done_.notified();
    co_await std::move(done);
  }
  auto store = store_;
  const int fd = fd_.get();
  auto sync = [](std::shared_ptr<ChunkStore> store, int fd) -> Task<NodeResult<std::string>> {
    auto work = run_blocking_or_busy([store, fd]() -> NodeResult<std::string> {
      if (const int err = files::sync_fd(fd, store->env()); err != 0) {
        return std::unexpected(NodeError::io(error_text(err)));
      }
      return std::string();
    });
    co_return co_await std::move(work);
  };
  auto digest = [](StagedFile* self) -> Task<NodeResult<std::string>> {
    auto rest = self->advance_digest(SIZE_MAX, {});
    if (auto r = co_await std::move(rest); !r) co_return std::unexpected(r.error());
    auto guard = co_await self->digest_lock_.lock();
    bool whole = false;
    {
      std::lock_guard lock(self->mutex_);
      whole = !self->digest_stale_ && self->digest_next_ == self->layout_.total_chunks;
    }
    if (whole) {
      if (!self->digest_hex_) self->digest_hex_ = self->sha_.finish_hex();
      co_return *self->digest_hex_;
    }
    auto read = run_blocking_or_busy([self]() -> NodeResult<std::string> {
      encoding::Sha256 sha;
      std::string buffer;
      if (const int err = read_into(self->fd_.get(), 0, self->layout_.total_bytes, buffer, sha);
          err != 0) {
        return std::unexpected(NodeError::io(error_text(err)));
      }
      return sha.finish_hex();
    });
    co_return co_await std::move(read);
  };
  std::vector<Task<NodeResult<std::string>>> work;
  work.push_back(sync(store, fd));
  work.push_back(digest(this));
  auto joined = pelto::async::join_all(std::move(work));
  auto results = co_await std::move(joined);
  for (auto& r : results) {
    if (!r) co_return std::unexpected(r.error());
  }
  co_return std::move(*results[1]);
}

namespace {

struct PlaceJob {
  std::shared_ptr<ChunkStore> store;
  int fd;
  files::Dir from;
  std::string from_name;
  std::uint64_t total_bytes;
  Placement to;
  std::string digest;
};

// Copies the staged bytes into a new file `name` of `to`, checked against the digest; the
// copy is removed again when anything fails. 0, or the errno (EEXIST: the name is taken).
int copy_verified(const PlaceJob& job, const std::string& name, mode_t mode, std::string& why) {
  auto& env = job.store->env();
  auto opened =
      files::open_for_write(job.to.folder, name, O_WRONLY | O_CREAT | O_EXCL, mode, false, env);
  if (!opened) return opened.error().code != 0 ? opened.error().code : EINVAL;
  files::UniqueFd out = std::move(*opened);
  encoding::Sha256 sha;
  std::string buffer;
  int err = read_into(job.fd, 0, job.total_bytes, buffer, sha, [&](std::string_view piece) {
    return files::write_fully(out.get(), piece, env);
  });
  if (err == 0) err = files::sync_fd(out.get(), env);
  if (err == 0 && sha.finish_hex() != job.digest) {
    err = EIO;
    why = "the copy does not match the staged file's digest";
  }
  if (err != 0) {
    out.reset();
    env.unlinkat(job.to.folder.fd(), name, 0);
  }
  return err;
}

std::expected<fs::path, PlaceFailure> place_blocking(const PlaceJob& job) {
  auto& env = job.store->env();
  const fs::path from_shown = job.from.path() / job.from_name;
  const mode_t mode = job.to.mode ? *job.to.mode : 0666 & ~files::process_umask();
  if (env.fchmod(job.fd, mode) != 0) {
    return std::unexpected(PlaceFailure{false, NodeError::io(error_text(errno))});
  }
  for (std::uint64_t n = 0;; ++n) {
    const std::string name = n == 0 ? job.to.name : numbered_name(job.to.name, n);
    // A name already taken is passed over without trying it; the link would refuse it anyway.
    if (job.to.next_free_name && job.to.folder.stat_entry(name)) continue;
    const fs::path chosen = job.to.folder.path() / name;
    if (job.to.check_name) {
      if (auto ok = job.to.check_name(chosen); !ok) {
        return std::unexpected(PlaceFailure{false, ok.error()});
      }
    }
    if (job.store->before_placing) job.store->before_placing(chosen);
    auto taken = [&]() -> std::optional<std::expected<fs::path, PlaceFailure>> {
      if (job.to.next_free_name) return std::nullopt;
      return std::unexpected(PlaceFailure{true, NodeError::io(error_text(EEXIST))});
    };
    int err = 0;
    if (env.linkat(job.from.fd(), job.from_name, job.to.folder.fd(), name) == 0) {
      if (env.unlinkat(job.from.fd(), job.from_name, 0) != 0) {
        logger()->warn("placed {}, but its partial file {} stays: {}", chosen.string(),
                       from_shown.string(), error_text(errno));
      }
    } else {
      err = errno;
      if (err == EEXIST) {
        if (auto t = taken()) return *t;
        continue;
      }
      // A file system without hard links: a rename that never replaces anything.
      if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
        err = ::renameat2(job.from.fd(), job.from_name.c_str(), job.to.folder.fd(), name.c_str(),
                          RENAME_NOREPLACE) == 0
                  ? 0
                  : errno;
        if (err == EEXIST) {
          if (auto t = taken()) return *t;
          continue;
        }
        if (err == EINVAL || err == ENOSYS) err = EXDEV;  // no such rename here: copy
      }
      if (err == EXDEV) {
        std::string why;
        err = copy_verified(job, name, mode, why);
        if (err == EEXIST) {
          if (auto t = taken()) return *t;
          continue;
        }
        if (err != 0) {
          return std::unexpected(PlaceFailure{
              false, why.empty()
                         ? place_error(from_shown, chosen, err)
                         : NodeError::io(fmt::format("Failed to finalize output (from '{}' "
                                                     "to '{}'): {}",
                                                     from_shown.string(), chosen.string(), why))});
        }
        if (env.unlinkat(job.from.fd(), job.from_name, 0) != 0) {
          logger()->warn("copied {}, but its partial file {} stays: {}", chosen.string(),
                         from_shown.string(), error_text(errno));
        }
      }
      if (err != 0)
        return std::unexpected(PlaceFailure{false, place_error(from_shown, chosen, err)});
    }
    if (auto synced = job.to.folder.sync(env); !synced) {
      logger()->warn("placed {}, but its folder was not flushed: {}", chosen.string(),
                     synced.error().reason());
    }
    return chosen;
  }
}

}  // namespace

Task<std::expected<fs::path, PlaceFailure>> StagedFile::place(const CommitHold&,
                                                              Placement placement,
                                                              std::string digest) {
  PlaceJob job{
      store_,           fd_.get(), folder_, name_, layout_.total_bytes, std::move(placement),
      std::move(digest)};
  auto work =
      pelto::async::run_blocking([job = std::move(job)]() -> std::expected<fs::path, PlaceFailure> {
        try {
          auto placed = place_blocking(job);
          // Back to private while it waits for another commit.
          if (!placed) (void)job.store->env().fchmod(job.fd, 0600);
          return placed;
        } catch (const std::exception& e) {
          return std::unexpected(PlaceFailure{
              false,
              NodeError::internal(std::string("transfer.finalize task panicked: ") + e.what())});
        }
      });
  try {
    co_return co_await std::move(work);
  } catch (const pelto::async::BlockingQueueFull& e) {
    co_return std::unexpected(PlaceFailure{false, blocking_pool_busy(e)});
  }
}

std::expected<void, TransferState> StagedFile::abort() {
  decltype(digest_ahead_) ahead;  // let go of after the lock
  std::lock_guard lock(mutex_);
  if (state_ == TransferState::Committing || state_ == TransferState::Completed) {
    return std::unexpected(state_);
  }
  state_ = TransferState::Aborted;
  ahead.swap(digest_ahead_);
  slot_.release();
  return {};
}

NodeResult<> StagedFile::unlink_partial() const {
  if (store_->env().unlinkat(folder_.fd(), name_, 0) != 0 && errno != ENOENT) {
    return std::unexpected(NodeError::io(error_text(errno)));
  }
  return {};
}

Task<NodeResult<>> StagedFile::remove_partial() {
  auto work = run_blocking_or_busy([self = shared_from_this()] { return self->unlink_partial(); });
  co_return co_await std::move(work);
}

}  // namespace pelto::node_runtime::policy
