#include "node_runtime/approvals/approval_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <variant>

#include "common/async/race.hpp"
#include "common/async/reply_slot.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/live_desktop.hpp"

namespace pelto::node_runtime::approvals {

namespace asio = boost::asio;
using pelto::async::Task;

namespace {

auto logger() { return pelto::log::get("node_runtime::exec_approvals"); }

// Removes the request's entry and settles the window's request unless the wait ended in a
// way that already did; a waiter cancelled from outside thereby closes its own prompt.
class PendingCleanup {
 public:
  PendingCleanup(ExecApprovalContext& context, ApprovalWindow& window, std::string request_id)
      : context_(context), window_(window), request_id_(std::move(request_id)) {}
  PendingCleanup(const PendingCleanup&) = delete;
  PendingCleanup& operator=(const PendingCleanup&) = delete;
  ~PendingCleanup() {
    if (!armed_) return;
    (void)context_.take_pending(request_id_);
    window_.close_pending(request_id_);
  }
  void dismiss() { armed_ = false; }

 private:
  ExecApprovalContext& context_;
  ApprovalWindow& window_;
  std::string request_id_;
  bool armed_ = true;
};

NodeError prompt_queue_full(const ApprovalBroker& broker) {
  return NodeError::execution_failed(
      fmt::format("Too many approval requests waiting for the user ({}); try again later",
                  broker.max_queued_prompts));
}

// Registers the request, shows it and waits for the answer for at most two minutes.
Task<NodeResult<ApprovalResponse>> ask_user(std::shared_ptr<ExecApprovalContext> context,
                                            ApprovalRequest request) {
  auto broker = context->broker();
  const std::string id = request.request_id;
  pelto::async::ReplySlot<ApprovalResponse> reply;
  context->insert_pending(id, reply);
  PendingCleanup cleanup(*context, *broker->window, id);

  auto show = broker->window->show(std::move(request));
  auto shown = co_await std::move(show);
  if (!shown) {
    co_return std::unexpected(
        NodeError::internal("Failed to show approval window: " + shown.error()));
  }

  auto answer_op = reply.wait();
  auto deadline_op = broker->clock->sleep_for(kApprovalTimeout);
  auto raced = pelto::async::race(std::move(answer_op), std::move(deadline_op));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return std::unexpected(
        NodeError::timeout("User did not respond to approval request within 2 minutes"));
  }
  auto answer = std::get<0>(std::move(outcome));
  if (!answer) {
    co_return std::unexpected(NodeError::internal("Approval response channel dropped"));
  }
  // approval_response has already removed the entry and settled the window.
  cleanup.dismiss();
  co_return std::move(*answer);
}

// A prompt that was answered, or skipped because the session allows everything by the time
// the prompt is free; the prompt stays held as long as the outcome lives.
struct Prompted {
  pelto::async::AsyncMutex::Guard prompt;
  std::optional<ApprovalResponse> answer;  // none: allowed without asking
};

// Queues for the prompt, shows `request` under a fresh id and waits for the answer. An
// approval that allows all for the session turns that on (`via` names the asker in the log).
// `always_ask` shows the request even while the session allows everything.
Task<NodeResult<Prompted>> prompt_user(std::shared_ptr<ExecApprovalContext> context,
                                       ApprovalRequest request, std::string_view via,
                                       bool always_ask = false) {
  auto broker = context->broker();
  PromptPlace place(*broker);
  if (!place) co_return std::unexpected(prompt_queue_full(*broker));
  auto lock_op = broker->prompt_lock.lock();
  Prompted out;
  out.prompt = co_await std::move(lock_op);
  if (!always_ask && context->session_allow_all()) co_return out;

  request.request_id = pelto::encoding::uuid_v4();
  auto ask = ask_user(context, std::move(request));
  auto answer = co_await std::move(ask);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->approved && answer->session_allow_all) {
    context->set_session_allow_all(true);
    logger()->info("[exec_approvals] session_allow_all enabled by user{}", via);
  }
  out.answer = std::move(*answer);
  co_return out;
}

// Appends the pattern once and rewrites the file; a failed save keeps the pattern in memory.
Task<void> remember_pattern(std::shared_ptr<ExecApprovalContext> context, std::string pattern,
                            bool deny) {
  auto op = context->lock_config();
  auto config = co_await std::move(op);
  auto& list = deny ? config->denylist : config->allowlist;
  if (std::find(list.begin(), list.end(), pattern) != list.end()) co_return;
  list.push_back(std::move(pattern));
  auto save = store_approval_config(context->config_path(), *config);
  if (auto r = co_await std::move(save); !r) {
    logger()->warn("[exec_approvals] failed to save remembered pattern: {}", r.error().display());
  }
}

}  // namespace

RiskLevel exec_risk_level(std::string_view program) {
  const auto slash = program.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? program : program.substr(slash + 1);
  static constexpr std::array<std::string_view, 7> kHigh = {"rm", "rmdir", "format",  "mkfs",
                                                            "dd", "fdisk", "diskutil"};
  static constexpr std::array<std::string_view, 16> kMedium = {
      "chmod",   "chown", "sudo", "su",  "pip",    "pip3",   "npm",     "apt",
      "apt-get", "brew",  "yum",  "dnf", "pacman", "docker", "kubectl", "terraform"};
  if (std::find(kHigh.begin(), kHigh.end(), base) != kHigh.end()) return RiskLevel::High;
  if (std::find(kMedium.begin(), kMedium.end(), base) != kMedium.end()) return RiskLevel::Medium;
  return RiskLevel::Low;
}

Task<NodeResult<>> check_exec_approval(std::shared_ptr<ExecApprovalContext> context,
                                       std::string program, std::vector<std::string> args,
                                       std::optional<std::string> unverified_text) {
  ApprovalRequest request;
  request.command = program;
  request.args = std::move(args);
  request.risk_level = exec_risk_level(program);
  request.kind = "exec";
  if (unverified_text) request.action_description = "Unverified command text: " + *unverified_text;

  auto prompt = prompt_user(context, std::move(request), "");
  auto prompted = co_await std::move(prompt);
  if (!prompted) co_return std::unexpected(prompted.error());
  const auto& answer = prompted->answer;
  if (!answer) co_return NodeResult<>{};

  if (answer->approved) {
    if (answer->remember) {
      auto op = remember_pattern(context, remembered_allow_pattern(program), false);
      co_await std::move(op);
    }
    co_return NodeResult<>{};
  }
  if (answer->remember) {
    auto op = remember_pattern(context, remembered_deny_pattern(program), true);
    co_await std::move(op);
  }
  co_return std::unexpected(
      NodeError::permission_denied("User denied execution of '" + program + "'"));
}

Task<NodeResult<>> approve_sensitive_op(std::shared_ptr<ExecApprovalContext> context,
                                        std::string operation, std::string description) {
  {
    auto op = context->lock_config();
    auto config = co_await std::move(op);
    if (config->security == SecurityMode::Deny) {
      co_return std::unexpected(
          NodeError::permission_denied("Operation '" + operation + "' denied: security=deny"));
    }
    if (context->session_allow_all()) co_return NodeResult<>{};
    const bool always = config->ask == AskMode::Always;
    if (config->security == SecurityMode::Full && !always) {
      co_return NodeResult<>{};
    }
    if (config->security == SecurityMode::Allowlist && !always &&
        operation == "clipboard.hasImage") {
      co_return NodeResult<>{};
    }
  }

  ApprovalRequest request;
  request.command = operation;
  request.args = {description};
  request.risk_level = RiskLevel::Medium;
  request.kind = "sensitive_op";
  request.action = operation;
  request.action_description = description;

  auto prompt = prompt_user(context, std::move(request), " (via sensitive_op)");
  auto prompted = co_await std::move(prompt);
  if (!prompted) co_return std::unexpected(prompted.error());
  if (!prompted->answer || prompted->answer->approved) co_return NodeResult<>{};
  co_return std::unexpected(
      NodeError::permission_denied("User denied operation '" + operation + "'"));
}

Task<NodeResult<>> ExecApprovalContext::approve_sensitive_op(std::string operation,
                                                             std::string description) {
  return approvals::approve_sensitive_op(shared_from_this(), std::move(operation),
                                         std::move(description));
}

Task<NodeResult<>> ExecApprovalContext::approve_exec(std::string program,
                                                     std::vector<std::string> args,
                                                     std::optional<std::string> unverified_text) {
  ExecDecision decision;
  {
    auto op = lock_config();
    auto config = co_await std::move(op);
    auto decided = decide_exec(*config, session_allow_all(), program, args);
    if (!decided) co_return std::unexpected(decided.error());
    decision = *decided;
  }
  if (decision == ExecDecision::Allow) co_return NodeResult<>{};
  auto ask = check_exec_approval(shared_from_this(), std::move(program), std::move(args),
                                 std::move(unverified_text));
  co_return co_await std::move(ask);
}

Task<NodeResult<>> ExecApprovalContext::replace_exec_policy(nlohmann::json policy) {
  constexpr std::string_view kOperation = "system.execApprovals.set";
  auto next = read_approval_config(pelto::json::from_nlohmann(policy));
  if (!next) {
    co_return std::unexpected(
        NodeError::validation_failed("Invalid approval config: " + next.error().message));
  }
  ApprovalConfig before;
  {
    auto op = lock_config();
    auto config = co_await std::move(op);
    if (policy_loosenings(*config, *next).empty()) {
      // Only tightening: in force at once, and only once it is on disk.
      auto save = store_approval_config(config_path_, *next);
      if (auto saved = co_await std::move(save); !saved) co_return std::unexpected(saved.error());
      *config = std::move(*next);
      co_return NodeResult<>{};
    }
    before = *config;
  }

  // The party the policy guards against must not be able to widen it: the user decides, and
  // even a session that allows every command is asked, since the change outlives it.
  const std::vector<std::string> changes = policy_loosenings(before, *next);
  std::string description = "Loosen the exec policy: ";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) description += "; ";
    description += changes[i];
  }
  ApprovalRequest request;
  request.command = std::string(kOperation);
  request.args = changes;
  request.risk_level = RiskLevel::High;
  request.kind = "sensitive_op";
  request.action = std::string(kOperation);
  request.action_description = description;
  auto prompt = prompt_user(shared_from_this(), std::move(request),
                            " (via system.execApprovals.set)", /*always_ask=*/true);
  auto prompted = co_await std::move(prompt);
  if (!prompted) co_return std::unexpected(prompted.error());
  if (!prompted->answer || !prompted->answer->approved) {
    co_return std::unexpected(
        NodeError::permission_denied("User denied operation '" + std::string(kOperation) + "'"));
  }

  auto op = lock_config();
  auto config = co_await std::move(op);
  // What the user approved was this change to that policy; another change made meanwhile
  // would turn it into a different one.
  if (*config != before) {
    co_return std::unexpected(NodeError::execution_failed(
        "The exec policy changed while the user was asked; nothing was changed"));
  }
  auto save = store_approval_config(config_path_, *next);
  if (auto saved = co_await std::move(save); !saved) co_return std::unexpected(saved.error());
  *config = std::move(*next);
  co_return NodeResult<>{};
}

std::shared_ptr<ApprovalBroker> approval_broker(std::shared_ptr<AppHandle> app) {
  return ApprovalBroker::create(
      std::make_shared<ApprovalWindow>(std::move(app), desktop::shared_workspace()));
}

ApprovalServiceFactory exec_approval_services(std::shared_ptr<AppHandle> app) {
  return exec_approval_services(approval_broker(std::move(app)));
}

ApprovalServiceFactory exec_approval_services(std::shared_ptr<ApprovalBroker> broker) {
  return [broker](const std::filesystem::path& security_dir) -> std::shared_ptr<ApprovalService> {
    return ExecApprovalContext::create(security_dir, broker);
  };
}

void deliver_approval_response(ApprovalWindow& window, const ExecApprovalContexts& contexts,
                               ComputerUseApprovals* computer_use,
                               const ApprovalResponse& response) {
  if (!window.close_pending(response.request_id)) {
    logger()->info("Ignoring response for inactive approval {}", response.request_id);
    return;
  }
  for (const auto& context : contexts) {
    if (auto slot = context->take_pending(response.request_id)) slot->set(response);
  }
  if (computer_use) {
    const bool sent = computer_use->deliver(response.request_id, response.approved);
    if (response.approved && sent && response.session_allow_all) {
      computer_use->enable_session_allow_all();
      logger()->info("[cu] session_allow_all enabled by user");
    }
  }
}

std::expected<void, std::string> approval_response(ApprovalWindow& window,
                                                   const ExecApprovalContexts& contexts,
                                                   ComputerUseApprovals* computer_use,
                                                   const pelto::json::Value& response) {
  auto parsed = read_approval_response(response);
  if (!parsed) return std::unexpected(parsed.error().message);
  deliver_approval_response(window, contexts, computer_use, *parsed);
  return {};
}

}  // namespace pelto::node_runtime::approvals
