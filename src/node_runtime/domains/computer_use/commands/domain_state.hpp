#pragma once
// What every command of the domain shares for the life of the configuration that built it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "common/clock/async_clock.hpp"
#include "node_runtime/app_handle.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/computer_use/gate/gate.hpp"
#include "node_runtime/domains/computer_use/gate/step.hpp"
#include "node_runtime/invoke/audit_log.hpp"

namespace pelto::node_runtime::platform {
class NodePlatform;
}
namespace pelto::desktop {
class TextRecognizer;
}
namespace tendril {
class SystemAdapter;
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
  std::shared_ptr<const tendril::SystemAdapter> displays;  // null: the live desktop's
  std::shared_ptr<desktop::TextRecognizer> recognizer;     // what screenshots' texts are read by
  // What pauses and the tree read's limit wait on.
  std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock();
  // The screenshots handed out, for verification to take again as they were taken.
  std::shared_ptr<ScreenshotRecords> screenshots;
  std::once_flag screenshots_made;
};

}  // namespace pelto::node_runtime::computer_use
