#include "node_runtime/domains/computer_use/accessibility/tendril.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "common/encoding/ascii.hpp"
#include "common/log/log.hpp"
#include "tendril/core/commands/commands.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

// Why the engine could not start; none once it has. Decided by the first caller.
const std::optional<std::string>& engine_start_failure() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    if (auto adapter = tendril::macos::live_adapter(); !adapter) {
      failure = adapter.error().message;
    } else if (auto started = tendril::macos::ensure_cocoa_runtime(); !started) {
      failure = describe_automation_error(started.error());
    }
    if (failure) {
      pelto::log::get(kBridgeLog)
          ->error("[cu/tendril] accessibility engine unavailable: {}", *failure);
    }
  });
  return failure;
}

constexpr std::uint64_t kLookupMs = 1'500;
constexpr std::uint64_t kActivationMs = 3'000;

std::unexpected<NodeError> failed(std::string text) {
  return std::unexpected(NodeError::execution_failed(std::move(text)));
}
std::unexpected<NodeError> described(const tendril::AdapterError& error) {
  return failed(describe_automation_error(error));
}

// Runs of white space read as one blank, none at either end.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (encoding::is_ascii_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool answers_to(const tendril::AppRecord& app, std::string_view name) {
  return tendril::app_name_or_alias_matches({app.name, std::nullopt}, name);
}

NodeResult<std::vector<tendril::AppRecord>> apps_within(const tendril::PlatformAdapter& adapter,
                                                        std::uint64_t timeout_ms) {
  auto deadline = bridge_deadline(timeout_ms);
  if (!deadline) return std::unexpected(deadline.error());
  auto apps = adapter.list_apps(*deadline);
  if (!apps) return described(apps.error());
  return std::move(*apps);
}

NodeResult<std::vector<tendril::WindowRecord>> windows_within(
    const tendril::PlatformAdapter& adapter, std::uint64_t timeout_ms) {
  auto deadline = bridge_deadline(timeout_ms);
  if (!deadline) return std::unexpected(deadline.error());
  auto windows = adapter.list_windows(tendril::WindowQuery{}, *deadline);
  if (!windows) return described(windows.error());
  return std::move(*windows);
}

}  // namespace

std::string describe_automation_error(const tendril::AdapterError& error) {
  std::string out =
      fmt::format("{}: {}", tendril::error_code_of(error), tendril::automation_error_text(error));
  if (error.source == tendril::ErrorSource::Structured && error.suggestion)
    out += fmt::format(" ({})", *error.suggestion);
  return out;
}

NodeResult<std::shared_ptr<const tendril::macos::MacosAdapter>> accessibility_engine() {
  if (const auto& failure = engine_start_failure()) {
    return std::unexpected(
        NodeError::execution_failed("accessibility engine unavailable: " + *failure));
  }
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) {
    return std::unexpected(NodeError::execution_failed("accessibility engine unavailable: " +
                                                       adapter.error().message));
  }
  return std::move(*adapter);
}

NodeResult<tendril::Deadline> bridge_deadline(std::uint64_t timeout_ms) {
  auto deadline = tendril::bounded_deadline(timeout_ms);
  if (!deadline)
    return std::unexpected(
        NodeError::execution_failed(describe_automation_error(deadline.error())));
  return *deadline;
}

NodeResult<std::vector<tendril::AppRecord>> list_running_apps_within(std::uint64_t timeout_ms) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return apps_within(**engine, timeout_ms);
}

NodeResult<std::vector<tendril::WindowRecord>> list_windows_within(std::uint64_t timeout_ms) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return windows_within(**engine, timeout_ms);
}

// --- Semantic element actions -------------------------------------------------------------

std::string_view semantic_action_name(SemanticAction::Kind kind) {
  switch (kind) {
    case SemanticAction::Kind::Press:
      return "press";
    case SemanticAction::Kind::SetValue:
      return "setValue";
    case SemanticAction::Kind::Focus:
      return "focus";
  }
  return "press";
}

NodeResult<std::string> validate_element_ref(std::string_view text) {
  const auto ref = encoding::trim_ascii_space(text);
  if (ref.empty() || !ref.starts_with('@')) {
    return std::unexpected(NodeError::execution_failed(fmt::format(
        "NOT_ACTIONABLE: element '{}' has no accessibility action; act on it by coordinates",
        ref)));
  }
  return std::string(ref);
}

NodeResult<nlohmann::json> ax_semantic_action(std::string_view ref, const SemanticAction& action) {
  auto valid = validate_element_ref(ref);
  if (!valid) return std::unexpected(valid.error());
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return ax_semantic_action(**engine, *valid, action);
}

NodeResult<nlohmann::json> ax_semantic_action(const tendril::PlatformAdapter& adapter,
                                              std::string_view ref, const SemanticAction& action) {
  auto valid = validate_element_ref(ref);
  if (!valid) return std::unexpected(valid.error());
  tendril::RefActionRequest request;
  switch (action.kind) {
    case SemanticAction::Kind::Press:
      request.action.kind = tendril::ActionKind::Click;
      break;
    case SemanticAction::Kind::SetValue:
      request.action.kind = tendril::ActionKind::SetValue;
      request.action.text = action.value;
      break;
    case SemanticAction::Kind::Focus:
      request.action.kind = tendril::ActionKind::Focus;
      break;
  }
  // A context of its own per command: default presentation, no session, no trace.
  const tendril::CommandContext context;
  auto report = tendril::execute_by_ref(
      adapter, tendril::ActByRefRequest{{kSemanticActionTimeoutMs, std::move(*valid)}, request},
      context);
  if (!report) return std::unexpected(map_delivery_outcome(report.error()));
  return semantic_action_result(*report, action);
}

nlohmann::json semantic_action_result(const nlohmann::json& report, const SemanticAction& action) {
  const auto delivery_ptr =
      report.is_object()
          ? report.value(nlohmann::json::json_pointer("/disposition/delivery"), nlohmann::json())
          : nlohmann::json();
  const std::string delivery =
      delivery_ptr.is_string() ? delivery_ptr.get<std::string>() : "delivered_unverified";
  nlohmann::json out = {{"success", true},
                        {"action", semantic_action_name(action.kind)},
                        {"engine", "tendril"},
                        {"delivery", delivery}};
  if (report.is_object()) {
    for (const char* key : {"disposition", "steps", "surfaces", "post_state"}) {
      if (auto it = report.find(key); it != report.end()) out[key] = *it;
    }
  }
  if (action.kind == SemanticAction::Kind::SetValue) {
    const auto actual_ptr =
        report.is_object()
            ? report.value(nlohmann::json::json_pointer("/post_state/value"), nlohmann::json())
            : nlohmann::json();
    const std::optional<std::string> actual =
        actual_ptr.is_string() ? std::optional(actual_ptr.get<std::string>()) : std::nullopt;
    const bool verified = delivery == "not_delivered" || delivery == "delivered_verified" ||
                          (actual && collapse_spaces(*actual) == collapse_spaces(action.value));
    out["expectedValue"] = action.value;
    out["actualValue"] = actual ? nlohmann::json(*actual) : nlohmann::json();
    out["verified"] = verified;
  }
  return out;
}

NodeError map_delivery_outcome(const tendril::AdapterError& error) {
  using tendril::ErrorCode;
  const std::string described = describe_automation_error(error);
  if (error.source != tendril::ErrorSource::Structured)
    return NodeError::execution_failed(described);
  if (error.delivery >= tendril::DispatchDisposition::DeliveryUncertain) {
    pelto::log::get(kBridgeLog)->warn("[cu/tendril] action delivery uncertain: {}", described);
    return NodeError::execution_failed(
        "DELIVERY_UNCERTAIN: the accessibility action may already have taken effect; observe "
        "the screen again before acting on this element");
  }
  switch (error.code) {
    case ErrorCode::PermDenied:
    case ErrorCode::ElementNotFound:
    case ErrorCode::AppNotFound:
    case ErrorCode::ActionNotSupported:
    case ErrorCode::StaleRef:
    case ErrorCode::AmbiguousTarget:
    case ErrorCode::WindowNotFound:
    case ErrorCode::InvalidArgs:
    case ErrorCode::SnapshotNotFound:
    case ErrorCode::PolicyDenied:
      return NodeError::execution_failed("NOT_ACTIONABLE: " + described);
    default:
      return NodeError::execution_failed(described);
  }
}

int classify_semantic_error(const NodeError& error) {
  if (error.kind() != NodeError::Kind::ExecutionFailed) return 0;
  if (error.message().starts_with("DELIVERY_UNCERTAIN")) return 2;
  if (error.message().starts_with("NOT_ACTIONABLE")) return 1;
  return 0;
}

NodeResult<nlohmann::json> prepare_semantic_target(std::string_view ref,
                                                   std::optional<std::int32_t> pid) {
  auto valid = validate_element_ref(ref);
  if (!valid) return std::unexpected(valid.error());
  bool activated = false;
  if (pid) activated = activate_app_by_pid(*pid).has_value();
  return nlohmann::json{{"activated", activated}};
}

// --- Activation ---------------------------------------------------------------------------

NodeResult<bool> activate_app_by_pid(std::int32_t pid) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return activate_app_by_pid(**engine, pid);
}

NodeResult<bool> activate_app_by_pid(const tendril::PlatformAdapter& adapter, std::int32_t pid) {
  if (pid < 0) return failed(fmt::format("APP_NOT_FOUND: invalid pid {}", pid));
  auto apps = apps_within(adapter, kLookupMs);
  if (!apps) return std::unexpected(apps.error());
  auto app = std::find_if(apps->begin(), apps->end(),
                          [&](const tendril::AppRecord& a) { return a.pid == pid; });
  if (app == apps->end())
    return failed(fmt::format("APP_NOT_FOUND: no application with pid {}", pid));
  if (!app->process_instance || app->process_instance->empty())
    return failed(fmt::format("NOT_ACTIONABLE: no process identity for pid {}", pid));
  auto deadline = bridge_deadline(kActivationMs);
  if (!deadline) return std::unexpected(deadline.error());
  // Held for the focus call only; dropped before returning.
  auto lease = adapter.inherited_interaction_lease(*deadline);
  if (!lease) return described(lease.error());
  auto focused = adapter.focus_application_window(
      tendril::ProcessTarget{static_cast<std::uint32_t>(pid), *app->process_instance}, *deadline);
  if (!focused) return described(focused.error());
  return true;
}

NodeResult<void> activate_app_target(std::optional<std::int32_t> pid,
                                     const std::optional<std::string>& name) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return activate_app_target(**engine, pid, name);
}

NodeResult<void> activate_app_target(const tendril::PlatformAdapter& adapter,
                                     std::optional<std::int32_t> pid,
                                     const std::optional<std::string>& name) {
  if (pid && *pid > 0) {
    auto done = activate_app_by_pid(adapter, *pid);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  if (!name || name->empty()) return {};
  auto apps = apps_within(adapter, kLookupMs);
  if (!apps) return std::unexpected(apps.error());
  std::set<std::int32_t> pids;
  for (const auto& app : *apps) {
    if (app.pid >= 0 && answers_to(app, *name)) pids.insert(app.pid);
  }
  if (pids.empty())
    return failed(fmt::format("APP_NOT_FOUND: no running application answers to '{}'", *name));
  if (pids.size() > 1)
    return failed(fmt::format("AMBIGUOUS_TARGET: multiple applications answer to '{}'", *name));
  auto done = activate_app_by_pid(adapter, *pids.begin());
  if (!done) return std::unexpected(done.error());
  return {};
}

// --- Surface capture and element records --------------------------------------------------

namespace {

// The budget's clock: the library's monotonic clock, the one its deadlines read.
class CaptureBudget {
 public:
  CaptureBudget() : start_(tendril::monotonic_now()) {}
  // R: what is left of the budget, at least 0.
  std::uint64_t left_ms() const {
    const auto elapsed = tendril::saturating_sub(tendril::monotonic_now(), start_);
    const std::uint64_t ms = elapsed.secs * 1000 + elapsed.nanos / 1'000'000;
    return ms >= kCaptureBudgetMs ? 0 : kCaptureBudgetMs - ms;
  }
  // Each lookup keeps 1,000 ms in reserve for the snapshot and takes at most 1,500 ms.
  std::uint64_t lookup_ms() const {
    const auto r = left_ms();
    return r <= 1'000 ? 1 : std::min<std::uint64_t>(r - 1'000, 1'500);
  }

 private:
  tendril::Instant start_;
};

bool selector_text(const std::optional<std::string>& text) {
  return text && !encoding::trim_ascii_space(*text).empty();
}

// A failed read gives no capture.
std::optional<tendril::SnapshotResult> read_surface_snapshot(
    const tendril::PlatformAdapter& adapter, const tendril::SnapshotOptions& options,
    const tendril::SnapshotTarget& target, std::uint64_t timeout_ms) {
  const tendril::CommandContext context;
  auto shot = tendril::take_snapshot(adapter, options, target, context, timeout_ms);
  if (!shot) {
    pelto::log::get(kBridgeLog)
        ->debug("[cu/tendril] {} surface read failed: {}",
                tendril::surface_kind_name(options.surface),
                describe_automation_error(shot.error()));
    return std::nullopt;
  }
  return std::move(*shot);
}

const std::vector<tendril::SurfaceKind>& supported_surfaces(
    const tendril::PlatformAdapter& adapter) {
  static const std::vector<tendril::SurfaceKind> surfaces = adapter.supported_snapshot_surfaces();
  return surfaces;
}

bool supports(const tendril::PlatformAdapter& adapter, tendril::SurfaceKind kind) {
  const auto& list = supported_surfaces(adapter);
  return std::find(list.begin(), list.end(), kind) != list.end();
}

// The name a windowless pid's snapshot targets: refused when another application answers to
// it too, since the library would read whichever it finds first.
NodeResult<std::string> app_name_for_pid(const std::vector<tendril::AppRecord>& apps,
                                         std::int32_t pid) {
  auto app = std::find_if(apps.begin(), apps.end(),
                          [&](const tendril::AppRecord& a) { return a.pid == pid; });
  if (app == apps.end())
    return failed(fmt::format("APP_NOT_FOUND: no accessible application with pid {}", pid));
  const std::size_t answering =
      std::count_if(apps.begin(), apps.end(),
                    [&](const tendril::AppRecord& a) { return answers_to(a, app->name); });
  if (answering >= 2) {
    return failed(fmt::format(
        "AMBIGUOUS_TARGET: {} running applications answer to '{}', so pid {} has no window to "
        "read by name",
        answering, app->name, pid));
  }
  return app->name;
}

bool owns(const tendril::WindowRecord& w, std::int32_t pid, const std::string& token) {
  return !w.id.empty() && w.pid == pid && w.process_instance && *w.process_instance == token;
}

}  // namespace

NodeResult<std::vector<SurfaceCapture>> capture_target_surfaces(std::optional<std::int32_t> pid,
                                                                const WindowSelector& selector,
                                                                std::uint32_t depth) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return capture_target_surfaces(**engine, pid, selector, depth);
}

namespace {

tendril::SnapshotOptions surface_options(std::uint32_t depth) {
  tendril::SnapshotOptions options;
  options.include_bounds = true;
  options.drop_plain_leaves = false;
  options.flatten_groups = true;
  options.skeleton = false;
  options.renderer_flag = false;
  options.surface = tendril::SurfaceKind::Window;
  options.max_depth =
      static_cast<std::uint8_t>(depth == 0 ? 1 : std::min<std::uint32_t>(depth, 50));
  return options;
}

// The window a capture reads, and what it learnt of the front application on the way.
struct CaptureWindow {
  std::optional<tendril::WindowRecord> window;
  std::optional<tendril::AppRecord> front;
  bool front_main_window = false;
};

// The one window the selector's id or title names (of the pid, when given).
NodeResult<CaptureWindow> selected_window(const tendril::PlatformAdapter& adapter,
                                          const CaptureBudget& budget,
                                          std::optional<std::int32_t> pid,
                                          const WindowSelector& selector) {
  const bool by_id = selector_text(selector.window_id),
             by_title = selector_text(selector.window_title);
  auto windows = windows_within(adapter, budget.lookup_ms());
  if (!windows) return std::unexpected(windows.error());
  const std::string id = by_id ? std::string(encoding::trim_ascii_space(*selector.window_id)) : "";
  const std::string title =
      by_title ? encoding::ascii_lower(encoding::trim_ascii_space(*selector.window_title)) : "";
  CaptureWindow out;
  for (auto& w : *windows) {
    if (w.id.empty() || (pid && w.pid != *pid) || (by_id && w.id != id) ||
        (by_title && encoding::ascii_lower(w.title).find(title) == std::string::npos))
      continue;
    if (out.window) return failed("AMBIGUOUS_TARGET: more than one window matches; pass windowId");
    out.window = std::move(w);
  }
  if (!out.window) return failed("WINDOW_NOT_FOUND: no window matches the requested target");
  return out;
}

// The pid's focused window first, then a shown one; none when it has none or the list fails.
CaptureWindow window_of_pid(const tendril::PlatformAdapter& adapter, const CaptureBudget& budget,
                            std::int32_t pid) {
  CaptureWindow out;
  auto windows = windows_within(adapter, budget.lookup_ms());
  if (!windows) {
    pelto::log::get(kBridgeLog)
        ->debug("[cu/tendril] window lookup for pid {} failed: {}", pid, windows.error().message());
    return out;
  }
  std::vector<tendril::WindowRecord> own;
  for (auto& w : *windows)
    if (w.pid == pid && !w.id.empty()) own.push_back(std::move(w));
  auto rank = [](const tendril::WindowRecord& w) {
    const bool shown =
        w.visible != tendril::TriFlag::False && w.minimized != tendril::TriFlag::True;
    return (w.is_focused ? 0 : 2) + (shown ? 0 : 1);
  };
  std::stable_sort(own.begin(), own.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  if (!own.empty()) out.window = std::move(own.front());
  return out;
}

// The focused window, else the front application's main window from the library's list.
NodeResult<CaptureWindow> front_window(const tendril::PlatformAdapter& adapter,
                                       const CaptureBudget& budget) {
  CaptureWindow out;
  auto d = bridge_deadline(budget.lookup_ms());
  if (!d) return std::unexpected(d.error());
  if (auto focused = adapter.verify_window_focus(*d);
      focused && *focused && !(*focused)->id.empty()) {
    tendril::WindowRecord w;
    w.id = (*focused)->id;
    w.pid = (*focused)->pid;
    w.process_instance = (*focused)->process_instance;
    w.is_focused = true;
    out.window = std::move(w);
    return out;
  }
  auto fd = bridge_deadline(budget.lookup_ms());
  if (!fd) return std::unexpected(fd.error());
  if (auto app = adapter.frontmost_application(*fd); app && *app) out.front = **app;
  if (!out.front || !out.front->process_instance) return out;
  auto md = bridge_deadline(budget.lookup_ms());
  if (!md) return std::unexpected(md.error());
  auto windows = adapter.list_windows(tendril::WindowQuery{}, *md);
  if (!windows) {
    pelto::log::get(kBridgeLog)
        ->debug("[cu/tendril] canonical main window unavailable: {}",
                describe_automation_error(windows.error()));
    return out;
  }
  const auto& front = *out.front;
  auto main = std::find_if(windows->begin(), windows->end(),
                           [&](const auto& w) { return w.is_main && w.pid == front.pid; });
  if (main == windows->end()) return out;
  if (!owns(*main, front.pid, *front.process_instance))
    return failed("STALE_REF: main window does not belong to the captured menu process");
  out.window = *main;
  out.front_main_window = true;
  return out;
}

NodeResult<CaptureWindow> capture_window(const tendril::PlatformAdapter& adapter,
                                         const CaptureBudget& budget,
                                         std::optional<std::int32_t> pid,
                                         const WindowSelector& selector) {
  if (selector_text(selector.window_id) || selector_text(selector.window_title)) {
    return selected_window(adapter, budget, pid, selector);
  }
  if (pid) return window_of_pid(adapter, budget, *pid);
  return front_window(adapter, budget);
}

// What the snapshot is taken of, and the process it reads once known (for the menu read and
// the owner checks).
struct CaptureTarget {
  tendril::SnapshotTarget target;
  std::optional<tendril::ProcessTarget> process;
};

NodeResult<CaptureTarget> capture_target(const tendril::PlatformAdapter& adapter,
                                         const CaptureBudget& budget, const CaptureWindow& chosen,
                                         std::optional<std::int32_t> pid) {
  CaptureTarget out;
  if (const auto& window = chosen.window) {
    out.target.window_id = window->id;
    if (window->process_instance && !window->process_instance->empty() && window->pid >= 0)
      out.process = tendril::ProcessTarget{static_cast<std::uint32_t>(window->pid),
                                           *window->process_instance};
  } else if (pid) {
    if (*pid < 0) return failed(fmt::format("APP_NOT_FOUND: invalid pid {}", *pid));
    auto apps = apps_within(adapter, budget.lookup_ms());
    if (!apps) return std::unexpected(apps.error());
    auto name = app_name_for_pid(*apps, *pid);
    if (!name) return std::unexpected(name.error());
    out.target.app_name = std::move(*name);
    for (const auto& a : *apps) {
      if (a.pid == *pid && a.process_instance && !a.process_instance->empty()) {
        out.process = tendril::ProcessTarget{static_cast<std::uint32_t>(*pid), *a.process_instance};
        break;
      }
    }
  } else if (const auto& front = chosen.front; front && front->process_instance) {
    auto apps = apps_within(adapter, budget.lookup_ms());
    if (!apps) return std::unexpected(apps.error());
    auto same = std::find_if(apps->begin(), apps->end(), [&](const tendril::AppRecord& a) {
      return a.pid == front->pid && a.process_instance == front->process_instance;
    });
    if (same == apps->end()) return failed("STALE_REF: focused application process changed");
    auto name = app_name_for_pid(*apps, front->pid);
    if (!name) return std::unexpected(name.error());
    out.target.app_name = std::move(*name);
    out.process =
        tendril::ProcessTarget{static_cast<std::uint32_t>(front->pid), *front->process_instance};
  }
  return out;
}

// An open menu (a context menu included), read first: it is what the user sees on top.
NodeResult<std::optional<SurfaceCapture>> open_menu(const tendril::PlatformAdapter& adapter,
                                                    const CaptureBudget& budget,
                                                    const tendril::SnapshotOptions& options,
                                                    const CaptureTarget& target) {
  const auto r = budget.left_ms();
  if (r < 1'300 || !target.process || !supports(adapter, tendril::SurfaceKind::Menu)) {
    return std::nullopt;
  }
  auto md = bridge_deadline(r - 1'000);
  if (!md) return std::unexpected(md.error());
  auto surfaces = adapter.focused_window_surface(*target.process, *md);
  if (!surfaces) return std::nullopt;
  const bool open = std::any_of(surfaces->begin(), surfaces->end(), [](const auto& s) {
    return s.type == "context_menu" || s.type == "menu";
  });
  const auto left = budget.left_ms();
  if (!open || left <= 1'299) return std::nullopt;
  auto menu_options = options;
  menu_options.surface = tendril::SurfaceKind::Menu;
  auto shot = read_surface_snapshot(adapter, menu_options, target.target, left - 1'000);
  if (!shot) return std::nullopt;
  return SurfaceCapture{tendril::SurfaceKind::Menu, std::move(*shot)};
}

}  // namespace

NodeResult<std::vector<SurfaceCapture>> capture_target_surfaces(
    const tendril::PlatformAdapter& adapter, std::optional<std::int32_t> pid,
    const WindowSelector& selector, std::uint32_t depth) {
  auto log = pelto::log::get(kBridgeLog);
  const CaptureBudget budget;
  const tendril::SnapshotOptions options = surface_options(depth);
  auto choosing = capture_window(adapter, budget, pid, selector);
  if (!choosing) return std::unexpected(choosing.error());
  const CaptureWindow& chosen = *choosing;
  auto targeting = capture_target(adapter, budget, chosen, pid);
  if (!targeting) return std::unexpected(targeting.error());
  const CaptureTarget& target = *targeting;
  auto reading_menu = open_menu(adapter, budget, options, target);
  if (!reading_menu) return std::unexpected(reading_menu.error());
  std::optional<SurfaceCapture> menu = std::move(*reading_menu);

  const tendril::CommandContext context;
  auto shot = tendril::take_snapshot(adapter, options, target.target, context,
                                     std::max<std::uint64_t>(budget.left_ms(), 1'000));
  std::optional<std::string> window_failure;
  if (!shot) {
    window_failure = describe_automation_error(shot.error());
  } else if (chosen.front_main_window) {
    const auto* seen = std::get_if<tendril::WindowRecord>(&shot->target);
    const auto& front = *chosen.front;
    if (!seen || seen->id != chosen.window->id || !owns(*seen, front.pid, *front.process_instance))
      window_failure = "STALE_REF: main window snapshot owner changed";
  }
  std::vector<SurfaceCapture> out;
  if (window_failure) {
    if (!menu) return failed(*window_failure);
    log->debug("[cu/tendril] window read failed after menu capture: {}", *window_failure);
    out.push_back(std::move(*menu));
    return out;
  }
  if (!shot->complete)
    log->info("[cu/tendril] partial snapshot: {} nodes observed before the deadline",
              shot->nodes_observed);
  if (normalize_role_name(shot->tree.role) == "menu") {
    out.push_back(menu ? std::move(*menu)
                       : SurfaceCapture{tendril::SurfaceKind::Menu, std::move(*shot)});
    return out;
  }
  if (menu) out.push_back(std::move(*menu));
  out.push_back(SurfaceCapture{tendril::SurfaceKind::Window, std::move(*shot)});
  if (const auto r = budget.left_ms();
      r > 299 && supports(adapter, tendril::SurfaceKind::Menubar)) {
    auto bar_options = options;
    bar_options.surface = tendril::SurfaceKind::Menubar;
    bar_options.max_depth = 2;
    if (auto bar = read_surface_snapshot(adapter, bar_options, target.target, r))
      out.push_back(SurfaceCapture{tendril::SurfaceKind::Menubar, std::move(*bar)});
  }
  return out;
}

NodeResult<std::vector<AxElement>> surfaces_to_elements(std::optional<std::int32_t> pid,
                                                        const WindowSelector& selector,
                                                        std::uint32_t depth, double scale) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return surfaces_to_elements(**engine, pid, selector, depth, scale);
}

NodeResult<std::vector<AxElement>> surfaces_to_elements(const tendril::PlatformAdapter& adapter,
                                                        std::optional<std::int32_t> pid,
                                                        const WindowSelector& selector,
                                                        std::uint32_t depth, double scale) {
  auto captures = capture_target_surfaces(adapter, pid, selector, depth);
  if (!captures) return std::unexpected(captures.error());
  std::vector<AxElement> out;
  out.reserve(captures->size());
  for (std::size_t i = 0; i < captures->size(); ++i) {
    out.push_back(build_ax_element_tree((*captures)[i].snapshot.tree, std::to_string(i), scale));
    out.back().surface = (*captures)[i].kind;
  }
  return out;
}

NodeResult<std::vector<AxElement>> find_elements_in_surfaces(std::optional<std::int32_t> pid,
                                                             const ElementFilter& filter,
                                                             double scale) {
  auto engine = accessibility_engine();
  if (!engine) return std::unexpected(engine.error());
  return find_elements_in_surfaces(**engine, pid, filter, scale);
}

NodeResult<std::vector<AxElement>> find_elements_in_surfaces(
    const tendril::PlatformAdapter& adapter, std::optional<std::int32_t> pid,
    const ElementFilter& filter, double scale) {
  auto captures = capture_target_surfaces(adapter, pid, {}, 30);
  if (!captures) return std::unexpected(captures.error());
  std::vector<AxElement> out;
  for (std::size_t i = 0; i < captures->size(); ++i)
    search_ax_elements((*captures)[i].snapshot.tree, std::to_string(i), filter, out, scale);
  return out;
}

// --- The window server ----------------------------------------------------------------------

std::vector<CgWindow> list_cg_windows() {
  auto adapter = tendril::macos::live_adapter();
  if (!adapter) return {};
  std::vector<CgWindow> out;
  for (const auto& w : (*adapter)->window_server_list()) {
    CgWindow window;
    window.title = w.title;
    window.owner_name = w.owner;
    if (w.number >= 1) window.id = fmt::format("w-{}", w.number);
    window.left = w.bounds.x;
    window.top = w.bounds.y;
    window.right = w.bounds.x + std::max(w.bounds.width, 0.0);
    window.bottom = w.bounds.y + std::max(w.bounds.height, 0.0);
    window.owner_pid = w.pid;
    window.layer = w.layer;
    window.is_on_screen = w.on_screen;
    out.push_back(std::move(window));
  }
  return out;
}

std::vector<CgWindow> on_screen_cg_windows(const std::vector<CgWindow>& windows) {
  std::vector<CgWindow> out;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(out),
               [](const CgWindow& w) { return w.is_on_screen; });
  return out;
}

void push_unique_lowercase(std::vector<std::string>& list, std::string_view text) {
  std::string lowered = encoding::ascii_lower(text);
  if (lowered.empty() || std::find(list.begin(), list.end(), lowered) != list.end()) return;
  list.push_back(std::move(lowered));
}

}  // namespace pelto::node_runtime::computer_use
