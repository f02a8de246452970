#include "xlsx_engine/index/index_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <variant>

#include "xlsx_engine/index/find_cells.hpp"
#include "xlsx_engine/index/read_media.hpp"
#include "xlsx_engine/index/worksheet_stream.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/model/result_builders.hpp"
#include "xlsx_engine/threads/work_pool.hpp"

namespace xlsx_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknownSheetMessage = "Unknown worksheet.";

EngineResult<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        io_error_to_engine_error(std::error_code(errno, std::system_category())));
  }
  std::string text;
  // Read straight into the text, sized once from the file's length.
  struct stat st{};
  std::size_t want = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<std::size_t>(st.st_size) + 1;
  while (true) {
    if (text.capacity() - text.size() == 0) text.reserve(text.size() + want);
    const std::size_t room = text.capacity() - text.size();
    const std::size_t at = text.size();
    ssize_t n = 0;
    text.resize_and_overwrite(at + room, [&](char* data, std::size_t) {
      n = ::read(fd, data + at, room);
      return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(
          io_error_to_engine_error(std::error_code(code, std::system_category())));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return text;
}

bool intersects(const CellRange& a, const CellRange& r) {
  return a.start_row <= r.end_row && a.end_row >= r.start_row && a.start_column <= r.end_column &&
         a.end_column >= r.start_column;
}

}  // namespace

EngineResult<std::string> read_chunk_text(const fs::path& path) { return read_whole_file(path); }

EngineResult<ChunkData> read_chunk_file(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto chunk = deserialize_chunk_data(*text);
  if (!chunk) return std::unexpected(EngineError::io(std::move(chunk.error())));
  return std::move(*chunk);
}

EngineResult<SheetRef> find_sheet(SessionRegistry& registry, std::string_view session_id,
                                  std::string_view sheet_id) {
  WorkbookSession* session = find_session(registry, session_id);
  if (!session) {
    return std::unexpected(EngineError::invalid_request(std::string(kUnknownSessionMessage)));
  }
  for (std::size_t i = 0; i < session->sheets.size(); ++i) {
    if (session->sheets[i].id == sheet_id) return SheetRef{session, i};
  }
  return std::unexpected(EngineError::invalid_request(std::string(kUnknownSheetMessage)));
}

namespace {

std::size_t index_threads_ahead() { return engine_pool().fan_out_width(); }

bool still_indexing(SheetIndex& index) {
  std::lock_guard lock(index.lock);
  return !index.complete && !index.error;
}

// The sheets after `position` are indexed ahead while few threads are still
// reading, so a reader that moves on to the next sheet finds it ready. A
// thread that cannot be started here is started by that sheet's own request.
void start_following_indexes(WorkbookSession& session, std::size_t position) {
  const std::size_t limit = index_threads_ahead();
  std::size_t running = 0;
  for (auto& slot : session.slots) {
    if (slot.index_started && slot.index && still_indexing(*slot.index)) ++running;
  }
  for (std::size_t next = position + 1; next < session.slots.size() && running < limit; ++next) {
    if (session.slots[next].index_started) continue;
    auto started = start_index_thread(session, next, index_thread_main, IndexStart::ahead);
    if (!started || !*started) break;
    ++running;
  }
}

}  // namespace

EngineResult<void> ensure_index_thread(WorkbookSession& session, std::size_t position) {
  if (position >= session.slots.size()) return {};
  if (!session.slots[position].index_started) {
    auto started = start_index_thread(session, position, index_thread_main);
    if (!started) return std::unexpected(std::move(started.error()));
  }
  start_following_indexes(session, position);
  return {};
}

bool wait_for_index_rows(std::unique_lock<std::mutex>& lock, SheetIndex& index,
                         std::uint64_t target_row, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  try {
    while (true) {
      if (index.error || index.complete ||
          (index.indexed_through && *index.indexed_through >= target_row)) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return true;
      index.changed.wait_until(lock, deadline);
    }
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {

// The checks, the wait and what is taken under the index lock: the sheet's
// records and the chunk files to read.
struct RangeSnapshot {
  ReadRangeResult result;
  std::vector<fs::path> paths;
  std::optional<SheetCellSources> sources;
};

EngineResult<RangeSnapshot> snapshot_range(SessionRegistry& registry,
                                           const ReadRangeCommand& command) {
  auto sheet = find_sheet(registry, command.session_id, command.sheet_id);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const CellRange& range = command.range;
  if (range.end_row < range.start_row || range.end_column < range.start_column) {
    return std::unexpected(EngineError::invalid_request("Range boundaries are reversed."));
  }
  const SheetInfo& info = sheet->session->sheets[sheet->position];
  if (!(range.end_row < info.row_count && range.end_column < info.column_count)) {
    return std::unexpected(EngineError::invalid_request("Range is outside the worksheet."));
  }
  const std::uint64_t rows = range.end_row - range.start_row + 1;
  const std::uint64_t columns = range.end_column - range.start_column + 1;
  std::uint64_t cells = 0;
  if (rows == 0 || columns == 0 || __builtin_mul_overflow(rows, columns, &cells) ||
      cells > kRangeCellLimit) {
    return std::unexpected(EngineError::invalid_request(
        fmt::format("Range exceeds the {} cell response limit.", kRangeCellLimit)));
  }
  if (auto started = ensure_index_thread(*sheet->session, sheet->position); !started) {
    return std::unexpected(std::move(started.error()));
  }

  SheetIndex& index = *sheet->session->slots[sheet->position].index;
  RangeSnapshot snapshot;
  snapshot.sources.emplace(sheet->session->tables);
  ReadRangeResult& result = snapshot.result;
  std::vector<fs::path>& paths = snapshot.paths;
  {
    std::unique_lock lock(index.lock);
    const std::uint64_t gap =
        index.indexed_through
            ? (range.start_row > *index.indexed_through ? range.start_row - *index.indexed_through
                                                        : 0)
            : range.start_row;
    if (index.error || index.complete || gap < kNoWaitGapRows) {
      if (!wait_for_index_rows(lock, index, range.end_row)) {
        return std::unexpected(EngineError::io("Worksheet index wait failed."));
      }
    }
    if (index.error) return std::unexpected(EngineError::workbook(*index.error));
    const SheetRecords& records = index.records;
    // The other records only once the whole part has been read.
    if (index.complete) {
      static_cast<SheetRecords&>(result) = records;
      result.merges.clear();
      result.hyperlinks.clear();
    }
    for (const auto& merge : records.merges) {
      if (intersects(merge, range)) result.merges.push_back(merge);
    }
    for (const auto& link : records.hyperlinks) {
      if (link.row >= range.start_row && link.row <= range.end_row &&
          link.column >= range.start_column && link.column <= range.end_column) {
        result.hyperlinks.push_back(link);
      }
    }
    result.indexed_through_row = index.indexed_through;
    result.indexing_complete = index.complete;
    if (index.indexed_through) {
      // A complete index also holds the row properties past its last cell.
      const std::uint64_t last =
          index.complete ? range.end_row : std::min(range.end_row, *index.indexed_through);
      if (last >= range.start_row) {
        const auto first = index.chunks.lower_bound(range.start_row / kChunkRows);
        const auto end = index.chunks.upper_bound(last / kChunkRows);
        for (auto it = first; it != end; ++it) paths.push_back(it->second);
      }
    }
    snapshot.sources->take_groups(index);
  }
  return snapshot;
}

}  // namespace

EngineResult<ReadRangeResult> handle_read_range(SessionRegistry& registry,
                                                const ReadRangeCommand& command) {
  auto snapshot = snapshot_range(registry, command);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  ReadRangeResult& result = snapshot->result;
  const CellRange& range = command.range;
  for (const auto& path : snapshot->paths) {
    auto chunk = read_chunk_file(path);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    for (auto& cell : chunk->cells) {
      if (cell.row >= range.start_row && cell.row <= range.end_row &&
          cell.column >= range.start_column && cell.column <= range.end_column) {
        resolve_stored_cell(cell, &*snapshot->sources);
        result.cells.push_back(std::move(cell));
      }
    }
    for (const auto& row : chunk->rows) {
      if (row.row >= range.start_row && row.row <= range.end_row) result.rows.push_back(row);
    }
  }
  return result;
}

namespace {

template <class Command>
EngineResult<SheetIndex*> started_index(SessionRegistry& registry, const Command& command) {
  auto sheet = find_sheet(registry, command.session_id, command.sheet_id);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  if (auto started = ensure_index_thread(*sheet->session, sheet->position); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return sheet->session->slots[sheet->position].index.get();
}

}  // namespace

EngineResult<ReadRowOutlineResult> handle_read_row_outline(SessionRegistry& registry,
                                                           const ReadRowOutlineCommand& command) {
  auto index = started_index(registry, command);
  if (!index) return std::unexpected(std::move(index.error()));
  std::lock_guard lock((*index)->lock);
  if ((*index)->error) return std::unexpected(EngineError::workbook(*(*index)->error));
  return ReadRowOutlineResult{(*index)->outline, (*index)->complete};
}

EngineResult<ReadFormulaCellsResult> handle_read_formula_cells(
    SessionRegistry& registry, const ReadFormulaCellsCommand& command) {
  auto index = started_index(registry, command);
  if (!index) return std::unexpected(std::move(index.error()));
  SheetIndex& state = **index;
  std::lock_guard lock(state.lock);
  if (state.error) return std::unexpected(EngineError::workbook(*state.error));
  ReadFormulaCellsResult result;
  result.cells = state.formula_cells;
  result.truncated = state.formula_cells_truncated;
  if (!result.truncated) result.shared_groups = state.shared_groups;
  result.indexing_complete = state.complete;
  return result;
}

namespace {

// The reply object around its cells and rows: the small records go through
// the JSON writer, the cells and rows, which can number a hundred thousand,
// are written as text between these pieces.
struct ReplyFrame {
  std::string head;    // up to and with the opening bracket of "cells"
  std::string middle;  // from the closing bracket of "cells" to the opening one of "rows"
  std::string tail;
};

ReplyFrame reply_frame(const ReadRangeResult& rest) {
  nlohmann::json j;
  to_json(j, rest);
  ReplyFrame frame;
  std::string* out = &frame.head;
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    *out += first ? "{" : ",";
    first = false;
    out->push_back('"');
    *out += it.key();
    *out += "\":";
    if (it.key() == "cells") {
      out->push_back('[');
      out = &frame.middle;
      out->push_back(']');
    } else if (it.key() == "rows") {
      out->push_back('[');
      out = &frame.tail;
      out->push_back(']');
    } else {
      *out += it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  out->push_back('}');
  return frame;
}

ReadRangeResult without_cells(const ReadRangeResult& result) {
  ReadRangeResult rest;
  static_cast<SheetRecords&>(rest) = result;
  rest.indexed_through_row = result.indexed_through_row;
  rest.indexing_complete = result.indexing_complete;
  return rest;
}

}  // namespace

std::string read_range_result_text(const ReadRangeResult& result) {
  ReplyFrame frame = reply_frame(without_cells(result));
  std::string out = std::move(frame.head);
  bool first = true;
  for (const auto& cell : result.cells) {
    if (!first) out.push_back(',');
    first = false;
    append_reply_cell(out, cell);
  }
  out += frame.middle;
  first = true;
  for (const auto& row : result.rows) {
    if (!first) out.push_back(',');
    first = false;
    append_reply_row(out, row);
  }
  out += frame.tail;
  return out;
}

namespace {

// Under this many chunks a read is transcoded on the caller's thread alone:
// a thread costs more than it saves on a few blocks.
constexpr std::size_t kChunksPerTranscoder = 4;

// The stored bytes of chunk files [begin, end), which a reply's cells about
// match.
std::size_t stored_size(const std::vector<fs::path>& paths, std::size_t begin, std::size_t end) {
  std::size_t total = 0;
  struct stat st{};
  for (std::size_t i = begin; i < end; ++i) {
    if (::stat(paths[i].c_str(), &st) == 0 && st.st_size > 0) {
      total += static_cast<std::size_t>(st.st_size);
    }
  }
  return total;
}

struct TranscodeRun {
  std::size_t begin = 0, end = 0;
  ChunkReplyText text;
  std::optional<EngineError> read_error;
  std::optional<std::string> transcode_error;
  bool out_of_memory = false;  // the caller's request answers it
};

// Reads and transcodes the run's chunk files in turn. Past a broken chunk
// the files are still read, since a file that cannot be read is reported
// before any broken chunk.
void transcode_run(const std::vector<fs::path>& paths, const CellRange& range,
                   const StoredCellSources& sources, TranscodeRun& run) {
  try {
    if (run.text.cells.empty()) run.text.cells.reserve(stored_size(paths, run.begin, run.end));
    for (std::size_t i = run.begin; i < run.end; ++i) {
      auto stored = read_whole_file(paths[i]);
      if (!stored) {
        run.read_error = std::move(stored.error());
        return;
      }
      if (run.transcode_error || !run.text.within_budget(true)) continue;
      if (auto r = transcode_chunk_to_reply(*stored, range, run.text, &sources); !r) {
        run.transcode_error = std::move(r.error());
      }
    }
  } catch (const std::bad_alloc&) {
    run.out_of_memory = true;
  } catch (const std::exception& e) {
    if (!run.transcode_error) run.transcode_error = e.what();
  }
}

// A long read's chunk files are read and transcoded in runs side by side on
// the caller and the pool, the first run straight into `text`, the others
// joined after it in chunk order. The error is the one a read in turn
// meets first: the first file that cannot be read, else the first broken
// chunk.
EngineResult<void> transcode_chunks(const std::vector<fs::path>& paths, const CellRange& range,
                                    const StoredCellSources& sources, ReplyBytes& budget,
                                    ChunkReplyText& text) {
  const std::size_t groups = std::max<std::size_t>(
      1, std::min<std::size_t>(index_threads_ahead(), paths.size() / kChunksPerTranscoder));
  std::vector<TranscodeRun> runs(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    runs[g].begin = paths.size() * g / groups;
    runs[g].end = paths.size() * (g + 1) / groups;
  }
  std::swap(runs[0].text, text);
  for (auto& run : runs) run.text.budget = &budget;
  // Each run goes to whichever thread comes first, the caller among them.
  std::atomic<std::size_t> next{0};
  engine_pool().together(groups - 1, [&] {
    for (std::size_t g; (g = next.fetch_add(1)) < groups;) {
      transcode_run(paths, range, sources, runs[g]);
    }
  });
  std::swap(runs[0].text, text);
  for (auto& run : runs) {
    if (run.read_error) return std::unexpected(std::move(*run.read_error));
  }
  for (auto& run : runs) {
    if (run.out_of_memory) throw std::bad_alloc();
  }
  if (budget.exceeded.load()) return std::unexpected(reply_budget_error(budget.limit));
  for (auto& run : runs) {
    if (run.transcode_error)
      return std::unexpected(EngineError::io(std::move(*run.transcode_error)));
  }
  for (std::size_t g = 1; g < groups; ++g) {
    const ChunkReplyText& part = runs[g].text;
    if (part.cell_count) {
      if (text.cell_count) text.cells.push_back(',');
      text.cells += part.cells;
      text.cell_count += part.cell_count;
    }
    if (part.row_count) {
      if (text.row_count) text.rows.push_back(',');
      text.rows += part.rows;
      text.row_count += part.row_count;
    }
  }
  return {};
}

}  // namespace

EngineResult<std::string> handle_read_range_text(SessionRegistry& registry,
                                                 const ReadRangeCommand& command,
                                                 std::size_t budget) {
  auto snapshot = snapshot_range(registry, command);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  try {
    // The cells are written straight into the reply, which a reply cell
    // about as long as its stored form lets be sized once, with room for the
    // envelope the engine puts in front.
    ReplyFrame frame = reply_frame(snapshot->result);
    ChunkReplyText text;
    text.cells = std::move(frame.head);
    text.cells.reserve(text.cells.size() + stored_size(snapshot->paths, 0, snapshot->paths.size()) +
                       frame.middle.size() + frame.tail.size() + 256);
    ReplyBytes bytes(budget);
    if (auto done =
            transcode_chunks(snapshot->paths, command.range, *snapshot->sources, bytes, text);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    std::string out = std::move(text.cells);
    out += frame.middle;
    out += text.rows;
    out += frame.tail;
    if (out.size() > budget) return std::unexpected(reply_budget_error(budget));
    return out;
  } catch (const std::bad_alloc&) {
    throw;  // the request road answers it as the request's limit
  } catch (const std::exception& e) {
    return std::unexpected(EngineError::io(e.what()));
  }
}

}  // namespace xlsx_engine
