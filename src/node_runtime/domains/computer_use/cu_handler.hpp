#pragma once
// The computer-use handler: every command is logged, the acting ones pass the gate first, the
// table's row carries the command out raced against the invocation's token, and an acting step
// that got past the gate ends in a step event to the pages and a line of the private audit file,
// however it ended (cancelled and timed out included).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/async_clock.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/computer_use/cu_gate.hpp"
#include "node_runtime/domains/computer_use/cu_step.hpp"
#include "node_runtime/invoke/audit_log.hpp"
#include "node_runtime/invoke/command_table.hpp"

namespace pelto::node_runtime::platform {
class NodePlatform;
}
namespace pelto::desktop {
class DisplayServices;
}

namespace pelto::node_runtime::computer_use {

class GroundingOrchestrator;
class ScreenshotRecords;

// What the handler keeps for the life of the configuration that built it: the pending answers
// and the session's allow-all flag live in `approvals`, the accessibility reads one caller
// may reuse in `grounding`.
struct CuDomain {
  std::shared_ptr<AppHandle> app;                     // the pages' events; may be null
  std::filesystem::path data_dir;                     // holds the audit folder
  std::shared_ptr<approvals::ApprovalBroker> broker;  // null: nothing can be asked
  std::shared_ptr<CuApprovalState> approvals = std::make_shared<CuApprovalState>();
  ReferencePid reference_pid;  // none yet: a reference counts as unresolved
  WallClockFn wall_clock = WallClock::now;
  std::atomic<std::uint32_t> steps{0};
  CuAuditWarnings audit_warnings;
  std::shared_ptr<const GroundingOrchestrator> grounding;  // null: one is built per call
  std::shared_ptr<const platform::NodePlatform> platform;  // the screenshot tool; may be null
  std::shared_ptr<desktop::DisplayServices> displays;      // null: the live desktop's
  // What pauses and the tree read's limit wait on.
  std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock();
  // The screenshots handed out, for verification to take again as they were taken.
  std::shared_ptr<ScreenshotRecords> screenshots;
  std::once_flag screenshots_made;
};

enum class CuClass { ReadOnly, Gated, Other };
// Exact and case-sensitive.
CuClass cu_command_class(std::string_view command);

class ComputerUseHandler final : public CommandHandler {
 public:
  // `table` outlives the handler (tables are static).
  ComputerUseHandler(std::shared_ptr<CuDomain> domain, const CommandTable<CuDomain>& table)
      : domain_(std::move(domain)), table_(table) {}

  std::vector<std::string> commands() const override { return table_.names(); }
  pelto::async::Task<CommandResult> handle(InvokeRequest request,
                                           pelto::async::CancellationToken token) override;

  const std::shared_ptr<CuDomain>& domain() const { return domain_; }

 private:
  std::shared_ptr<CuDomain> domain_;
  const CommandTable<CuDomain>& table_;
};

}  // namespace pelto::node_runtime::computer_use
