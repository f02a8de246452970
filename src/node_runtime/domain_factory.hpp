#pragma once
// How a command domain joins the runtime: its name, its commands, how it builds its
// handler from what one configuration lends it, and what it keeps across configurations
// and principals. The runtime iterates the factories of its domain set in order; the set
// itself is composed outside the core, in the domain set beside the domains.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/cell.hpp"
#include "common/async/task.hpp"

namespace pelto::node_runtime {

class AppHandle;
class AvatarLink;
class ApprovalService;
class CommandDispatcher;
class CommandHandler;
struct NodeConfig;
class EventSink;
namespace policy {
class FsPolicyState;
}
namespace platform {
class NodePlatform;
}
namespace approvals {
struct ApprovalBroker;
}

// Objects a domain keeps across re-configurations: built by the first configuration after
// start-up or after every connection stopped, dropped when every connection stops.
class RetainedState {
 public:
  virtual ~RetainedState() = default;
  // While true, the idle clean-up closes no connection at all.
  virtual bool keeps_connections_open() const { return false; }
};

// What one configuration lends the domains it builds.
struct DomainLoan {
  std::shared_ptr<AppHandle> app;  // never null: a refusing stand-in when none was lent
  std::shared_ptr<platform::NodePlatform> platform;
  std::shared_ptr<ApprovalService> approvals;  // null when the application lent none
  // The approval window and prompt lock every approving domain shares; null when none was lent.
  std::shared_ptr<approvals::ApprovalBroker> approval_broker;
  // The process's path policy: the roots every path of a domain is checked against. Null
  // only outside a configuration; a domain then allows no path at all.
  std::shared_ptr<policy::FsPolicyState> paths;
  // The configuration's dispatcher, through which a domain runs another domain's command.
  std::weak_ptr<const CommandDispatcher> commands;
  std::filesystem::path data_dir;
  std::shared_ptr<EventSink> events;  // may be null
  // What this domain's own retain() built; null when it keeps nothing.
  std::shared_ptr<RetainedState> retained;
  // The avatar this configuration is for.
  std::string avatar_id{};
  // The configuration itself, from which a domain reads its own settings. May be null.
  std::shared_ptr<const NodeConfig> config{};
  // The avatar's own gateway connection: its announcements and node events. May be null.
  std::shared_ptr<AvatarLink> avatar_link{};
  // Where the domain's own background tasks run.
  pelto::async::Executor executor{};
  // Who else the configuration connects as.
  std::string node_id{};
  std::optional<std::string> tenant_id{};
  std::optional<std::string> user_id{};
};

// How much of the per-user state a principal change keeps.
enum class PrincipalRelease { Partial, Full };

struct PrincipalChange {
  PrincipalRelease release = PrincipalRelease::Full;
  // With a partial release, only state of exactly this tenant and user stays (none when
  // either is absent).
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
};

class DomainFactory {
 public:
  virtual ~DomainFactory() = default;

  virtual std::string_view name() const = 0;
  // Full command names, in the domain's table order.
  virtual std::vector<std::string> commands() const = 0;

  // The objects this domain keeps across re-configurations; none by default.
  virtual pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan loan) const;
  // The handler one configuration registers.
  virtual std::shared_ptr<CommandHandler> build(DomainLoan loan) const = 0;

  // The principal changed, or the runtime went back to idle (a full release): what
  // belonged to the old principal goes. Nothing by default.
  virtual pelto::async::Task<void> release(PrincipalChange change) const;
  // True when the domain needs this avatar's connection kept open; false by default.
  virtual pelto::async::Task<bool> holds_avatar(std::string avatar_id) const;
};

// The domains of a runtime, in registration order; no two list the same command name.
using DomainSet = std::vector<std::shared_ptr<const DomainFactory>>;

}  // namespace pelto::node_runtime
