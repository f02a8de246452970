#pragma once
// Asking the user: one exec or sensitive-operation request on screen at a time, a reply
// slot per request, two minutes to answer, and the answer's effects (remembered
// patterns, allow-all for the session). The answer arrives through the front-end
// command approval_response.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/clock/async_clock.hpp"
#include "node_runtime/approvals/approval_window.hpp"
#include "node_runtime/approvals/exec_approvals.hpp"

namespace pelto::node_runtime::approvals {

inline constexpr std::chrono::seconds kApprovalTimeout{120};
// Requests waiting for the user, the one on screen included; more are refused at once.
inline constexpr std::size_t kMaxQueuedPrompts = 64;

// What all approving domains share: the window, the prompt lock that keeps one request on
// screen at a time, and the clock deadlines run on. The application creates one and hands
// it to every context and to computer use.
struct ApprovalBroker {
  ApprovalBroker(std::shared_ptr<ApprovalWindow> window,
                 std::shared_ptr<pelto::clock::AsyncClock> clock)
      : window(std::move(window)), clock(std::move(clock)) {}
  static std::shared_ptr<ApprovalBroker> create(
      std::shared_ptr<ApprovalWindow> window,
      std::shared_ptr<pelto::clock::AsyncClock> clock = pelto::clock::system_async_clock()) {
    return std::make_shared<ApprovalBroker>(std::move(window), std::move(clock));
  }

  std::shared_ptr<ApprovalWindow> window;
  std::shared_ptr<pelto::clock::AsyncClock> clock;
  pelto::async::AsyncMutex prompt_lock;
  std::size_t max_queued_prompts = kMaxQueuedPrompts;
  std::atomic<std::size_t> queued_prompts{0};
};

// One request's place in the broker's queue for the prompt lock; empty when the queue is full.
class PromptPlace {
 public:
  explicit PromptPlace(ApprovalBroker& broker) : broker_(broker) {
    held_ = broker_.queued_prompts.fetch_add(1) < broker_.max_queued_prompts;
    if (!held_) broker_.queued_prompts.fetch_sub(1);
  }
  PromptPlace(const PromptPlace&) = delete;
  PromptPlace& operator=(const PromptPlace&) = delete;
  ~PromptPlace() {
    if (held_) broker_.queued_prompts.fetch_sub(1);
  }
  explicit operator bool() const { return held_; }

 private:
  ApprovalBroker& broker_;
  bool held_ = false;
};

// The risk shown for a program, from its base name (exact, case-sensitive).
RiskLevel exec_risk_level(std::string_view program);

// Asks whether the validated program may run. `unverified_text`, when given, is the
// caller's own rendering of the command, shown beside it and never used to decide.
pelto::async::Task<NodeResult<>> check_exec_approval(
    std::shared_ptr<ExecApprovalContext> context, std::string program,
    std::vector<std::string> args, std::optional<std::string> unverified_text = std::nullopt);

// Asks before a sensitive operation of another domain ("clipboard.read", "fs.write", ...).
pelto::async::Task<NodeResult<>> approve_sensitive_op(std::shared_ptr<ExecApprovalContext> context,
                                                      std::string operation,
                                                      std::string description);

// Every configuration's service over one broker: one approval window over `app` and one
// prompt at a time for all of them.
ApprovalServiceFactory exec_approval_services(std::shared_ptr<AppHandle> app);
// The same over a broker the caller keeps (to answer its window's requests).
ApprovalServiceFactory exec_approval_services(std::shared_ptr<ApprovalBroker> broker);
// The broker exec_approval_services(app) builds: one approval window over `app`.
std::shared_ptr<ApprovalBroker> approval_broker(std::shared_ptr<AppHandle> app);

// The computer-use domain's own pending answers, registered with the runtime.
class ComputerUseApprovals {
 public:
  virtual ~ComputerUseApprovals() = default;
  // Removes the request's entry and sends `approved` on it; false when there was no entry
  // or its waiter had gone.
  virtual bool deliver(const std::string& request_id, bool approved) = 0;
  virtual void enable_session_allow_all() = 0;
};

// The front-end command approval_response, after its argument was read: settles the
// window's request and hands the answer to whichever waiter registered it.
void deliver_approval_response(ApprovalWindow& window, const ExecApprovalContexts& contexts,
                               ComputerUseApprovals* computer_use,
                               const ApprovalResponse& response);

// The same, from the command's raw `response` argument; the reader's message on a bad one.
std::expected<void, std::string> approval_response(ApprovalWindow& window,
                                                   const ExecApprovalContexts& contexts,
                                                   ComputerUseApprovals* computer_use,
                                                   const pelto::json::Value& response);

}  // namespace pelto::node_runtime::approvals
