#include "node_runtime/domains/workspace/workspace_domain.hpp"

#include "node_runtime/domains/workspace/workspace_handler.hpp"

namespace pelto::node_runtime::workspace {

namespace {

class WorkspaceFactory final : public TableFactory<Workspace> {
 public:
  explicit WorkspaceFactory(std::shared_ptr<WorkspaceState> state)
      : TableFactory("workspace", workspace_table()), state_(std::move(state)) {}

  pelto::async::Task<void> release(PrincipalChange change) const override {
    if (change.release == PrincipalRelease::Full) {
      auto release = release_workspace_state(state_);
      co_await std::move(release);
    } else {
      auto release = partial_release_workspace(state_, change.tenant_id, change.user_id);
      co_await std::move(release);
    }
  }

  // An avatar named by a lease stays connected.
  pelto::async::Task<bool> holds_avatar(std::string avatar_id) const override {
    auto leases = co_await state_->leases().lock();
    for (const auto& [lease_id, lease] : *leases) {
      if (lease.avatar_id == avatar_id) co_return true;
    }
    co_return false;
  }

 protected:
  std::shared_ptr<Workspace> make(DomainLoan loan) const override {
    return std::make_shared<Workspace>(
        WorkspaceIdentity{loan.avatar_id, loan.node_id, loan.tenant_id, loan.user_id}, state_,
        loan.approvals, loan.commands);
  }

 private:
  std::shared_ptr<WorkspaceState> state_;
};

}  // namespace

std::shared_ptr<const DomainFactory> workspace_domain(std::shared_ptr<WorkspaceState> state) {
  return std::make_shared<WorkspaceFactory>(std::move(state));
}

}  // namespace pelto::node_runtime::workspace
