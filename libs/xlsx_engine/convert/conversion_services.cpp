#include "xlsx_engine/convert/conversion_services.hpp"

#include <fmt/format.h>

#include "xlsx_engine/convert/convert_workbook.hpp"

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

void RecordingConversionServices::record(std::string line) {
  std::lock_guard lock(calls_lock_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> RecordingConversionServices::calls() const {
  std::lock_guard lock(calls_lock_);
  return calls_;
}

EngineResult<ConversionResult> RecordingConversionServices::handle_convert_workbook(
    const std::string& path, const std::string& target_path) {
  record(fmt::format("convert {} {}", path, target_path));
  return convert_workbook(path, target_path);
}

EngineResponse RecordingConversionServices::run_recalc_and_respond(
    const std::string& request_id, const RecalcCellsCommand& command) {
  record(fmt::format("recalc {}", request_id));
  if (auto refused = check_recalc_limits(command))
    return build_error_response(request_id, *refused);
  std::lock_guard lock(recalc_lock_);
  for (auto& path : evictions_.take_all()) record(fmt::format("drop {}", path));
  return build_error_response(request_id, not_available_yet("recalc_cells"));
}

void RecordingConversionServices::evict_recalc_cache_for_path(const std::string& path) {
  record(fmt::format("evict {}", path));
  std::unique_lock lock(recalc_lock_, std::try_to_lock);
  if (lock.owns_lock()) {
    record(fmt::format("drop {}", path));
  } else {
    queue_recalc_cache_eviction(path);
  }
}

void RecordingConversionServices::queue_recalc_cache_eviction(const std::string& path) {
  record(fmt::format("queue {}", path));
  evictions_.push(path);
}

void RecordingConversionServices::cancel_recalc(std::string_view request_id) {
  record(fmt::format("cancel_recalc {}", request_id));
}

EngineResult<nlohmann::json> RecordingConversionServices::update_external_links(
    const std::string& path) {
  record(fmt::format("update_external_links {}", path));
  return std::unexpected(not_available_yet("update_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::read_external_links(
    const std::string& path) {
  record(fmt::format("read_external_links {}", path));
  return std::unexpected(not_available_yet("read_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::list_external_links(
    const std::string& path) {
  record(fmt::format("list_external_links {}", path));
  return std::unexpected(not_available_yet("list_external_links"));
}

EngineResult<nlohmann::json> RecordingConversionServices::read_external_link_usage(
    const std::string& path) {
  record(fmt::format("read_external_link_usage {}", path));
  return std::unexpected(not_available_yet("read_external_link_usage"));
}

}  // namespace xlsx_engine
