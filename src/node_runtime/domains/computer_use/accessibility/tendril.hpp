#pragma once
// The computer-use domain's way into the automation library: the process-wide engine handle
// (the library's macOS adapter over the live desktop and the system's process table, or the
// text of the failure that kept it from starting), library errors described as the domain
// reports them, the deadlines of its calls, the semantic element actions (press, set a value,
// focus) and their delivery outcomes, activation of applications under the desktop interaction
// lease, the capture of a target's accessibility surfaces within a fixed budget, the element
// records made from them, the running applications, and the window server's list of windows.
// Every operation blocks; callers run them on the blocking pool. The operations that read or
// act also take the adapter explicitly, so a test can watch what the engine is asked.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/node_error.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/snapshot/snapshot_result.hpp"
#include "tendril/core/wait/deadline.hpp"
#include "tendril/macos/macos_adapter.hpp"

namespace pelto::node_runtime::computer_use {

inline constexpr std::string_view kBridgeLog = "computer_use/accessibility/tendril";

// The adapter, or ExecutionFailed "accessibility engine unavailable: " and the start failure,
// which is kept for the life of the process (and logged once).
NodeResult<std::shared_ptr<const tendril::macos::MacosAdapter>> accessibility_engine();

// "CODE: text", and " (suggestion)" for a structured error that carries one.
std::string describe_automation_error(const tendril::AdapterError& error);

// A deadline `timeout_ms` from now (within the thread's ambient one); its failure described.
NodeResult<tendril::Deadline> bridge_deadline(std::uint64_t timeout_ms);

// The library's running applications, read within `timeout_ms`; failures described.
NodeResult<std::vector<tendril::AppRecord>> list_running_apps_within(std::uint64_t timeout_ms);

// The library's windows, read within `timeout_ms`, unfiltered; failures described.
NodeResult<std::vector<tendril::WindowRecord>> list_windows_within(std::uint64_t timeout_ms);

// --- Semantic element actions -------------------------------------------------------------

struct SemanticAction {
  enum class Kind : std::uint8_t { Press, SetValue, Focus };
  Kind kind = Kind::Press;
  std::string value;  // SetValue only
};
// "press", "setValue", "focus".
std::string_view semantic_action_name(SemanticAction::Kind kind);

inline constexpr std::uint64_t kSemanticActionTimeoutMs = 5'000;

// The trimmed reference, which must begin with "@"; else the NOT_ACTIONABLE text quoting it.
NodeResult<std::string> validate_element_ref(std::string_view text);

// Acts on the element a snapshot saved under `ref` through the library's act-on-reference
// command; the result object carries the delivery and the report's members.
NodeResult<nlohmann::json> ax_semantic_action(std::string_view ref, const SemanticAction& action);
NodeResult<nlohmann::json> ax_semantic_action(const tendril::PlatformAdapter& adapter,
                                              std::string_view ref, const SemanticAction& action);
// The result object of a command report (as JSON) for `action`.
nlohmann::json semantic_action_result(const nlohmann::json& report, const SemanticAction& action);

// A library error as the domain reports it: DELIVERY_UNCERTAIN once the action may have landed,
// NOT_ACTIONABLE for refusals about the target, the described error otherwise.
NodeError map_delivery_outcome(const tendril::AdapterError& error);
// 2 for DELIVERY_UNCERTAIN, 1 for NOT_ACTIONABLE (ExecutionFailed only), else 0.
int classify_semantic_error(const NodeError& error);

// {"activated": flag}: the reference checked, then (with a pid) an activation whose failure
// only leaves the flag false.
NodeResult<nlohmann::json> prepare_semantic_target(std::string_view ref,
                                                   std::optional<std::int32_t> pid);

// --- Activation ---------------------------------------------------------------------------

// Focuses the application's window under the desktop interaction lease (held for the focus
// call only).
NodeResult<bool> activate_app_by_pid(std::int32_t pid);
NodeResult<bool> activate_app_by_pid(const tendril::PlatformAdapter& adapter, std::int32_t pid);
// A pid above 0, else the one running application that answers to `name`; neither: nothing.
NodeResult<void> activate_app_target(std::optional<std::int32_t> pid,
                                     const std::optional<std::string>& name);
NodeResult<void> activate_app_target(const tendril::PlatformAdapter& adapter,
                                     std::optional<std::int32_t> pid,
                                     const std::optional<std::string>& name);

// --- Surface capture and element records --------------------------------------------------

struct WindowSelector {
  std::optional<std::string> window_id = std::nullopt, window_title = std::nullopt;
};

struct SurfaceCapture {
  tendril::SurfaceKind kind = tendril::SurfaceKind::Window;
  tendril::SnapshotResult snapshot;
};

inline constexpr std::uint64_t kCaptureBudgetMs = 4'000;

// The target's menu (when one is open), its window and its menu bar, read within the budget.
NodeResult<std::vector<SurfaceCapture>> capture_target_surfaces(std::optional<std::int32_t> pid,
                                                                const WindowSelector& selector,
                                                                std::uint32_t depth);
NodeResult<std::vector<SurfaceCapture>> capture_target_surfaces(
    const tendril::PlatformAdapter& adapter, std::optional<std::int32_t> pid,
    const WindowSelector& selector, std::uint32_t depth);
// One element tree per captured surface, each rooted at its position in the list, its root
// marked with the surface it was read from.
NodeResult<std::vector<AxElement>> surfaces_to_elements(std::optional<std::int32_t> pid,
                                                        const WindowSelector& selector,
                                                        std::uint32_t depth, double scale);
NodeResult<std::vector<AxElement>> surfaces_to_elements(const tendril::PlatformAdapter& adapter,
                                                        std::optional<std::int32_t> pid,
                                                        const WindowSelector& selector,
                                                        std::uint32_t depth, double scale);
// The elements of every surface (depth 30) that pass the filter, at most 20.
NodeResult<std::vector<AxElement>> find_elements_in_surfaces(std::optional<std::int32_t> pid,
                                                             const ElementFilter& filter,
                                                             double scale);
NodeResult<std::vector<AxElement>> find_elements_in_surfaces(
    const tendril::PlatformAdapter& adapter, std::optional<std::int32_t> pid,
    const ElementFilter& filter, double scale);

// --- The window server ----------------------------------------------------------------------

// One window of the window server's on-screen list.
struct CgWindow {
  std::string title;
  std::string owner_name;
  std::optional<std::string> id;  // "w-" and the window number, from number 1 on
  double left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t owner_pid = 0;
  std::int32_t layer = 0;
  bool is_on_screen = true;
  bool operator==(const CgWindow&) const = default;
};

// The window server's windows, front to back; empty when there is no list. Never fails.
std::vector<CgWindow> list_cg_windows();
// The entries that are on screen, in list order.
std::vector<CgWindow> on_screen_cg_windows(const std::vector<CgWindow>& windows);
// Appends `text` with its ASCII letters lower-cased, unless it is empty or already listed.
void push_unique_lowercase(std::vector<std::string>& list, std::string_view text);

}  // namespace pelto::node_runtime::computer_use
