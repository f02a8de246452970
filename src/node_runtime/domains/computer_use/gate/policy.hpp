#pragma once
// What the gate of the acting commands reads before it asks: the policy of unattended work (the
// environment's, which a request may only narrow), the risk of an action, the
// allowed-applications lists of a launch, and the input guard that pauses unattended work while
// a person uses the machine. All of it is pure but the environment and the input face it reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "node_runtime/approvals/approval_window.hpp"
#include "node_runtime/invoke/method_params.hpp"
#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace pelto::node_runtime::computer_use {

using approvals::RiskLevel;

struct CuPolicy {
  bool unattended = false;
  std::vector<std::string> trusted_apps;  // trimmed, lower-cased, none empty
  RiskLevel max_auto_approve_risk = RiskLevel::Medium;
  bool operator==(const CuPolicy&) const = default;
};

// "low" and "high" (trimmed, any case) as themselves, every other text medium.
RiskLevel auto_approve_risk(std::string_view text);
// The comma-separated list trimmed and lower-cased, empty pieces dropped.
std::vector<std::string> split_app_list(std::string_view text);

// What a request's `_cuPolicy` asks: `unattended` when a boolean, the names of `trustedApps` and
// `allowedApps` when arrays (their texts trimmed and lower-cased, empty ones dropped), and
// `maxAutoApproveRisk` when a text.
struct RequestPolicy {
  std::optional<bool> unattended;
  std::optional<std::vector<std::string>> trusted_apps;
  std::optional<std::string> max_auto_approve_risk;
  std::optional<std::vector<std::string>> allowed_apps;
};
RequestPolicy read_request_policy(const MethodParams& params);

// The local policy: PELTO_CU_UNATTENDED, PELTO_CU_TRUSTED_APPS, PELTO_CU_MAX_AUTOAPPROVE_RISK,
// each read afresh; a value that is not UTF-8 counts as unset.
CuPolicy cu_env_policy();
// The request's policy: the local one, narrowed by the request's when its `unattended` is a
// boolean. A request never widens what the user set on this computer.
CuPolicy cu_policy_parse(const RequestPolicy& request);

// The risk of an action on an application of that name (lower-cased substring match of the
// sensitive names first), and of launching it.
RiskLevel action_risk(std::string_view action, std::optional<std::string_view> app_name);
RiskLevel launch_risk(std::optional<std::string_view> app_name);
bool is_sensitive_app_name(std::string_view name);

// The allowed-applications lists of a launch: the local PELTO_CU_ALLOWED_APPS and the
// request's `allowedApps`; a list that is absent or empty after trimming restricts nothing, and
// each list that restricts must allow the launch.
std::vector<std::vector<std::string>> cu_allowed_app_lists(const RequestPolicy& request);
// Nothing when the launch's identifier (what open is given) is allowed by every list; else
// PermissionDenied naming it ("<unknown>" when there is none).
NodeResult<void> check_cu_allowed_apps(const RequestPolicy& request,
                                       const std::optional<std::string>& identifier);

// PELTO_CU_INPUT_GUARD_MS as milliseconds: trimmed, an optional "+", decimal digits; none
// (the guard off) for anything else, an overflow or 0.
std::optional<std::uint64_t> input_guard_ms(std::optional<std::string_view> text);
// The reason to pause unattended input, or none: a locked screen, or an input made by someone
// other than this process within the guard's time. Input whose state cannot be read is not
// paused.
std::optional<std::string> cu_input_guard(const tendril::InputAdapter& input);

}  // namespace pelto::node_runtime::computer_use
