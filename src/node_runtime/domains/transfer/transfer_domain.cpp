#include "node_runtime/domains/transfer/transfer_domain.hpp"

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/transfer/transfer_handler.hpp"
#include "node_runtime/domains/transfer/transfer_staging.hpp"
#include "node_runtime/platform/node_platform.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::transfer {

namespace {

class TransferFactory final : public TableFactory<Transfers> {
 public:
  TransferFactory() : TableFactory(kTransferDomain, transfer_table()) {}

  // The store starts over an area cleared of abandoned transfers.
  pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan loan) const override {
    const auto dir = loan.platform->transfers_dir();
    try {
      auto prune = pelto::async::run_blocking([dir] { prune_transfer_staging(dir); });
      co_await std::move(prune);
    } catch (const pelto::async::BlockingQueueFull& e) {
      // Abandoned transfers then wait for the next start's clean-up.
      pelto::log::get("transfer")->warn("transfer staging not cleaned up: {}", e.what());
    }
    std::weak_ptr<EventSink> events = loan.events;
    co_return std::make_shared<TransferEngine>(dir, [events](const TransferProgress& progress) {
      if (auto sink = events.lock()) {
        sink->emit("node-runtime:transfer-progress", transfer_progress_json(progress));
      }
    });
  }

 protected:
  std::shared_ptr<Transfers> make(DomainLoan loan) const override {
    auto engine = std::dynamic_pointer_cast<TransferEngine>(loan.retained);
    if (!engine) return nullptr;
    auto policy = loan.paths ? loan.paths : policy::FsPolicyState::from_allowed_dirs({});
    return std::make_shared<Transfers>(loan.avatar_id, std::move(engine), std::move(policy));
  }
};

}  // namespace

std::shared_ptr<const DomainFactory> transfer_domain() {
  return std::make_shared<TransferFactory>();
}

}  // namespace pelto::node_runtime::transfer
