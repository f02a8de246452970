#include "node_runtime/domains/transfer/transfer_domain.hpp"

#include "common/async/blocking.hpp"
#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/domains/transfer/transfer_staging.hpp"
#include "node_runtime/gateway/connection_context.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/platform/node_platform.hpp"

namespace pelto::node_runtime::transfer {

namespace {

const CommandTable<PendingDomain>& table() {
  static const CommandTable<PendingDomain> rows = {
      {"pelto.transfer.prepareReceive", no_params, not_implemented},
      {"pelto.transfer.writeChunk", no_params, not_implemented},
      {"pelto.transfer.status", no_params, not_implemented},
      {"pelto.transfer.commit", no_params, not_implemented},
      {"pelto.transfer.abort", no_params, not_implemented},
      {"pelto.transfer.source.stat", no_params, not_implemented},
      {"pelto.transfer.source.readChunk", no_params, not_implemented},
  };
  return rows;
}

class TransferFactory final : public PendingDomainFactory {
 public:
  TransferFactory() : PendingDomainFactory(kTransferDomain, table()) {}

  // The store starts over an area cleared of abandoned transfers.
  pelto::async::Task<std::shared_ptr<RetainedState>> retain(DomainLoan loan) const override {
    const auto dir = loan.platform->transfers_dir();
    auto prune = pelto::async::run_blocking([dir] { prune_transfer_staging(dir); });
    co_await std::move(prune);
    std::weak_ptr<EventSink> events = loan.events;
    co_return std::make_shared<TransferEngine>(
        dir, [events](const nlohmann::ordered_json& progress) {
          if (auto sink = events.lock()) sink->emit("node-runtime:transfer-progress", progress);
        });
  }
};

}  // namespace

std::shared_ptr<const DomainFactory> transfer_domain() {
  return std::make_shared<TransferFactory>();
}

}  // namespace pelto::node_runtime::transfer
