#include "node_runtime/domains/filesystem/filesystem_handler.hpp"

#include <algorithm>
#include <optional>

#include "node_runtime/domains/filesystem/fs_mutate.hpp"
#include "node_runtime/domains/filesystem/fs_params.hpp"
#include "node_runtime/domains/filesystem/fs_read_write.hpp"
#include "node_runtime/domains/filesystem/fs_walk.hpp"

namespace pelto::node_runtime::filesystem {

namespace {

// What the user is asked before a method that changes the disk; none for the others.
std::optional<std::string> approval_description(const std::string& command,
                                                const nlohmann::json& params) {
  if (command == "fs.write") return "Write file: " + describe_param(params, "path");
  if (command == "fs.move")
    return "Move: " + describe_param(params, "from") + " \u2192 " + describe_param(params, "to");
  if (command == "fs.copy")
    return "Copy: " + describe_param(params, "from") + " \u2192 " + describe_param(params, "to");
  if (command == "fs.delete") return "Delete: " + describe_param(params, "path");
  if (command == "fs.mkdir") return "Create directory: " + describe_param(params, "path");
  return std::nullopt;
}

pelto::async::Task<CommandResult> start_operation(const std::string& command,
                                                  std::shared_ptr<FsPolicyState> policy,
                                                  nlohmann::json params) {
  if (command == "fs.read") return fs_read_op(std::move(policy), std::move(params));
  if (command == "fs.write") return fs_write_op(std::move(policy), std::move(params));
  if (command == "fs.list") return fs_list_op(std::move(policy), std::move(params));
  if (command == "fs.stat") return fs_stat_op(std::move(policy), std::move(params));
  if (command == "fs.tree") return fs_tree_op(std::move(policy), std::move(params));
  if (command == "fs.search") return fs_search_op(std::move(policy), std::move(params));
  if (command == "fs.move") return fs_move_op(std::move(policy), std::move(params));
  if (command == "fs.copy") return fs_copy_op(std::move(policy), std::move(params));
  if (command == "fs.delete") return fs_delete_op(std::move(policy), std::move(params));
  return fs_mkdir_op(std::move(policy), std::move(params));
}

}  // namespace

std::vector<std::string> fs_methods() {
  return {"fs.read",   "fs.write", "fs.list", "fs.stat",   "fs.tree",
          "fs.search", "fs.move",  "fs.copy", "fs.delete", "fs.mkdir"};
}

FilesystemHandler::FilesystemHandler(std::shared_ptr<SensitiveOperationApprover> approver,
                                     std::shared_ptr<FsPolicyState> policy)
    : approver_(std::move(approver)), policy_(std::move(policy)) {}

pelto::async::Task<CommandResult> FilesystemHandler::handle(InvokeRequest request,
                                                            pelto::async::CancellationToken) {
  const std::string command = std::move(request.command);
  nlohmann::json params = std::move(request.params);
  const auto methods = fs_methods();
  if (std::find(methods.begin(), methods.end(), command) == methods.end()) {
    co_return std::unexpected(NodeError::command_not_found(command));
  }
  if (auto description = approval_description(command, params)) {
    if (!approver_)
      co_return std::unexpected(NodeError::internal("No approver for sensitive operations"));
    auto approval = approver_->approve_sensitive_op(command, std::move(*description));
    auto approved = co_await std::move(approval);
    if (!approved) co_return std::unexpected(approved.error());
  }
  auto operation = start_operation(command, policy_, std::move(params));
  co_return co_await std::move(operation);
}

}  // namespace pelto::node_runtime::filesystem
