#pragma once
// The window server's records: its window list read into checked entries, taken again until two
// captures agree, each entry with its owner's process instance; the window record made from an
// entry; and the "w-<number>" window id.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

// One window of a capture.
struct CgWindowEntry {
  std::string owner_name;            // never empty
  std::optional<std::string> title;  // never empty when present
  std::optional<std::string> process_instance;
  std::int64_t window_number = 0;
  Rect bounds;
  std::int32_t owner_pid = 0;  // at least 1
  bool is_onscreen = false;
};

// Which entries a capture keeps: one owner, a set of owners, or one window number.
struct CgWindowScope {
  enum class Kind : std::uint8_t { Pid, Pids, WindowNumber } kind = Kind::Pid;
  std::int32_t pid = 0;
  std::set<std::int32_t> pids;
  std::int64_t window_number = 0;

  static CgWindowScope of_pid(std::int32_t pid) { return {Kind::Pid, pid, {}, 0}; }
  static CgWindowScope of_pids(std::set<std::int32_t> pids) {
    return {Kind::Pids, 0, std::move(pids), 0};
  }
  static CgWindowScope of_window(std::int64_t number) {
    return {Kind::WindowNumber, 0, {}, number};
  }
};

// The retryable APP_UNRESPONSIVE error of a window list that cannot be read now.
AdapterError cg_inventory_source_error(std::string_view message);
// TIMEOUT "CoreGraphics window inventory timed out" once the deadline passed.
AdapterResult<void> check_cg_inventory_deadline(Instant until);

// One pass of the entry checks over a window list, in list order; the first error ends it.
AdapterResult<std::vector<CgWindowEntry>> read_cg_window_entries(const dt::CfArray& windows,
                                                                 const CgWindowScope& scope);
// Each entry's owner token, read once per distinct pid.
AdapterResult<void> fill_owner_instance_tokens(dt::ProcessTable& processes,
                                               std::vector<CgWindowEntry>& entries, Instant until);
// The window list captured until two successive captures agree, in window-server order.
AdapterResult<std::vector<CgWindowEntry>> cg_window_inventory(const Platform& p, Instant until,
                                                              const CgWindowScope& scope);

// The record of an entry; the caller gives what the window server cannot tell.
AdapterResult<WindowRecord> window_record_from_cg_entry(const CgWindowEntry& entry, bool is_focused,
                                                        std::optional<bool> is_minimized,
                                                        bool has_ax_window);

// "w-" and the window number in decimal.
std::string format_window_id(std::int64_t number);
// The number of a "w-" id: a signed decimal (one optional sign) above 0 that fits 64 bits.
std::optional<std::int64_t> parse_window_id(std::string_view id);

}  // namespace tendril::macos
