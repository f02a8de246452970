#include "node_runtime/domains/computer_use/cu_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "common/async/race.hpp"
#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"
#include "node_runtime/domains/computer_use/app_launcher.hpp"
#include "node_runtime/domains/computer_use/cu_requests.hpp"
#include "node_runtime/domains/computer_use/gui_shared.hpp"
#include "node_runtime/domains/computer_use/wait_runtime.hpp"
#include "node_runtime/invoke/command_table.hpp"
#include "platform/desktop/live_desktop.hpp"

namespace pelto::node_runtime::computer_use {

using nlohmann::json;
using pelto::async::Task;
using pelto::encoding::ascii_lower;
using pelto::encoding::trim_ascii_space;

namespace {

auto logger() { return pelto::log::get("node_runtime::computer_use"); }

std::optional<std::int32_t> pid_member(const json* object, std::string_view key) {
  const json* v = object ? json_member(*object, key) : nullptr;
  if (!v || !v->is_number_integer()) return std::nullopt;
  const auto pid = v->get<std::int64_t>();
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

std::string normalized(std::string_view text) { return ascii_lower(trim_ascii_space(text)); }

// The points input would go to, in desktop points: `x`/`y` as they are, and the start and end
// of `coordinates`.`screen` (physical pixels, finite and not negative) converted as acting
// converts them, divided by the main display's pixels per point and rounded.
std::vector<std::pair<double, double>> input_points(const json& params, double pixels_per_point) {
  std::vector<std::pair<double, double>> out;
  const json* x = json_member(params, "x");
  const json* y = json_member(params, "y");
  if (x && y && x->is_number() && y->is_number())
    out.emplace_back(x->get<double>(), y->get<double>());
  const json* coordinates = json_member(params, "coordinates");
  const json* screen = coordinates ? json_member(*coordinates, "screen") : nullptr;
  for (auto [kx, ky] : {std::pair{"x", "y"}, std::pair{"endX", "endY"}}) {
    const json* a = screen ? json_member(*screen, kx) : nullptr;
    const json* b = screen ? json_member(*screen, ky) : nullptr;
    if (!a || !b || !a->is_number() || !b->is_number()) continue;
    double px = a->get<double>(), py = b->get<double>();
    if (!std::isfinite(px) || !std::isfinite(py) || px < 0 || py < 0) continue;
    if (pixels_per_point > 1) {
      px = std::round(px / pixels_per_point);
      py = std::round(py / pixels_per_point);
    }
    out.emplace_back(px, py);
  }
  return out;
}

// The element reference acting would use: `elementPath`, else `element`.`path`, else
// `elementId`.
std::optional<std::string> element_reference(const json& params) {
  if (auto path = json_text(params, "elementPath")) return path;
  if (const json* element = json_member(params, "element")) {
    if (auto path = json_text(*element, "path")) return path;
  }
  return json_text(params, "elementId");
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

double main_display_pixels_per_point() {
  auto faces = desktop::live_desktop_faces();
  if (!faces) return 1.0;
  auto& displays = *faces->displays;
  const auto main = displays.main_display_id();
  const auto points = displays.display_pixels_wide(main);
  const auto mode = displays.display_copy_mode(main);
  if (points == 0 || !mode) return 1.0;
  const double factor = static_cast<double>(mode->pixel_width) / static_cast<double>(points);
  return std::isfinite(factor) && factor >= 1 ? factor : 1.0;
}

CuTargets resolve_cu_targets(const json& params, const ReferencePid& reference_pid) {
  CuTargets targets;
  std::vector<tendril::AppRecord> inventory;
  if (auto listed = list_running_apps_within(kInventoryTimeoutMs)) inventory = std::move(*listed);
  const auto add_pid = [&](std::int32_t pid) {
    auto it = std::find_if(inventory.begin(), inventory.end(),
                           [&](const tendril::AppRecord& r) { return r.pid == pid; });
    if (it == inventory.end() || it->name.empty()) {
      targets.complete = false;
      return;
    }
    CuTarget target{pid, it->name, it->bundle_id};
    if (std::find(targets.apps.begin(), targets.apps.end(), target) == targets.apps.end()) {
      targets.apps.push_back(std::move(target));
    }
  };
  bool reached = false;
  if (auto ref = element_reference(params)) {
    reached = true;
    auto pid = reference_pid ? reference_pid(*ref) : std::nullopt;
    if (pid) {
      add_pid(*pid);
    } else {
      targets.complete = false;
    }
  }
  std::optional<std::int32_t> pid = pid_member(&params, "pid");
  if (!pid) pid = pid_member(&params, "appPid");
  if (!pid) pid = pid_member(json_member(params, "target"), "pid");
  AppLookup lookup{json_text(params, "app"), json_text(params, "bundleId"),
                   json_text(params, "executablePath")};
  if (pid) {
    reached = true;
    add_pid(*pid);
  } else if (lookup.app || lookup.bundle_id || lookup.executable_path) {
    reached = true;
    if (auto found = resolve_app_pid(lookup)) {
      add_pid(*found);
    } else {
      targets.complete = false;
    }
  }
  if (const auto points = input_points(params, main_display_pixels_per_point()); !points.empty()) {
    reached = true;
    const auto windows = on_screen_cg_windows(list_cg_windows());
    for (const auto& [x, y] : points) {
      auto top = std::find_if(windows.begin(), windows.end(), [&](const CgWindow& w) {
        return x >= w.left && x <= w.right && y >= w.top && y <= w.bottom;
      });
      if (top == windows.end()) {
        targets.complete = false;
      } else {
        add_pid(top->owner_pid);
      }
    }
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

std::string cu_target_action(std::string_view action, const json& params) {
  if (action != "act") return std::string(action);
  return json_text(params, "act").value_or("act");
}

RiskLevel cu_target_risk(std::string_view target_action, const json& params,
                         const CuTargets& targets) {
  const bool launch = target_action == "launch_app";
  std::vector<std::string> names;
  for (const auto& app : targets.apps) {
    names.push_back(app.name);
    if (app.bundle_id) names.push_back(*app.bundle_id);
  }
  for (std::string_view key : {"app", "bundleId", "executablePath"}) {
    if (auto v = json_text(params, key)) names.push_back(std::move(*v));
  }
  auto risk_of = [&](std::optional<std::string_view> name) {
    return launch ? launch_risk(name) : action_risk(target_action, name);
  };
  RiskLevel risk = risk_of(std::nullopt);
  for (const auto& name : names) risk = std::max(risk, risk_of(name));
  return risk;
}

bool cu_target_trusted(std::string_view target_action, const json& params, const CuTargets& targets,
                       const CuPolicy& policy) {
  const auto& trusted = policy.trusted_apps;
  auto is_trusted = [&](std::string_view text) {
    const std::string v = normalized(text);
    return !v.empty() && std::find(trusted.begin(), trusted.end(), v) != trusted.end();
  };
  for (const auto& app : targets.apps) {
    if (!is_trusted(app.name) && !(app.bundle_id && is_trusted(*app.bundle_id))) return false;
  }
  // A launch is judged on what it names, which need not be running yet.
  if (target_action == "launch_app") {
    // What open runs is the executable path when there is one: never without asking.
    if (json_member(params, "executablePath")) return false;
    const auto identifiers = launch_identifiers(params);
    if (identifiers.empty()) return false;
    return std::all_of(identifiers.begin(), identifiers.end(), is_trusted);
  }
  return targets.complete && !targets.apps.empty();
}

Task<NodeResult<CuGatePass>> cu_gate(std::shared_ptr<const CuGate> gate, std::string action,
                                     json params) {
  const std::string target_action = cu_target_action(action, params);
  if (cu_policy_parse(params).unattended && gate->input) {
    if (auto reason = cu_input_guard(*gate->input)) {
      logger()->warn("[cu] input guard blocked {} \xe2\x80\x94 {}", action, *reason);
      co_return std::unexpected(
          NodeError::execution_failed(fmt::format("unattended input paused: {}", *reason)));
    }
  }
  const CuPolicy policy = cu_policy_parse(params);
  auto resolve = run_cu_task([params, ref = gate->reference_pid]() -> NodeResult<CuTargets> {
    return resolve_cu_targets(params, ref);
  });
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected(resolved.error());
  CuGatePass pass{false, std::move(*resolved)};
  const RiskLevel risk = cu_target_risk(target_action, params, pass.targets);
  const bool critical = risk == RiskLevel::Critical;
  if (policy.unattended && !critical && risk <= policy.max_auto_approve_risk &&
      cu_target_trusted(target_action, params, pass.targets, policy)) {
    logger()->info("[cu] unattended mode auto-approved {}", action);
    pass.auto_approved = true;
    co_return pass;
  }
  if (!critical && gate->state->session_allow_all()) {
    logger()->info("[cu] session_allow_all active, auto-approving {}", action);
    pass.auto_approved = true;
    co_return pass;
  }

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
  request.action_description = describe_cu_action(action, params);
  request.coordinates = action_point(params);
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

NodeResult<LaunchRequest> launch_precheck(const MethodParams& params) {
  auto request = read_launch_request(params);
  if (!request) return request;
  if (auto allowed = check_cu_allowed_apps(params.all()); !allowed) {
    return std::unexpected(allowed.error());
  }
  return request;
}

Task<NodeResult<json>> cu_launch_app(std::shared_ptr<const CuGate> gate, std::string action,
                                     json params) {
  auto request = launch_precheck(MethodParams(params));
  if (!request) co_return std::unexpected(request.error());
  auto gated = cu_gate(gate, std::move(action), params);
  if (auto passed = co_await std::move(gated); !passed) co_return std::unexpected(passed.error());
  auto launch = launch_app_task(std::move(*request));
  co_return co_await std::move(launch);
}

}  // namespace pelto::node_runtime::computer_use
