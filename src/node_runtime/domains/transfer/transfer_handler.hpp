#pragma once
// The gateway's pelto.transfer.* methods: a peer pushes a file in numbered chunks (prepare,
// write, status, commit, abort) or pulls a local one (source stat and read). A transfer is
// used only by the avatar that prepared it.

#include <memory>
#include <string>
#include <vector>

#include "node_runtime/domains/transfer/transfer_engine.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/policy/fs_policy.hpp"

namespace pelto::node_runtime::transfer {

// One configuration's transfers: the avatar they belong to, the retained store and the path
// policy their targets and sources are checked against.
class Transfers {
 public:
  Transfers(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
            std::shared_ptr<policy::FsPolicyState> fs_policy);

  pelto::async::Task<CommandResult> prepare(nlohmann::json params);
  // The operations on a transfer already prepared, refused unless this avatar prepared it.
  pelto::async::Task<CommandResult> write_chunk(std::string id, nlohmann::json params);
  pelto::async::Task<CommandResult> status(std::string id);
  pelto::async::Task<CommandResult> commit(std::string id);
  pelto::async::Task<CommandResult> abort(std::string id);
  pelto::async::Task<CommandResult> source_stat(nlohmann::json params);
  pelto::async::Task<CommandResult> source_read(nlohmann::json params);

  NodeResult<> check_owner(const std::string& id) const;

 private:
  std::string avatar_id_;
  std::shared_ptr<TransferEngine> engine_;
  std::shared_ptr<policy::FsPolicyState> fs_policy_;
};

const CommandTable<Transfers>& transfer_table();

// The table over one avatar's transfers.
class TransferHandler final : public TableHandler<Transfers> {
 public:
  TransferHandler(std::string avatar_id, std::shared_ptr<TransferEngine> engine,
                  std::shared_ptr<policy::FsPolicyState> fs_policy);
};

}  // namespace pelto::node_runtime::transfer
