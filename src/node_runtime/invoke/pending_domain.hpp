#pragma once
// A command domain whose method list is final but whose commands are not
// built yet: each listed command answers ExecutionFailed "<command> is not
// implemented yet", any other name CommandNotFound, as real domains do.

#include <string>
#include <vector>

#include "common/async/cancellation_token.hpp"
#include "common/async/task.hpp"
#include "node_runtime/invoke/command_handler.hpp"

namespace pelto::node_runtime {

class PendingDomain : public CommandHandler {
 public:
  explicit PendingDomain(std::vector<std::string> methods) : methods_(std::move(methods)) {}
  std::vector<std::string> commands() const override { return methods_; }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

 private:
  std::vector<std::string> methods_;
};

}  // namespace pelto::node_runtime
