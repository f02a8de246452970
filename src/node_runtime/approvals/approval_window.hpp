#pragma once
// The window labelled "approval": the one request it shows, opening or reusing it,
// handing the request to its page, and giving the focus back to the application that
// had it once the request is settled. Exec prompts, sensitive-operation prompts and
// computer use all show their requests here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task.hpp"
#include "common/json/json.hpp"
#include "node_runtime/app_handle.hpp"
#include "platform/desktop/faces/workspace.hpp"

namespace pelto::node_runtime::approvals {

enum class RiskLevel : std::uint8_t { Low, Medium, High, Critical };
std::string_view risk_level_name(RiskLevel level);

struct ApprovalRequest {
  std::string request_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> source;
  RiskLevel risk_level = RiskLevel::Low;
  std::string kind;  // "exec", "sensitive_op" or "cu"
  std::optional<std::string> action;
  std::optional<std::string> action_description;
  std::optional<std::string> screenshot_base64;
  std::optional<std::pair<double, double>> coordinates;
};

// The event payload and the answer of get_pending_approval.
nlohmann::ordered_json approval_request_json(const ApprovalRequest& request);

// The user's answer, as the approval page sends it.
struct ApprovalResponse {
  std::string request_id;
  bool approved = false;
  bool remember = false;
  bool session_allow_all = false;
  bool operator==(const ApprovalResponse&) const = default;
};

// An object (keys in any order, a repeated key refused) or an array of three or four values.
pelto::json::Result<ApprovalResponse> read_approval_response(const pelto::json::Value& value);

inline constexpr std::string_view kApprovalWindowLabel = "approval";
inline constexpr std::string_view kApprovalRequestEvent = "node-runtime:approval-request";

struct ApprovalWindowOptions {
  // Lets a newly built page load before the request event is sent to it.
  std::chrono::milliseconds creation_pause{200};
};

// Held by shared pointer: the focus hand-back it schedules holds it weakly.
class ApprovalWindow : public std::enable_shared_from_this<ApprovalWindow> {
 public:
  ApprovalWindow(std::shared_ptr<AppHandle> app, std::shared_ptr<desktop::Workspace> workspace,
                 ApprovalWindowOptions options = {});

  // Makes `request` the pending one and puts it on screen.
  pelto::async::Task<AppResult<>> show(ApprovalRequest request);
  // Settles the pending request when it has this id and schedules the focus hand-back.
  bool close_pending(std::string_view request_id);
  // Main thread: hides the window and re-activates the previous application, unless a
  // newer request has taken the window over since `generation` was settled.
  void restore_previous_app(std::uint64_t generation);

  std::optional<ApprovalRequest> pending() const;
  // The pending request's JSON form, or null.
  nlohmann::ordered_json pending_json() const;
  std::uint64_t generation() const;
  const std::shared_ptr<AppHandle>& app() const { return app_; }

  // The window size for a request, in logical points.
  static std::pair<double, double> size_for(const ApprovalRequest& request);

 private:
  void deactivate_self_fallback();

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<desktop::Workspace> workspace_;
  ApprovalWindowOptions options_;

  mutable std::mutex mu_;
  std::optional<ApprovalRequest> pending_;
  std::uint64_t generation_ = 0;
  std::int64_t previous_pid_ = 0;
  bool restore_pending_ = false;
};

}  // namespace pelto::node_runtime::approvals
