#pragma once
// What the request road needs of conversion, recalculation and external
// links.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/package/external_link_part.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/reply/response.hpp"
#include "xlsx_engine/request/request.hpp"

namespace xlsx_engine {

struct ConversionResult {
  std::uint64_t sheets = 0;
  std::uint64_t cells = 0;
};

// Paths whose cached formula models are dropped the next time a
// recalculation takes its lock.
class RecalcEvictionQueue {
 public:
  void push(std::string path);
  std::vector<std::string> take_all();
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> paths_;
};

inline constexpr std::uint64_t kMaxRecalcEdits = 10000;
inline constexpr std::uint64_t kMaxRecalcReadCells = 20000;

// The request checks done before a recalculation touches the package.
std::optional<EngineError> check_recalc_limits(const RecalcCellsCommand& command);

EngineError not_available_yet(std::string_view command);

class ConversionServices {
 public:
  virtual ~ConversionServices() = default;

  virtual EngineResult<ConversionResult> handle_convert_workbook(
      const std::string& path, const std::string& target_path) = 0;
  // Takes the recalculation lock itself and builds the whole response.
  virtual EngineResponse run_recalc_and_respond(const std::string& request_id,
                                                const RecalcCellsCommand& command) = 0;
  virtual void evict_recalc_cache_for_path(const std::string& path) = 0;
  virtual void queue_recalc_cache_eviction(const std::string& path) = 0;
  // A cancel naming a recalculation that is waiting for its lock or running stops it.
  virtual void cancel_recalc(std::string_view request_id) = 0;
  // Handler and result builder together: the command's result value.
  virtual EngineResult<nlohmann::json> update_external_links(const std::string& path) = 0;
  virtual EngineResult<nlohmann::json> read_external_links(const std::string& path) = 0;
  virtual EngineResult<nlohmann::json> list_external_links(const std::string& path) = 0;
  virtual EngineResult<nlohmann::json> read_external_link_usage(const std::string& path) = 0;
};

}  // namespace xlsx_engine
