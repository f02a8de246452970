#pragma once
// recalc_cells: the recalculation lock, the cache of loaded formula models
// (at most two, at most one of a file above 8,000,000 bytes), the queue of
// evictions that close and save_archive leave while a job runs, and the job:
// edits typed in, evaluation, reads and the stale audit of cached values.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "xlsx_engine/convert/conversion_services.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/recalc/recalc_model.hpp"

namespace xlsx_engine {

using AppliedEdits = std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, std::string>;

struct CachedModel {
  std::unique_ptr<RecalcModel> model;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  AppliedEdits applied_edits;
  std::uint64_t file_length = 0;
  std::uint64_t use_stamp = 0;
};

struct RecalcCache {
  std::map<std::filesystem::path, CachedModel> models;
  std::uint64_t use_counter = 0;
  // How many workbooks were loaded and how many evaluations ran, for tests and benchmarks.
  std::uint64_t loads = 0;
  std::uint64_t evaluations = 0;
};

inline constexpr std::size_t kMaxCachedModels = 2;
inline constexpr std::uint64_t kLargeModelFileBytes = 8'000'000;

// The canonical absolute path, or the text unchanged when it cannot be resolved.
std::filesystem::path recalc_cache_key(const std::string& path);
void evict_cached_model(RecalcCache& cache, const std::string& path);
void trim_recalc_cache(RecalcCache& cache);
void apply_queued_cache_evictions(RecalcEvictionQueue& queue, RecalcCache& cache);

EngineResult<RecalcCellsResult> run_recalc_job(RecalcCache& cache,
                                               const RecalcCellsCommand& command);

// The engine's own services: conversion, recalculation under its lock with
// the model cache, and the external-link commands.
class EngineConversionServices final : public ConversionServices {
 public:
  EngineResult<ConversionResult> handle_convert_workbook(const std::string& path,
                                                         const std::string& target_path) override;
  EngineResponse run_recalc_and_respond(const std::string& request_id,
                                        const RecalcCellsCommand& command) override;
  void evict_recalc_cache_for_path(const std::string& path) override;
  void queue_recalc_cache_eviction(const std::string& path) override;
  EngineResult<nlohmann::json> update_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> list_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_link_usage(const std::string& path) override;

  // Under the recalculation lock: the cache's counters and keys.
  std::uint64_t loads();
  std::uint64_t evaluations();
  std::size_t cached_models();
  // The same, for the holder of the recalculation lock.
  std::size_t cached_models_unlocked() const { return cache_.models.size(); }
  // Runs `f` while holding the recalculation lock, as a long job would.
  template <class F>
  void while_recalculating(F&& f) {
    std::lock_guard lock(recalc_lock_);
    f();
  }

 private:
  std::mutex recalc_lock_;
  RecalcCache cache_;
  RecalcEvictionQueue evictions_;
};

}  // namespace xlsx_engine
