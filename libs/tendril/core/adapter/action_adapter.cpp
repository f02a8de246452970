#include "tendril/core/adapter/action_adapter.hpp"

namespace tendril {

AdapterResult<std::optional<nlohmann::json>> ActionAdapter::ensure_visible(const nlohmann::json&,
                                                                           const NativeHandle& h,
                                                                           Deadline d) const {
  auto scrolled = scroll_element_into_view(h, d);
  if (!scrolled) return std::unexpected(std::move(scrolled.error()));
  return std::optional<nlohmann::json>{};
}

}  // namespace tendril
