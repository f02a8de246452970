#pragma once
// A worksheet part's rows read in pieces on helpers of the engine's pool. The sheet data is cut
// at row start tags; helpers read the pieces apart, and the pieces are taken back in the part's
// order by the reader of the whole part (the shell), which reads a piece itself, in order,
// when the piece needs what came before it or when no helper has begun it. Whatever goes
// wrong, the part is read again whole: cut wrongly, a piece fails to parse rather than give a
// different answer.
//
// A shell gives:
//   PieceResult                          what a helper's reading of one piece leaves
//   read_piece_apart(text) const         reads a piece on a helper, sharing nothing with the shell
//   needs_in_order(result) const         whether the shell must read that piece itself
//   take_piece(result)                   takes a piece read apart, as if read here
//   read_piece_in_order(text)            reads a piece itself, with all the state before it

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/threads/work_pool.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

// A part at least this large has its rows read on helpers, in pieces of about kPieceBytes.
inline constexpr std::uint64_t kPiecesFrom = 4ull << 20;
inline constexpr std::size_t kPieceBytes = 512 * 1024;

// Where a row's start tag begins at or after `from`; npos when none is buffered whole.
std::size_t row_start(std::string_view text, std::size_t from);

// Whether the bytes before the first row are the part's start up to the sheet data's own
// start tag and nothing else: then that row is the first of the sheet data, and everything
// up to the sheet data's end can be cut at row starts.
bool opens_sheet_data(std::string_view prefix);

// The part's first bytes, read until its first row start.
struct PartHead {
  std::string bytes;
  std::size_t first_row = std::string::npos;
  std::optional<std::string> error;  // the source's, met after `bytes`
  bool ended = false;
};
PartHead read_head(const XmlReader::Source& source);

// Whether a head lets the rows be cut: a first row, and only the sheet data's start before it.
bool rows_can_be_cut(const PartHead& head);

// A source that gives `bytes` first, then the head's error if it met one, then what `rest`
// gives.
XmlReader::Source after_bytes(std::shared_ptr<std::string> bytes, std::optional<std::string> error,
                              XmlReader::Source rest);

// Reads the rows from `body` on (the part's bytes from its first row start, then what `source`
// gives) to the sheet data's end, and leaves the bytes from that end on in `suffix`.
using RowsReader = std::function<EngineResult<void>(
    std::string body, const XmlReader::Source& source, std::string& suffix)>;

// A source over a part whose head lets its rows be cut: it gives the bytes up to the first row;
// asked for more, it has `read_rows` read the rows and gives the bytes from the sheet data's
// end on, then the rest of `source`. A failure of `read_rows` is the source's fault.
XmlReader::Source rows_read_apart(PartHead head, XmlReader::Source source, RowsReader read_rows);

// The fault a reader over rows_read_apart meets when the rows are to be read again whole.
inline constexpr std::string_view kRowsReadAgain = "the rows are read again whole";

namespace detail {
inline constexpr std::size_t kFirstPieceBytes = 64 * 1024;
inline constexpr std::size_t kPieceReadBytes = 64 * 1024;
inline constexpr std::size_t kMaxPieceHeld = 16ull << 20;
inline constexpr std::string_view kSheetDataEnd = "</sheetData>";

inline EngineResult<void> give_up() {
  return std::unexpected(EngineError::workbook("the sheet data is read whole"));
}
inline EngineResult<void> read_more(std::string& held, const XmlReader::Source& source,
                                    bool& ended) {
  const std::size_t old = held.size();
  held.resize(old + kPieceReadBytes);
  auto n = source(held.data() + old, kPieceReadBytes);
  held.resize(old + (n ? *n : 0));
  if (!n) return give_up();
  if (*n == 0) ended = true;
  return {};
}
}  // namespace detail

template <class Shell>
concept PieceShell = requires(Shell& shell, const Shell& read_only, std::string_view text,
                              typename Shell::PieceResult& result) {
  { read_only.read_piece_apart(text) } -> std::same_as<EngineResult<typename Shell::PieceResult>>;
  { read_only.needs_in_order(result) } -> std::same_as<bool>;
  { shell.take_piece(result) } -> std::same_as<EngineResult<void>>;
  { shell.read_piece_in_order(text) } -> std::same_as<EngineResult<void>>;
};

// Cut by the shell's thread, read by helpers, and taken back in order by a publishing helper
// (or the shell's thread when none is free). Whoever waits reads a piece.
template <PieceShell Shell>
class RowPieceReading {
 public:
  using PieceResult = typename Shell::PieceResult;

  RowPieceReading(Shell& shell, std::size_t piece_bytes, const std::atomic<bool>* cancel = nullptr)
      : shell_(shell), piece_bytes_(std::max<std::size_t>(piece_bytes, 1)), cancel_(cancel) {}
  RowPieceReading(const RowPieceReading&) = delete;
  RowPieceReading& operator=(const RowPieceReading&) = delete;
  ~RowPieceReading() { stop(); }

  // Helpers started; none means the part is better read whole. The shell's thread reads and
  // cuts beside them, so it is not counted among the fan-out.
  std::size_t start_helpers() {
    for (std::size_t i = 0; i < engine_pool().fan_out_width(); ++i) {
      auto helper = engine_pool().try_start([this] { help(); }, "xlsx-pieces");
      if (!helper) break;
      helpers_.push_back(std::move(*helper));
    }
    return helpers_.size();
  }

  // The RowsReader of rows_read_apart: any error means the part is read again whole.
  EngineResult<void> read(std::string body, const XmlReader::Source& source, std::string& suffix) {
    if (auto publisher = engine_pool().try_start([this] { publish_all(); }, "xlsx-pieces")) {
      publisher_ = std::move(*publisher);
    }
    auto cut = cut_pieces(std::move(body), source, suffix);
    {
      std::lock_guard lock(lock_);
      submitted_all_ = true;
      if (!cut) failure_ = std::move(cut.error());
    }
    progress_.notify_all();
    if (!publisher_.joinable()) {
      while (cut && !jobs_.empty()) {
        if (auto r = take_front(); !r) return r;
      }
      return cut;
    }
    help_until([&] { return published_all_; });
    publisher_.join();
    std::lock_guard lock(lock_);
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

 private:
  struct Job {
    enum class State : std::uint8_t { Queued, Running, Done };
    std::string text;
    State state = State::Queued;
    EngineResult<PieceResult> result;
  };

  bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }

  EngineResult<void> cut_pieces(std::string body, const XmlReader::Source& source,
                                std::string& suffix) {
    using namespace detail;
    std::string held = std::move(body);
    bool ended = false;
    // The first pieces are small, so the first rows are taken soon after the read begins;
    // each is twice the last up to the full size.
    std::size_t target = std::min(piece_bytes_, kFirstPieceBytes);
    std::size_t row_from = target;
    std::size_t end_from = 0;
    while (true) {
      if (cancelled()) return give_up();
      while (!ended && held.size() < target + 8) {
        if (auto r = read_more(held, source, ended); !r) return r;
      }
      const std::size_t cut = row_start(held, std::min(row_from, held.size()));
      if (cut != std::string::npos) {
        // The piece keeps the buffer; only the bytes after the cut are copied.
        target = std::min(piece_bytes_, target * 2);
        std::string next;
        next.reserve(target + kPieceReadBytes + 8);
        next.assign(held, cut);
        held.resize(cut);
        if (auto r = submit(std::exchange(held, std::move(next))); !r) return r;
        row_from = target;
        end_from = 0;
        continue;
      }
      const std::size_t end = held.find(kSheetDataEnd, end_from);
      if (end != std::string::npos) {
        if (end > 0) {
          if (auto r = submit(held.substr(0, end)); !r) return r;
        }
        suffix = held.substr(end);
        return {};
      }
      if (ended || held.size() > kMaxPieceHeld) return give_up();
      row_from = std::max(row_from, held.size() >= 4 ? held.size() - 4 : 0);
      end_from = held.size() >= kSheetDataEnd.size() ? held.size() - kSheetDataEnd.size() + 1 : 0;
      if (auto r = read_more(held, source, ended); !r) return r;
    }
  }

  // Pieces held at once, read or not: past it the cutting waits.
  std::size_t bound() const { return 2 * helpers_.size() + 2; }

  EngineResult<void> submit(std::string text) {
    {
      std::lock_guard lock(lock_);
      auto job = std::make_unique<Job>();
      job->text = std::move(text);
      jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
    progress_.notify_all();
    if (!publisher_.joinable()) {
      // Taken here: those read at once, and past the bound the oldest, waited for.
      while (true) {
        bool take = false;
        {
          std::lock_guard lock(lock_);
          take = !jobs_.empty() &&
                 (jobs_.front()->state == Job::State::Done || jobs_.size() > bound());
        }
        if (!take) return {};
        if (auto r = take_front(); !r) return r;
      }
    }
    help_until([&] { return jobs_.size() <= bound() || failure_.has_value(); });
    std::lock_guard lock(lock_);
    if (failure_) return detail::give_up();
    return {};
  }

  // Reads pieces no one has begun until `done` holds; `done` is asked under the lock.
  template <class Done>
  void help_until(const Done& done) {
    std::unique_lock lock(lock_);
    while (!done()) {
      Job* job = first_queued();
      if (!job) {
        progress_.wait(lock);
        continue;
      }
      job->state = Job::State::Running;
      lock.unlock();
      read_job(*job);
      lock.lock();
    }
  }

  void publish_all() {
    while (true) {
      {
        std::unique_lock lock(lock_);
        progress_.wait(lock, [&] { return stopping_ || !jobs_.empty() || submitted_all_; });
        if (stopping_ || failure_ || jobs_.empty()) {
          published_all_ = true;
          break;
        }
      }
      auto taken = take_front();
      if (!taken) {
        std::lock_guard lock(lock_);
        failure_ = std::move(taken.error());
        published_all_ = true;
        break;
      }
    }
    progress_.notify_all();
  }

  EngineResult<void> take_front() {
    Job* job = nullptr;
    bool mine = false;
    {
      std::unique_lock lock(lock_);
      job = jobs_.front().get();
      while (job->state != Job::State::Done) {
        if (job->state == Job::State::Queued) {
          job->state = Job::State::Running;
          mine = true;
          break;
        }
        // While a helper reads the oldest piece, a later one is read here as a helper would.
        Job* later = first_queued();
        if (!later) {
          progress_.wait(lock);
          continue;
        }
        later->state = Job::State::Running;
        lock.unlock();
        read_job(*later);
        lock.lock();
      }
    }
    EngineResult<void> taken;
    if (mine) {
      taken = shell_.read_piece_in_order(job->text);
    } else if (!job->result) {
      taken = std::unexpected(std::move(job->result.error()));
    } else if (shell_.needs_in_order(*job->result)) {
      taken = shell_.read_piece_in_order(job->text);
    } else {
      taken = shell_.take_piece(*job->result);
    }
    {
      std::lock_guard lock(lock_);
      jobs_.pop_front();
    }
    progress_.notify_all();
    if (taken && cancelled()) return detail::give_up();
    return taken;
  }

  // The first piece no one reads yet; under the lock.
  Job* first_queued() const {
    for (const auto& job : jobs_) {
      if (job->state == Job::State::Queued) return job.get();
    }
    return nullptr;
  }

  void read_job(Job& job) {
    EngineResult<PieceResult> result;
    try {
      result = std::as_const(shell_).read_piece_apart(job.text);
    } catch (const std::exception& e) {
      result = std::unexpected(EngineError::io(e.what()));
    }
    {
      std::lock_guard lock(lock_);
      job.result = std::move(result);
      job.state = Job::State::Done;
    }
    progress_.notify_all();
  }

  void help() {
    while (true) {
      Job* job = nullptr;
      {
        std::unique_lock lock(lock_);
        queued_.wait(lock, [&] { return stopping_ || (job = first_queued()) != nullptr; });
        if (stopping_) return;
        job->state = Job::State::Running;
      }
      read_job(*job);
    }
  }

  void stop() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    queued_.notify_all();
    progress_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
  }

  Shell& shell_;
  const std::size_t piece_bytes_;
  const std::atomic<bool>* const cancel_;
  std::vector<JobHandle> helpers_;
  JobHandle publisher_;
  std::mutex lock_;
  // Helpers wait for pieces to read; the publisher and the cutting for pieces read or taken.
  std::condition_variable queued_;
  std::condition_variable progress_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool submitted_all_ = false;
  bool published_all_ = false;
  std::optional<EngineError> failure_;
  bool stopping_ = false;
};

}  // namespace xlsx_engine
