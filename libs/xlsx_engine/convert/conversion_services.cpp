#include "xlsx_engine/convert/conversion_services.hpp"

#include <fmt/format.h>

namespace xlsx_engine {

void RecalcEvictionQueue::push(std::string path) {
  std::lock_guard lock(lock_);
  paths_.push_back(std::move(path));
}

std::vector<std::string> RecalcEvictionQueue::take_all() {
  std::lock_guard lock(lock_);
  return std::exchange(paths_, {});
}

std::vector<std::string> RecalcEvictionQueue::snapshot() const {
  std::lock_guard lock(lock_);
  return paths_;
}

std::optional<EngineError> check_recalc_limits(const RecalcCellsCommand& command) {
  if (command.edits.size() > kMaxRecalcEdits) {
    return EngineError::invalid_request(
        fmt::format("Too many recalc edits (limit {}).", kMaxRecalcEdits));
  }
  std::uint64_t cells = 0;
  for (const auto& read : command.reads) {
    const auto& r = read.range;
    // A reversed pair counts as one; the sum saturates rather than wraps.
    std::uint64_t rows = r.end_row >= r.start_row ? r.end_row - r.start_row + 1 : 1;
    std::uint64_t cols = r.end_column >= r.start_column ? r.end_column - r.start_column + 1 : 1;
    if (rows == 0) rows = UINT64_MAX;  // the full u64 span wrapped
    if (cols == 0) cols = UINT64_MAX;
    std::uint64_t block;
    if (__builtin_mul_overflow(rows, cols, &block)) block = UINT64_MAX;
    if (__builtin_add_overflow(cells, block, &cells)) cells = UINT64_MAX;
  }
  if (cells > kMaxRecalcReadCells) {
    return EngineError::invalid_request(
        fmt::format("Recalc read exceeds {} cells.", kMaxRecalcReadCells));
  }
  return std::nullopt;
}

EngineError not_available_yet(std::string_view command) {
  return EngineError::invalid_request(fmt::format("The {} command is not available yet.", command));
}

}  // namespace xlsx_engine
