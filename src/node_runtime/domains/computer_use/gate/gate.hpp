#pragma once
// The gate of the acting commands (cu_act, cu_launch_app): whether the command may run without
// asking, must be approved by the user in the approval window, or is refused. Trust and risk
// are judged on the applications the action can actually reach, resolved on this computer,
// never on the names a request claims; the answer only ever comes from the user through the
// approval window's answer path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/reply_slot.hpp"
#include "common/async/task.hpp"
#include "node_runtime/approvals/approval_requests.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/gate/action.hpp"
#include "node_runtime/domains/computer_use/gate/policy.hpp"
#include "node_runtime/domains/computer_use/input/targets.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::chrono::seconds kCuApprovalTimeout{30};
inline constexpr std::chrono::milliseconds kCuAfterApproval{300};

// The pending answers of this domain's prompts and the session's allow-all flag.
class CuApprovalState final : public approvals::ComputerUseApprovals {
 public:
  bool deliver(const std::string& request_id, bool approved) override;
  void enable_session_allow_all() override;
  bool session_allow_all() const;

  void insert(const std::string& request_id, pelto::async::ReplySlot<bool> slot);
  // Removes the entry (closing its slot); false when it was gone.
  bool remove(const std::string& request_id);
  std::size_t pending() const;

 private:
  std::optional<pelto::async::ReplySlot<bool>> take(const std::string& request_id);

  mutable std::mutex mu_;
  std::map<std::string, pelto::async::ReplySlot<bool>, std::less<>> pending_;
  std::atomic<bool> session_allow_all_{false};
};

// The pid of a saved reference's element, or none when it cannot be loaded.
using ReferencePid = std::function<std::optional<std::int32_t>(std::string_view ref)>;

// Blocking: the applications the action reaches: a reference's saved entry; the process acting
// would activate (its pid, else the one application that its name, bundle id or executable
// path names; for a launch, the one its launch identifier names); the owner of the top
// on-screen window under each input point; else the frontmost application. Named from the
// application inventory.
CuTargets resolve_cu_targets(const CuAction& action, const ReferencePid& reference_pid);

struct CuGate {
  std::shared_ptr<approvals::ApprovalBroker> broker;
  std::shared_ptr<CuApprovalState> state = std::make_shared<CuApprovalState>();
  std::shared_ptr<const tendril::InputAdapter> input;  // null: no guard on the user's input
  ReferencePid reference_pid;
  std::chrono::milliseconds approval_timeout = kCuApprovalTimeout;
  std::chrono::milliseconds after_approval = kCuAfterApproval;
};

struct CuGatePass {
  bool auto_approved = false;
  // What the decision was made on, for acting to check again.
  CuTargets targets;
  // The action as the user is (or would have been) shown it.
  std::string description;
};

// The risk of the action over every application it reaches and every name it claims (a
// launch: its launch identifier).
RiskLevel cu_target_risk(const CuAction& action, const CuTargets& targets);
// Whether every application reached is trusted by the policy (nothing reached: not trusted);
// a launch needs its launch identifier trusted, and never an executable path.
bool cu_target_trusted(const CuAction& action, const CuTargets& targets, const CuPolicy& policy);

// The gate for the action, under the local policy as its request narrows it.
pelto::async::Task<NodeResult<CuGatePass>> cu_gate(std::shared_ptr<const CuGate> gate,
                                                   CuAction action);

}  // namespace pelto::node_runtime::computer_use
