#pragma once
// The commands served from a sheet's index: read_range, read_row_outline and
// read_formula_cells. Each starts the sheet's index thread the first time.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kRangeCellLimit = 100'000;
inline constexpr std::uint64_t kNoWaitGapRows = 4'096;
inline constexpr std::chrono::milliseconds kIndexWait{750};

// The sheet's position among the session's sheets, or the request's error.
struct SheetRef {
  WorkbookSession* session = nullptr;
  std::size_t position = 0;
};
EngineResult<SheetRef> find_sheet(SessionRegistry& registry, std::string_view session_id,
                                  std::string_view sheet_id);

// Starts the sheet's index thread unless it runs already, and those of the
// sheets after it while few index threads are still reading.
EngineResult<void> ensure_index_thread(WorkbookSession& session, std::size_t position);

// Waits, under `lock`, until the index has failed, is complete or covers
// `target_row`, for at most `budget`; false when the wait itself failed.
bool wait_for_index_rows(std::unique_lock<std::mutex>& lock, SheetIndex& index,
                         std::uint64_t target_row, std::chrono::milliseconds budget = kIndexWait);

EngineResult<ReadRangeResult> handle_read_range(SessionRegistry& registry,
                                                const ReadRangeCommand& command);
EngineResult<ReadRowOutlineResult> handle_read_row_outline(SessionRegistry& registry,
                                                           const ReadRowOutlineCommand& command);
EngineResult<ReadFormulaCellsResult> handle_read_formula_cells(
    SessionRegistry& registry, const ReadFormulaCellsCommand& command);

// One chunk file's text; io_error with the system's text when it cannot be read.
EngineResult<std::string> read_chunk_text(const std::filesystem::path& path);
// One chunk file of an index, decoded; io_error when it cannot be read.
EngineResult<ChunkData> read_chunk_file(const std::filesystem::path& path);

// The same result as its reply text, the chunk files' cells copied across
// without being decoded where they can be; limit_exceeded past `budget` bytes.
EngineResult<std::string> handle_read_range_text(SessionRegistry& registry,
                                                 const ReadRangeCommand& command,
                                                 std::size_t budget = kReplyByteBudget);

// The read_range result text, byte for byte what the reply's JSON writer
// makes of the record, written without building a value tree.
std::string read_range_result_text(const ReadRangeResult& result);

}  // namespace xlsx_engine
