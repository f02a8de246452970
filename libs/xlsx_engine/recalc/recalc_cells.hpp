#pragma once
// recalc_cells: the recalculation lock, the cache of loaded formula models
// (at most two, at most one of a file above 8,000,000 bytes), the queue of
// evictions that close and save_archive leave while a job runs, and the job:
// edits typed in, evaluation, reads and the stale audit of cached values.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
  // How many workbooks were loaded and how many evaluations ran, for tests and benchmarks; the
  // loads can be read while a job runs.
  std::atomic<std::uint64_t> loads = 0;
  std::uint64_t evaluations = 0;
};

inline constexpr std::size_t kMaxCachedModels = 2;
inline constexpr std::uint64_t kLargeModelFileBytes = 8'000'000;

// The canonical absolute path, or the text unchanged when it cannot be resolved.
std::filesystem::path recalc_cache_key(const std::string& path);
void evict_cached_model(RecalcCache& cache, const std::string& path);
void trim_recalc_cache(RecalcCache& cache);
void apply_queued_cache_evictions(RecalcEvictionQueue& queue, RecalcCache& cache);

// The job under the recalculation lock; its evaluation stays within `limits` (whose cancel
// flag, when set, also stops it between its steps).
EngineResult<RecalcCellsResult> run_recalc_job(RecalcCache& cache,
                                               const RecalcCellsCommand& command,
                                               const formula::EvaluationLimits& limits = {});

// The recalculation lock: one job at a time. A request waiting for it is woken by its cancel,
// so a cancel ends it at once however long the running job takes.
class RecalcLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  // Taken, or false once `cancel` is set while waiting for it.
  bool lock_unless(const std::atomic<bool>& cancel) {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return !held_ || cancel.load(std::memory_order_acquire); });
    if (held_) return false;
    held_ = true;
    return true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    freed_.notify_all();
  }
  // Wakes the waiters to look at their cancel flags again.
  void wake() {
    {
      std::lock_guard guard(mutex_);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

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
  void cancel_recalc(std::string_view request_id) override;
  EngineResult<nlohmann::json> update_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> list_external_links(const std::string& path) override;
  EngineResult<nlohmann::json> read_external_link_usage(const std::string& path) override;

  // Without waiting for a running job: the workbooks loaded so far.
  std::uint64_t loads() const { return cache_.loads.load(); }
  // Under the recalculation lock: the cache's counters and keys.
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
  // What one recalculation may spend; tests lower it.
  void set_limits(const formula::EvaluationLimits& limits) { limits_ = limits; }
  // Recalculations asked for and not answered yet.
  std::size_t recalcs_in_progress() {
    std::lock_guard running(running_lock_);
    return running_.size();
  }

 private:
  struct Running {
    std::string request_id;
    std::shared_ptr<std::atomic<bool>> cancel;
  };

  formula::EvaluationLimits limits_;
  // The recalculations asked for and not answered yet, waiting for the lock or running; a
  // cancel naming one sets its flag. As many as callers are waiting at once.
  std::mutex running_lock_;
  std::vector<Running> running_;
  RecalcLock recalc_lock_;
  RecalcCache cache_;
  RecalcEvictionQueue evictions_;
};

}  // namespace xlsx_engine
