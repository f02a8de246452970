#pragma once
// The application-wide node runtime: created idle at start-up and filled, one
// avatar connection at a time, when the pages configure it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/mutex.hpp"
#include "common/async/task.hpp"
#include "node_runtime/domain_factory.hpp"

namespace pelto::node_runtime {

class ApprovalService;
class ConnectionContext;
struct NodeHost;

// The per-avatar entry of the runtime.
struct AvatarConnection {
  std::shared_ptr<ConnectionContext> context;
  // Dropping the handle detaches the supervisor; it never cancels it.
  pelto::async::TaskHandle supervisor;
  // The approval service its configuration lent the domains.
  std::shared_ptr<ApprovalService> approvals = nullptr;
};

// What each domain of the set keeps across re-configurations, in the set's order.
using RetainedDomains = std::vector<std::shared_ptr<RetainedState>>;

// Which context is each avatar's live one, kept beside the connection table and
// readable without the table's lock, so that a context that has been replaced or
// removed can never emit events or touch the tray again.
class ConnectionRegistry {
 public:
  // Runs `fn` while holding the registry's lock when `context` is the avatar's current
  // entry, so no replacement can slip in between the check and what `fn` does.
  bool with_current(std::string_view avatar_id, const ConnectionContext* context,
                    const std::function<void()>& fn) const;

 private:
  friend class ConnectionTable;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, const ConnectionContext*> current_;
};

// Avatar id to its connection; every change goes through here so the registry
// always agrees with the table.
class ConnectionTable {
 public:
  ConnectionTable() : registry_(std::make_shared<ConnectionRegistry>()) {}
  explicit ConnectionTable(std::shared_ptr<ConnectionRegistry> registry)
      : registry_(std::move(registry)) {}

  // Stores the entry and returns the one it replaced.
  std::optional<AvatarConnection> insert(const std::string& avatar_id, AvatarConnection entry);
  std::optional<AvatarConnection> erase(std::string_view avatar_id);
  // Takes every entry out, leaving the table empty.
  std::unordered_map<std::string, AvatarConnection> take_all();
  const AvatarConnection* find(std::string_view avatar_id) const;
  std::vector<std::string> avatar_ids() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  std::unordered_map<std::string, AvatarConnection> entries_;
};

class NodeRuntime {
 public:
  // Logs the start-up line; nothing runs until the first configuration. Without a host
  // nothing is lent and without domains every command is unknown.
  static std::shared_ptr<NodeRuntime> create();
  // `host` is what the application lends the runtime, `domains` the command domains each
  // configuration builds; both live as long as the runtime.
  static std::shared_ptr<NodeRuntime> create(std::shared_ptr<const NodeHost> host,
                                             DomainSet domains);

  const std::shared_ptr<const NodeHost>& host() const { return host_; }
  const DomainSet& domains() const { return domains_; }
  pelto::async::AsyncCell<std::optional<RetainedDomains>>& retained_domains() {
    return retained_domains_;
  }
  // The path policy every configuration lends; null until the first one when the host lent
  // none.
  pelto::async::AsyncCell<std::shared_ptr<policy::FsPolicyState>>& paths() { return paths_; }
  // What the domain of this name keeps, or null before the first configuration.
  pelto::async::Task<std::shared_ptr<RetainedState>> retained_state(std::string domain);

  pelto::async::AsyncCell<std::optional<std::string>>& primary_avatar() { return primary_avatar_; }
  // Principal key of the configuration now in force.
  pelto::async::AsyncCell<std::optional<std::string>>& principal_key() { return principal_key_; }
  // Serialises configuring, disconnecting and selecting the primary avatar.
  pelto::async::AsyncMutex& lifecycle_lock() { return lifecycle_lock_; }
  // At most one live connection per avatar id.
  pelto::async::AsyncCell<ConnectionTable>& connections() { return connections_; }
  // The live context of each avatar, readable without the connections lock.
  const ConnectionRegistry& registry() const { return *registry_; }

 private:
  NodeRuntime() = default;

  std::shared_ptr<const NodeHost> host_;
  DomainSet domains_;
  pelto::async::AsyncCell<std::optional<RetainedDomains>> retained_domains_;
  pelto::async::AsyncCell<std::shared_ptr<policy::FsPolicyState>> paths_;

  pelto::async::AsyncCell<std::optional<std::string>> primary_avatar_;
  pelto::async::AsyncCell<std::optional<std::string>> principal_key_;
  pelto::async::AsyncMutex lifecycle_lock_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  pelto::async::AsyncCell<ConnectionTable> connections_{ConnectionTable(registry_)};
};

}  // namespace pelto::node_runtime
