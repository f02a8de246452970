#include "node_runtime/node_runtime.hpp"

#include "common/files/files.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/filesystem/fs_policy.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/lifecycle/configure.hpp"

namespace pelto::node_runtime {

std::shared_ptr<NodeRuntime> NodeRuntime::create() {
  // The file-system and transfer domains work under the policy the user saved.
  return create(std::make_shared<NodeHost>(),
                filesystem::load_fs_policy_state(pelto::files::app_data_dir() / "fs_policy.json"),
                std::make_shared<workspace::WorkspaceState>());
}

std::shared_ptr<NodeRuntime> NodeRuntime::create(
    std::shared_ptr<const NodeHost> host, std::shared_ptr<filesystem::FsPolicyState> fs_policy,
    std::shared_ptr<workspace::WorkspaceState> workspace) {
  std::shared_ptr<NodeRuntime> runtime(new NodeRuntime());
  runtime->host_ = host ? std::move(host) : std::make_shared<NodeHost>();
  runtime->fs_policy_ =
      fs_policy ? std::move(fs_policy) : filesystem::FsPolicyState::from_allowed_dirs({});
  runtime->workspace_ =
      workspace ? std::move(workspace) : std::make_shared<workspace::WorkspaceState>();
  pelto::log::get("node_runtime")
      ->info("NodeRuntime created (idle, waiting for configure_node_runtime)");
  return runtime;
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
