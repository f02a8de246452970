#pragma once
// The gateway's pelto.transfer.* methods: a peer pushes a file in numbered chunks (prepare,
// write, status, commit, abort) or pulls a local one (source stat and read). A transfer is
// used only by the avatar that prepared it.

#include <memory>
#include <string>
#include <vector>

#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::transfer {

std::vector<std::string> transfer_methods();

class TransferHandler final : public CommandHandler {
 public:
  TransferHandler(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
                  std::shared_ptr<policy::FsPolicyState> fs_policy);

  std::vector<std::string> commands() const override { return transfer_methods(); }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

 private:
  pelto::async::Task<CommandResult> prepare(nlohmann::json params);
  pelto::async::Task<CommandResult> write_chunk(std::string id, nlohmann::json params);
  pelto::async::Task<CommandResult> status(std::string id);
  pelto::async::Task<CommandResult> commit(std::string id);
  pelto::async::Task<CommandResult> abort(std::string id);
  pelto::async::Task<CommandResult> source(const std::string& command, nlohmann::json params);

  std::string avatar_id_;
  std::shared_ptr<TransferEngine> engine_;
  std::shared_ptr<policy::FsPolicyState> fs_policy_;
};

}  // namespace pelto::node_runtime::transfer
