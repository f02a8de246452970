#include "tendril/macos/actions/headed_input.hpp"

#include "tendril/macos/system/window/windows.hpp"

namespace tendril::macos {

AdapterResult<HeadedTarget> prepare_headed_input(const Platform& p, const RefEntry& entry,
                                                 Deadline d) {
  if (!entry.source_window_id || !parse_window_id(*entry.source_window_id)) {
    return std::unexpected(not_delivered(
        adapter_error(ErrorCode::InvalidArgs, "Headed input requires an exact source window id")));
  }
  if (!entry.process_instance || entry.process_instance->empty()) {
    return std::unexpected(
        not_delivered(stale_ref_error("Headed input requires the target's process instance")));
  }
  HeadedTarget target{*entry.source_window_id, static_cast<std::int32_t>(entry.pid),
                      entry.process_instance};
  auto live = resolve_window_element(p, target, d);
  if (!live) return std::unexpected(std::move(live.error()));
  return target;
}

}  // namespace tendril::macos
