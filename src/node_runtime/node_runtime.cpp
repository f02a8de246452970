#include "node_runtime/node_runtime.hpp"

namespace pelto::node_runtime {

pelto::async::Task<std::shared_ptr<RetainedState>> NodeRuntime::retained_state(std::string domain) {
  auto retained = co_await retained_domains_.lock();
  if (!retained->has_value()) co_return nullptr;
  for (std::size_t i = 0; i < domains_.size() && i < (*retained)->size(); ++i) {
    if (domains_[i]->name() == domain) co_return (**retained)[i];
  }
  co_return nullptr;
}

bool ConnectionRegistry::with_current(std::string_view avatar_id, const ConnectionContext* context,
                                      const std::function<void()>& fn) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(std::string(avatar_id));
  if (it == current_.end() || it->second != context) return false;
  fn();
  return true;
}

std::optional<AvatarConnection> ConnectionTable::insert(const std::string& avatar_id,
                                                        AvatarConnection entry) {
  std::optional<AvatarConnection> old;
  {
    std::lock_guard lock(registry_->mutex_);
    registry_->current_[avatar_id] = entry.context.get();
  }
  if (auto it = entries_.find(avatar_id); it != entries_.end()) {
    old = std::move(it->second);
    it->second = std::move(entry);
  } else {
    entries_.emplace(avatar_id, std::move(entry));
  }
  return old;
}

std::optional<AvatarConnection> ConnectionTable::erase(std::string_view avatar_id) {
  auto it = entries_.find(std::string(avatar_id));
  if (it == entries_.end()) return std::nullopt;
  {
    std::lock_guard lock(registry_->mutex_);
    registry_->current_.erase(it->first);
  }
  AvatarConnection old = std::move(it->second);
  entries_.erase(it);
  return old;
}

std::unordered_map<std::string, AvatarConnection> ConnectionTable::take_all() {
  {
    std::lock_guard lock(registry_->mutex_);
    for (const auto& [id, entry] : entries_) registry_->current_.erase(id);
  }
  auto out = std::move(entries_);
  entries_.clear();
  return out;
}

const AvatarConnection* ConnectionTable::find(std::string_view avatar_id) const {
  auto it = entries_.find(std::string(avatar_id));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> ConnectionTable::avatar_ids() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

}  // namespace pelto::node_runtime
