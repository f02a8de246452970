#include "node_runtime/domains/computer_use/gate/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "common/async/race.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/apps/launcher.hpp"
#include "node_runtime/domains/computer_use/apps/waits.hpp"
#include "node_runtime/domains/computer_use/blocking_task.hpp"
#include "node_runtime/domains/computer_use/input/tasks.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "node_runtime/invoke/method_params.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;
using pelto::async::Task;
using pelto::encoding::ascii_lower;
using pelto::encoding::trim_ascii_space;

namespace {

auto logger() { return pelto::log::get("node_runtime::computer_use"); }

// The frontmost application's pid, read as leniently as params are.
std::optional<std::int32_t> pid_member(const json* object, std::string_view key) {
  const json* v = object ? MethodParams(*object).member(key) : nullptr;
  if (!v || !v->is_number_integer()) return std::nullopt;
  const auto pid = v->get<std::int64_t>();
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

std::string normalized(std::string_view text) { return ascii_lower(trim_ascii_space(text)); }

// A point in the main display's pixels as input reaches it, in desktop points: divided by the
// display's pixels per point and rounded, as acting converts it.
std::pair<double, double> in_points(const ScreenPoint& p, double pixels_per_point) {
  return {static_cast<double>(pixels_to_points(p.x, pixels_per_point)),
          static_cast<double>(pixels_to_points(p.y, pixels_per_point))};
}

// Removes the entry and takes the request off the window on every way out of a prompt, a
// cancelled wait included; the prompt lock's guard is released after it.
class PromptCleanup {
 public:
  PromptCleanup(CuApprovalState& state, approvals::ApprovalWindow& window, std::string id)
      : state_(state), window_(window), id_(std::move(id)) {}
  PromptCleanup(const PromptCleanup&) = delete;
  PromptCleanup& operator=(const PromptCleanup&) = delete;
  ~PromptCleanup() {
    state_.remove(id_);
    window_.close_pending(id_);
  }

 private:
  CuApprovalState& state_;
  approvals::ApprovalWindow& window_;
  std::string id_;
};

}  // namespace

bool CuApprovalState::deliver(const std::string& request_id, bool approved) {
  auto slot = take(request_id);
  return slot && slot->set(approved);
}

void CuApprovalState::enable_session_allow_all() { session_allow_all_ = true; }
bool CuApprovalState::session_allow_all() const { return session_allow_all_; }

void CuApprovalState::insert(const std::string& request_id, pelto::async::ReplySlot<bool> slot) {
  std::lock_guard lock(mu_);
  pending_.insert_or_assign(request_id, std::move(slot));
}

std::optional<pelto::async::ReplySlot<bool>> CuApprovalState::take(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

bool CuApprovalState::remove(const std::string& request_id) {
  auto slot = take(request_id);
  if (slot) slot->close();
  return slot.has_value();
}

std::size_t CuApprovalState::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

CuTargets resolve_cu_targets(const CuAction& action, const ReferencePid& reference_pid) {
  CuTargets targets;
  std::vector<tendril::AppRecord> inventory;
  if (auto listed = list_running_apps_within(kInventoryTimeoutMs)) inventory = std::move(*listed);
  const auto named = [&](std::int32_t pid) -> const tendril::AppRecord* {
    auto it = std::find_if(inventory.begin(), inventory.end(),
                           [&](const tendril::AppRecord& r) { return r.pid == pid; });
    return it == inventory.end() || it->name.empty() ? nullptr : &*it;
  };
  const auto add_pid = [&](std::int32_t pid) {
    const tendril::AppRecord* record = named(pid);
    if (!record) {
      targets.complete = false;
      return;
    }
    CuTarget target{pid, record->name, record->bundle_id};
    if (std::find(targets.apps.begin(), targets.apps.end(), target) == targets.apps.end()) {
      targets.apps.push_back(std::move(target));
    }
  };
  bool reached = false;
  if (action.element_path) {
    reached = true;
    auto pid = reference_pid ? reference_pid(*action.element_path) : std::nullopt;
    if (pid) {
      add_pid(*pid);
    } else {
      targets.complete = false;
    }
  }
  const AppLookup lookup = action.launch
                               ? launch_lookup(*action.launch)
                               : AppLookup{action.app, action.bundle_id, action.executable_path};
  if (action.pid) {
    reached = true;
    add_pid(*action.pid);
  } else if (lookup.app || lookup.bundle_id || lookup.executable_path) {
    reached = true;
    if (auto found = resolve_app_pid(lookup)) {
      add_pid(*found);
    } else {
      targets.complete = false;
    }
  }
  if (action.point || action.end) {
    reached = true;
    const double ppp = main_display_pixels_per_point();
    const auto windows = on_screen_cg_windows(list_cg_windows());
    const auto owner_at = [&](const ScreenPoint& pixels, std::optional<std::int32_t>& pid,
                              std::optional<std::string>& name) {
      const auto [x, y] = in_points(pixels, ppp);
      auto top = std::find_if(windows.begin(), windows.end(), [&](const CgWindow& w) {
        return x >= w.left && x <= w.right && y >= w.top && y <= w.bottom;
      });
      if (top == windows.end()) {
        targets.complete = false;
        return;
      }
      pid = top->owner_pid;
      if (const auto* record = named(top->owner_pid)) {
        name = record->name;
      } else if (!top->owner_name.empty()) {
        name = top->owner_name;
      }
      add_pid(top->owner_pid);
    };
    if (action.point) owner_at(*action.point, targets.at_point, targets.owners.point);
    if (action.end) owner_at(*action.end, targets.at_end, targets.owners.end);
  }
  if (!reached) {
    const json front = frontmost_app();
    if (const auto front_pid = pid_member(&front, "pid")) {
      add_pid(*front_pid);
    } else {
      targets.complete = false;
    }
  }
  return targets;
}

RiskLevel cu_target_risk(const CuAction& action, const CuTargets& targets) {
  const bool launch = action.act == "launch_app";
  std::vector<std::string> names;
  for (const auto& app : targets.apps) {
    names.push_back(app.name);
    if (app.bundle_id) names.push_back(*app.bundle_id);
  }
  if (launch) {
    if (action.launch_identifier) names.push_back(*action.launch_identifier);
  } else {
    for (const auto& claimed : {action.app, action.bundle_id, action.executable_path}) {
      if (claimed) names.push_back(*claimed);
    }
  }
  auto risk_of = [&](std::optional<std::string_view> name) {
    return launch ? launch_risk(name) : action_risk(action.act, name);
  };
  RiskLevel risk = risk_of(std::nullopt);
  for (const auto& name : names) risk = std::max(risk, risk_of(name));
  return risk;
}

bool cu_target_trusted(const CuAction& action, const CuTargets& targets, const CuPolicy& policy) {
  const auto& trusted = policy.trusted_apps;
  auto is_trusted = [&](std::string_view text) {
    const std::string v = normalized(text);
    return !v.empty() && std::find(trusted.begin(), trusted.end(), v) != trusted.end();
  };
  for (const auto& app : targets.apps) {
    if (!is_trusted(app.name) && !(app.bundle_id && is_trusted(*app.bundle_id))) return false;
  }
  // A launch is judged on what it opens, which need not be running yet.
  if (action.act == "launch_app") {
    // What open runs is the executable path when there is one: never without asking.
    if (action.executable_path || !action.launch_identifier) return false;
    return is_trusted(*action.launch_identifier);
  }
  return targets.complete && !targets.apps.empty();
}

namespace {

// The user asked in the approval window, once the prompt lock is held; allow-all for the session,
// given meanwhile, passes a non-critical action without asking.
Task<NodeResult<CuGatePass>> ask_user(std::shared_ptr<const CuGate> gate, const CuAction& record,
                                      CuGatePass pass, RiskLevel risk) {
  const std::string& action = record.command;
  const bool critical = risk == RiskLevel::Critical;
  if (!gate->broker) co_return std::unexpected(NodeError::internal(std::string(kNoApprover)));
  auto& broker = *gate->broker;
  approvals::PromptPlace place(broker);
  if (!place) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("Too many approval requests waiting for the user ({}); try again later",
                    broker.max_queued_prompts)));
  }
  auto lock_op = broker.prompt_lock.lock();
  auto prompt = co_await std::move(lock_op);
  if (!critical && gate->state->session_allow_all()) {
    pass.auto_approved = true;
    co_return pass;
  }

  approvals::ApprovalRequest request;
  request.request_id = pelto::encoding::uuid_v4();
  request.command = "cu_" + action;
  request.source = "cu";
  request.risk_level = risk;
  request.kind = "cu";
  request.action = action;
  request.action_description = pass.description;
  if (record.point) request.coordinates = std::pair{record.point->x, record.point->y};
  const std::string id = request.request_id;
  pelto::async::ReplySlot<bool> answer;
  gate->state->insert(id, answer);
  PromptCleanup cleanup(*gate->state, *broker.window, id);

  auto show = broker.window->show(std::move(request));
  if (auto shown = co_await std::move(show); !shown) {
    co_return std::unexpected(
        NodeError::internal("Failed to show CU approval window: " + shown.error()));
  }
  auto answer_op = answer.wait();
  auto deadline_op = broker.clock->sleep_for(gate->approval_timeout);
  auto raced = pelto::async::race(std::move(answer_op), std::move(deadline_op));
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return std::unexpected(
        NodeError::timeout("User did not respond to computer use approval within 30 seconds"));
  }
  const auto approved = std::get<0>(std::move(outcome));
  if (!approved) co_return std::unexpected(NodeError::internal("CU approval channel dropped"));
  if (!*approved) {
    co_return std::unexpected(
        NodeError::permission_denied(fmt::format("User denied computer use action: {}", action)));
  }
  // Lets the approval window give the focus back before input goes anywhere.
  auto pause = broker.clock->sleep_for(gate->after_approval);
  co_await std::move(pause);
  co_return pass;
}

}  // namespace

Task<NodeResult<CuGatePass>> cu_gate(std::shared_ptr<const CuGate> gate, CuAction record) {
  const std::string action = record.command;
  const CuPolicy policy = cu_policy_parse(record.policy);
  if (policy.unattended && gate->input) {
    if (auto reason = cu_input_guard(*gate->input)) {
      logger()->warn("[cu] input guard blocked {} \xe2\x80\x94 {}", action, *reason);
      co_return std::unexpected(
          NodeError::execution_failed(fmt::format("unattended input paused: {}", *reason)));
    }
  }
  auto resolve = run_cu_task([record, ref = gate->reference_pid]() -> NodeResult<CuTargets> {
    return resolve_cu_targets(record, ref);
  });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected(resolved.error());
  CuGatePass pass{false, std::move(*resolved), {}};
  pass.description = describe_cu_action(record, pass.targets.owners);
  const RiskLevel risk = cu_target_risk(record, pass.targets);
  const bool critical = risk == RiskLevel::Critical;
  if (policy.unattended && !critical && risk <= policy.max_auto_approve_risk &&
      cu_target_trusted(record, pass.targets, policy)) {
    logger()->info("[cu] unattended mode auto-approved {}", action);
    pass.auto_approved = true;
    co_return pass;
  }
  if (!critical && gate->state->session_allow_all()) {
    logger()->info("[cu] session_allow_all active, auto-approving {}", action);
    pass.auto_approved = true;
    co_return pass;
  }

  auto asking = ask_user(std::move(gate), record, std::move(pass), risk);
  co_return co_await std::move(asking);
}

}  // namespace pelto::node_runtime::computer_use
