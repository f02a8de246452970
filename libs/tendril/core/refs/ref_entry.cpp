#include "tendril/core/refs/ref_entry.hpp"

namespace tendril {

bool source_window_matches(const WindowIdentity& window, const RefEntry& entry) {
  if (entry.source_window_id) {
    if (window.id.empty() || window.id != *entry.source_window_id) return false;
  } else {
    const bool app_level = entry.source_window_title && entry.source_window_title->empty();
    if (window.id.empty() != app_level) return false;
  }
  if (window.pid != static_cast<std::int64_t>(entry.pid)) return false;
  if (window.process_instance && entry.process_instance) {
    return *window.process_instance == *entry.process_instance;
  }
  return true;
}

}  // namespace tendril
