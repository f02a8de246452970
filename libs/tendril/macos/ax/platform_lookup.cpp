#include "tendril/macos/ax/platform_lookup.hpp"

#include <algorithm>

namespace tendril::macos {

bool OncePerPlatform::get(pelto::desktop::Accessibility& ax, const std::function<bool()>& look_up) {
  const std::uint64_t id = ax.platform_id();
  std::lock_guard lock(mu_);
  const auto it = std::find_if(resolved_.begin(), resolved_.end(),
                               [&](const Resolved& r) { return r.platform == id; });
  if (it != resolved_.end()) return it->found;
  const bool found = look_up();
  resolved_[next_slot_] = {id, found};
  next_slot_ = (next_slot_ + 1) % resolved_.size();
  return found;
}

}  // namespace tendril::macos
