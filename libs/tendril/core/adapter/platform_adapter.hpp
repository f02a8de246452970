#pragma once
// The one interface through which the core observes and acts on the desktop, in four
// groups (observation, actions, input, system), each an interface of its own so that an
// adapter held as PlatformAdapter can be narrowed to one group. Operations with a body here
// are the defaults the core supplies; the others the platform implements. Every operation
// that touches the live system takes the command's deadline last and answers by it.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tendril/core/adapter/input_records.hpp"
#include "tendril/core/adapter/notification_records.hpp"
#include "tendril/core/adapter/observation_records.hpp"
#include "tendril/core/adapter/tree_limits.hpp"
#include "tendril/core/cursor/overlay_control.hpp"
#include "tendril/core/model/native_handle.hpp"
#include "tendril/core/model/node_evidence.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

enum class TriFlag : std::uint8_t { Unknown, True, False };

struct WindowRecord {
  std::optional<Rect> bounds;
  std::string id;  // "w-<number>"; empty for an application-level target
  std::string title;
  std::string app_name;
  std::optional<std::string> process_instance;
  bool is_focused = false;
  bool is_main = false;
  TriFlag minimized = TriFlag::Unknown;  // copied, never tested by the core
  TriFlag visible = TriFlag::Unknown;
  std::int32_t pid = 0;
  // Whether the owner's accessibility window list holds this window.
  bool has_ax_window = false;
  bool operator==(const WindowRecord&) const = default;
};

struct AppRecord {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> process_instance;
  std::int32_t pid = 0;
  TriFlag targetable_without_windows = TriFlag::Unknown;
  bool operator==(const AppRecord&) const = default;
};

struct WindowQuery {
  std::optional<std::string> app_name;
  bool focused_only = false;
};

struct AllApplications {};
struct ApplicationsContaining {
  std::string text;
};
struct ExactApplication {
  std::string name;
  std::optional<std::string> bundle_id;
};
// Kind numbers follow the order of the alternatives: 0 All, 1 Contains, 2 Exact.
using ApplicationQuery = std::variant<AllApplications, ApplicationsContaining, ExactApplication>;

struct ApplicationInventory {
  std::vector<AppRecord> applications;
  std::vector<nlohmann::json> skipped;  // processes that could not become records
};

// Modifier names in the combination's order ("cmd", "ctrl", "alt", "shift") and the key.
struct KeyCombo {
  std::vector<std::string> modifiers;
  std::string key;
};

// A press, key-down or key-up's combination: the action's text is the key, its modifier
// numbers (0 cmd, 1 ctrl, 2 alt, 3 shift) the names; and back.
KeyCombo key_combo_of(const Action& action);
Action press_action(const KeyCombo& combo);

struct KeyboardTarget {
  std::string window_id;
  std::int32_t pid = 0;
  std::optional<std::string> process_instance;
};

struct FocusedWindow {
  std::string id;
  std::int32_t pid = 0;
  std::optional<std::string> process_instance;
};

// What a key delivery reports; the platform fills it.
struct KeyDelivery {
  nlohmann::json report;
  DispatchDisposition delivery = DispatchDisposition::Unknown;
};

struct LiveBounds {
  Rect bounds;
  std::vector<nlohmann::json> evidence;
};

struct ElementGeometry {
  Rect frame;
  std::vector<nlohmann::json> evidence;
};

struct ScrollOutcome {
  std::optional<NativeHandle> element;  // a fresh handle when the platform made one
};

// An element of an earlier observation as the root of a new one: its reference text (named in
// errors), its live handle, and its saved entry, whose process identity it is read under.
struct ElementTarget {
  std::string ref_text;
  NativeHandle element;
  RefEntry entry;
};

inline constexpr std::uint8_t kApplicationScope = 0;
inline constexpr std::uint8_t kWindowScope = 1;
inline constexpr std::uint8_t kElementScope = 2;

// What observe_target reads: the application (or its surface of the kind), one window, or the
// subtree of one element (`element` set).
struct ObservationRequest {
  std::uint8_t scope = kWindowScope;
  SurfaceKind surface = SurfaceKind::Window;
  WindowRecord target;
  std::optional<ElementTarget> element = std::nullopt;
};

// The process an observation reads, when its instance token is known: the element root's saved
// entry's, else the target record's.
std::optional<ProcessTarget> observation_process(const ObservationRequest& request);
// The source a tree read for `request` carries: the target's process, names and surface.
ObservationSource observation_source(const ObservationRequest& request,
                                     bool renderer_accessibility_forced);

// What strict resolution hands the platform's veto with a candidate: its deadline and the
// desktop interaction lease it holds, if any.
struct ResolutionContext {
  Deadline deadline;
  const InteractionLease* lease = nullptr;
};

// The raw observation, before the core builds its tree.
struct RawObservation {
  std::vector<ObservationNode> roots;
  ObservationSource source;
  QueryStats stats;
  bool complete = false;
};

// What a snapshot reads and how it shapes the tree it returns.
struct SnapshotOptions {
  // Keep the nodes' bounds; without them a reference records bounds only when it has no other
  // identity evidence.
  bool include_bounds = true;
  // Leave out leaves that carry no reference, are not interactive and are not truncated.
  bool drop_plain_leaves = false;
  // Replace a group that carries nothing of its own by its only child.
  bool flatten_groups = false;
  // Structure only, the logical depth capped at 3.
  bool skeleton = false;
  // Read with the renderer's accessibility forced on; copied into every reference.
  bool renderer_flag = false;
  SurfaceKind surface = SurfaceKind::Window;
  std::uint8_t max_depth = kMaxRawDepth;  // 1 to 50
};

struct ObservedSnapshot {
  SnapshotNode root;
  bool observation_incomplete = false;
  std::size_t nodes_observed = 0;
  QueryStats stats;
};

// One action to dispatch: on the resolved element, or at the point, or both.
struct DispatchRequest {
  std::optional<NativeHandle> element;
  Action action;
  std::optional<Point> point;
  std::optional<ProcessTarget> target;
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
};

struct DispatchOutcome {
  DispatchDisposition delivery = DispatchDisposition::Unknown;
  std::string route;  // "accessibility" or "input"
  nlohmann::json report;
};

enum class ProcessState : std::uint8_t { Running, Unresponsive, Exited, Crashed };
// "running", "unresponsive", "exited", "crashed".
std::string_view process_state_name(ProcessState state);
struct ProcessProbe {
  ProcessState state = ProcessState::Running;
  std::optional<std::string> detail;
};

// The window headed input must land in: the saved reference's source window (with its saved
// title and application), or the window its element was verified in now (with neither).
struct HeadedTarget {
  std::string window_id;
  std::int32_t pid = 0;
  std::optional<std::string> process_instance;
  std::optional<std::string> window_title = std::nullopt;
  std::optional<std::string> app_name = std::nullopt;
};

// A text range in UTF-16 units.
struct TextRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

struct FocusedElement {
  NativeHandle element;
  std::optional<Rect> bounds;
};

// One open surface an action left behind, as an operation report lists it.
struct ReportSurface {
  std::string id;    // its path label, e.g. "app/menus/0" or "focused-window/children/1"
  std::string type;  // "menu", "context_menu", "sheet", "alert" or "popover"
  std::optional<std::string> title;
  std::optional<std::uint64_t> item_count;  // menus only
  std::vector<std::string> unclassified_items;
  bool operator==(const ReportSurface&) const = default;
};

// What lies at a point relative to an element: the element itself or something inside it,
// another element on top of it (described when it could be read), or no answer.
struct HitTestOutcome {
  enum class Kind : std::uint8_t { ReceivesEvents, Occluded, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<Occluder> occluder;
};

// One act-on-reference request: its timeout (a request without one, or with 0, does not
// wait), the action with the point and process the attempt fills in, and the interaction
// policy's two permissions; physical interaction is permitted only when both are set.
struct RefActionRequest {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<Point> point;
  Action action;
  std::optional<ProcessTarget> target;
  bool allow_focus_change = false;
  bool allow_cursor_move = false;
};

inline bool physical_interaction_permitted(const RefActionRequest& request) {
  return request.allow_focus_change && request.allow_cursor_move;
}

// What live_element_state reads of one element: its state as a report shows it, and the node as
// read (live bounds, identity texts, typed identifiers, element token, action names), with
// whether the state names are complete enough to stand in for a hidden or offscreen flag that is
// not known.
struct LiveElementState {
  ElementState state;
  NodeProperties node;
  bool canonical_states = false;
};

// How an action will be delivered: 0 accessibility only; 1 a plain click inside a native menu,
// pressed semantically; 2 another click kind inside a native menu; 3 headed keyboard or focus
// input; 4 headed pointer input.
enum class ActionRoute : std::uint8_t {
  AccessibilityOnly = 0,
  NativeMenuPress = 1,
  NativeMenuGesture = 2,
  HeadedKeyboard = 3,
  HeadedPointer = 4,
};

// One active display: its Core Graphics id in decimal (the only name a display is given; it
// identifies the display across calls), its bounds in points of the global display space, its
// pixels per point and whether it is the main display.
struct DisplayInfo {
  std::string name;
  Rect bounds;
  double scale = 1;
  bool is_main = false;
  bool operator==(const DisplayInfo&) const = default;
};

// What a screenshot captures: a display by its index in the caller order (the main display
// first, then by ascending id), a display listed earlier with its index, one exact window, or
// the main display.
struct DisplayIndexTarget {
  std::size_t index = 0;
};
struct DisplayTarget {
  DisplayInfo display;
  std::size_t index = 0;
};
struct WindowShotTarget {
  WindowRecord window;
};
struct MainDisplayTarget {};
using ScreenshotTarget =
    std::variant<DisplayIndexTarget, DisplayTarget, WindowShotTarget, MainDisplayTarget>;

// A captured PNG with the size its header gives, and the scale of the display it was taken
// from (for a window, the display chosen for it).
struct ScreenshotImage {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
};

// What window_state changes: the size or the position (points of the global display space,
// whose origin is the top-left of the main display), or the minimized, maximized (the visible
// work area of the window's display) or restored state.
struct WindowResize {
  double width = 0;
  double height = 0;
};
struct WindowMove {
  double x = 0;
  double y = 0;
};
struct WindowMinimize {};
struct WindowMaximize {};
struct WindowRestore {};
using WindowOperation =
    std::variant<WindowResize, WindowMove, WindowMinimize, WindowMaximize, WindowRestore>;

// The applications a signal baseline is taken of: those of a name, one process instance, or
// (neither given) every application.
struct BaselineQuery {
  std::optional<std::string> app_name;
  std::optional<ProcessTarget> target;
};

// A transient surface an application shows, as a baseline records it.
struct OwnerSurface {
  std::string app_name;
  std::string process_instance;
  std::string id;  // its path label, as a report surface's
  std::optional<std::string> title;
  std::int32_t pid = 0;
  SurfaceKind kind = SurfaceKind::Menu;
  bool operator==(const OwnerSurface&) const = default;
};

// What showed before an action: the matching applications' windows, the applications, and the
// menus, sheets, popovers and alerts they show, each part marked captured.
struct SignalBaseline {
  std::vector<WindowRecord> windows;
  std::vector<AppRecord> applications;
  std::vector<OwnerSurface> surfaces;
  bool windows_captured = false;
  bool applications_captured = false;
  bool surfaces_captured = false;
};

// How an application is launched. Launch Services cannot honour a working directory, so any
// is refused. A timeout of 0 leaves the launch to the caller's deadline and looks for a window
// once; otherwise the launch waits for a first window until the earlier of the two.
struct LaunchOptions {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::optional<std::string> working_directory;
  std::uint64_t timeout_ms = 0;
  // Attach to the one running instance (or let the workspace reuse it) rather than start a new
  // one, which must then be an instance that did not run before.
  bool reuse_existing = true;
  bool activates = true;
};

// The process a launch hands back: its first window when one opened, and whether its renderer
// needs accessibility activation.
struct LaunchedApplication {
  std::optional<WindowRecord> window;
  std::string name;
  std::string process_instance;
  std::int32_t pid = 0;
  bool renderer_activation_required = false;
};

// The one process instance a close is aimed at.
struct CloseTarget {
  std::string name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> process_instance;
  std::uint32_t pid = 0;
};

// What one privacy permission stands at; a denied one carries the text that tells the user
// how to grant it. Only Automation can be undetermined.
enum class PermissionStateKind : std::uint8_t { Granted, Denied, Undetermined };
struct PermissionState {
  PermissionStateKind kind = PermissionStateKind::Undetermined;
  std::string guide;  // empty unless denied
  bool operator==(const PermissionState&) const = default;
};
struct PermissionStatus {
  PermissionState accessibility;
  PermissionState screen_recording;
  PermissionState automation;  // of System Events
  bool operator==(const PermissionStatus&) const = default;
};

enum class PermissionGuideOutcome : std::uint8_t { NotNeeded, AlreadyRunning, Started };
// "not_needed", "already_running", "started".
constexpr std::string_view permission_guide_outcome_name(PermissionGuideOutcome outcome) {
  constexpr std::string_view kNames[] = {"not_needed", "already_running", "started"};
  return kNames[static_cast<std::size_t>(outcome)];
}

// A provider's shell script, run with /bin/sh in a cleared environment.
struct ProviderScriptRequest {
  std::string script_path;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_directory;
  Duration timeout;
};
struct ProviderScriptOutput {
  std::string stdout_bytes;  // whole
  std::string stderr_text;   // its last 4096 bytes, decoded leniently
  int exit_code = 0;         // or 128 plus the signal that ended it
};

class ObservationAdapter {
 public:
  virtual ~ObservationAdapter() = default;

  // Read this surface from the application element (menu and menubar).
  virtual bool is_application_surface(std::uint8_t surface_code) const;
  virtual AdapterResult<std::optional<AppRecord>> frontmost_application(Deadline d) const = 0;
  virtual bool optional_observation_flag() const { return false; }
  // The open native menus that contain the element, nearest first.
  virtual AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(const NativeHandle& h,
                                                                        Deadline d) const = 0;
  // A read cut short by a budget or the deadline is an incomplete observation.
  virtual AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                                       const TreeLimits& limits) const = 0;
  virtual AdapterResult<std::vector<WindowRecord>> list_windows(const WindowQuery& query,
                                                                Deadline d) const = 0;
  virtual AdapterResult<std::vector<AppRecord>> list_apps(Deadline d) const = 0;
  virtual AdapterResult<ApplicationInventory> application_inventory(Deadline d) const = 0;
  virtual AdapterResult<std::vector<AppRecord>> find_applications(
      const std::optional<std::string>& name, const std::optional<std::string>& bundle_id,
      Deadline d) const = 0;
  virtual AdapterResult<ApplicationInventory> query_applications(const ApplicationQuery& query,
                                                                 Deadline d) const;
  // A complete observation projected as one snapshot tree.
  virtual AdapterResult<ObservedSnapshot> observe_tree(const WindowRecord& window,
                                                       const SnapshotOptions& options,
                                                       Deadline d) const = 0;
  // The live element an entry's element token names.
  virtual AdapterResult<NativeHandle> resolve_element_token(const RefEntry& entry,
                                                            Deadline d) const = 0;
  virtual bool element_tokens_available() const = 0;
  // A platform's veto on the one candidate strict resolution matched (its element token
  // when it has one); an error ends the resolution. The core's default lets it go on.
  virtual AdapterResult<void> resolve_saved_target_fallback(
      const RefEntry& entry, std::optional<std::string_view> element_token,
      const ResolutionContext& context) const;
  // The saved element re-identified; the caller re-verifies its identity.
  virtual AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                           Deadline d) const = 0;
  virtual AdapterResult<TextRange> selected_text_range(const NativeHandle& h, Deadline d) const = 0;
  // The application's open menus, then the focused window's sheets, alerts and popovers.
  virtual AdapterResult<std::vector<ReportSurface>> focused_window_surface(
      const ProcessTarget& target, Deadline d) const = 0;
  // The application-level record of the process that presents a shell surface.
  virtual AdapterResult<WindowRecord> shell_surface_owner(SurfaceKind surface,
                                                          Deadline d) const = 0;
  virtual AdapterResult<LiveBounds> live_element_bounds(const NativeHandle& h,
                                                        Deadline d) const = 0;
  // Fails with live_evidence_incomplete_error when the state cannot be read whole.
  virtual AdapterResult<LiveElementState> live_element_state(const NativeHandle& h,
                                                             Deadline d) const = 0;
  virtual AdapterResult<Rect> element_frame(const NativeHandle& h, Deadline d) const = 0;
  virtual AdapterResult<Rect> caret_bounds(const NativeHandle& h, Deadline d) const = 0;
  // The focused element of the application, or of the whole system without a pid.
  virtual AdapterResult<std::optional<FocusedElement>> focused_element(
      std::optional<std::uint32_t> pid, Deadline d) const = 0;
  virtual AdapterResult<ElementGeometry> element_geometry(const NativeHandle& h, Deadline d) const;
  // Nothing, or the platform's verdict on whether the element receives events.
  virtual std::optional<bool> receives_events_override(const NativeHandle&, Deadline) const {
    return std::nullopt;
  }
  virtual AdapterResult<HitTestOutcome> hit_test(const NativeHandle& h, double x, double y,
                                                 Deadline d) const = 0;
  virtual void optional_observation_hook(const nlohmann::json&) const {}
};

class ActionAdapter {
 public:
  virtual ~ActionAdapter() = default;
  // The route of the action on the saved target, before it is re-resolved.
  virtual AdapterResult<ActionRoute> target_action_route(const RefEntry& entry,
                                                         const RefActionRequest& request,
                                                         Deadline d) const = 0;
  // The route on the live element; nothing when the platform cannot tell.
  virtual AdapterResult<std::optional<ActionRoute>> element_action_route(
      const NativeHandle& h, const RefActionRequest& request, Deadline d) const = 0;
  // The errors carry whether anything reached the application.
  virtual AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest& request,
                                                                Deadline d) const = 0;
  virtual AdapterResult<ScrollOutcome> scroll_element_into_view(const NativeHandle& h,
                                                                Deadline d) const = 0;
  // Nothing on success (the scroll's own result is dropped).
  virtual AdapterResult<std::optional<nlohmann::json>> ensure_visible(const nlohmann::json& context,
                                                                      const NativeHandle& h,
                                                                      Deadline d) const;
};

class InputAdapter {
 public:
  virtual ~InputAdapter() = default;
  virtual void optional_input_query(const nlohmann::json&) const {}
  virtual bool accepts_physical_input_at() const { return true; }
  // One move, click or wheel scroll with its report; a move verifies the position.
  virtual AdapterResult<OperationReport> perform_pointer_input(const MouseInput& input,
                                                               Deadline d) const = 0;
  // A key held across calls could outlive its caller, so an adapter may refuse it.
  virtual AdapterResult<void> post_raw_key_transition(const KeyTransition& transition) const = 0;
  // The button is released whatever ends the drag.
  virtual AdapterResult<OperationReport> drag_pointer(const PointerDrag& drag,
                                                      Deadline d) const = 0;
  virtual AdapterResult<OperationReport> clear_clipboard(Deadline d) const = 0;
  // Nothing when the clipboard holds nothing of the kind.
  virtual AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind kind,
                                                                        Deadline d) const = 0;
  virtual AdapterResult<OperationReport> write_clipboard(const ClipboardContent& content,
                                                         Deadline d) const = 0;
};

// How a process that may be an agent-cursor overlay process came out of serving as one.
enum class OverlayChildOutcome : std::uint8_t { NotOverlayChild, Ended };

class SystemAdapter {
 public:
  virtual ~SystemAdapter() = default;
  // Whether the overlay accepted the control.
  virtual AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control) const = 0;
  // The overlay process's whole life, on the main thread, when the environment marks this
  // process as one; its inputs are the environment and standard input.
  virtual AdapterResult<OverlayChildOutcome> run_cursor_overlay_child() const = 0;
  // The lease inherited from the parent, or one taken here; never nothing.
  virtual AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const = 0;
  virtual bool optional_system_flag() const { return false; }
  // Accessibility, Screen Recording and Automation of System Events, asked without a prompt.
  virtual AdapterResult<PermissionStatus> permission_status(Deadline d) const = 0;
  // Has the permission helper prompt for each in turn, then reads the status afresh.
  virtual AdapterResult<PermissionStatus> request_permission(Deadline d) const = 0;
  // Starts the permission guide unless nothing is missing or a guide already runs.
  virtual AdapterResult<PermissionGuideOutcome> open_permission_guide() const = 0;
  // Switches on the accessibility tree of a renderer that builds one only on request.
  virtual AdapterResult<void> activate_renderer_accessibility(
      const ProcessTarget& target, const InteractionLease& lease) const = 0;
  virtual AdapterResult<void> raise_window(const WindowRecord& window, Deadline d) const = 0;
  virtual AdapterResult<HeadedTarget> prepare_headed_input(const RefEntry& entry,
                                                           Deadline d) const = 0;
  // The application's focused or main window to the front.
  virtual AdapterResult<void> focus_application_window(const ProcessTarget& target,
                                                       Deadline d) const = 0;
  // Whether the process instance owns an IPv4 TCP listener bound to 127.0.0.1 at the
  // port, so a DevTools endpoint there is the application's own.
  virtual AdapterResult<bool> devtools_listener_owner(const ProcessTarget& target,
                                                      std::uint16_t port, Deadline d) const = 0;
  // Starts the application, or attaches to its one running instance, and answers the exact
  // process that answered.
  virtual AdapterResult<LaunchedApplication> launch_application(std::string_view identifier,
                                                                const LaunchOptions& options,
                                                                Deadline d) const = 0;
  virtual AdapterResult<ProcessProbe> probe_application(const ProcessTarget& target,
                                                        Deadline d) const = 0;
  virtual AdapterResult<ProviderScriptOutput> run_provider_script(
      const ProviderScriptRequest& request) const = 0;
  virtual std::vector<SurfaceKind> supported_snapshot_surfaces() const = 0;
  virtual AdapterResult<void> validate_snapshot_surface(SurfaceKind surface) const;
  // Nothing, together with a zero count.
  virtual std::pair<std::optional<nlohmann::json>, std::size_t> optional_system_query(
      const nlohmann::json&) const {
    return {std::nullopt, 0};
  }
  // The process that presents a shell surface, as shell_surface_owner finds it.
  virtual AdapterResult<WindowRecord> system_surface_owner(SurfaceKind surface,
                                                           Deadline d) const = 0;
  // Never supported by the core's default.
  virtual AdapterResult<nlohmann::json> open_session(const nlohmann::json& request) const;
  // The applications, windows and open surfaces of the query as they are now.
  virtual AdapterResult<SignalBaseline> signal_baseline(const BaselineQuery& query,
                                                        Deadline d) const = 0;
  // Asks the one process instance to quit (or forces it to) and reports whether that very
  // instance went away; session-critical processes are refused.
  virtual AdapterResult<OperationReport> close_application(const CloseTarget& target, bool force,
                                                           Deadline d) const = 0;
  virtual bool is_session_critical_process(std::string_view name) const = 0;
  virtual bool is_quit_shortcut(const KeyCombo& combo) const = 0;
  // A window target is captured with its shadow.
  virtual AdapterResult<ScreenshotImage> screenshot(const ScreenshotTarget& target,
                                                    Deadline d) const = 0;
  // One exact window, without its shadow.
  virtual AdapterResult<ScreenshotImage> screenshot_window(const WindowRecord& window,
                                                           Deadline d) const = 0;
  // The active displays in caller order.
  virtual AdapterResult<std::vector<DisplayInfo>> list_displays(Deadline d) const = 0;
  // The focused window, or nothing when none is focused.
  virtual AdapterResult<std::optional<FocusedWindow>> verify_window_focus(Deadline d) const = 0;
  // The application's main window; nothing when it has none.
  virtual AdapterResult<std::optional<WindowRecord>> main_window(const ProcessTarget& target,
                                                                 Deadline d) const = 0;
  virtual AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const ProcessTarget& target,
                                                                 const KeyCombo& combo,
                                                                 bool menu_shortcut, bool second,
                                                                 Deadline d) const = 0;
  // Keys go to a named window only when it is exactly the focused one.
  virtual AdapterResult<KeyDelivery> confirm_keyboard_target(const KeyboardTarget& target,
                                                             const KeyCombo& combo,
                                                             bool menu_shortcut, bool headed,
                                                             Deadline d) const;
  // Until the application's context menu is open (or closed), or the deadline.
  virtual AdapterResult<void> wait_context_menu_state(const ProcessTarget& target, bool open,
                                                      Deadline d) const = 0;
  // The change made and proven, with its report.
  virtual AdapterResult<OperationReport> window_state(const WindowRecord& window,
                                                      const WindowOperation& operation,
                                                      Deadline d) const = 0;
  // The live window with the expected window's number.
  virtual AdapterResult<WindowRecord> resolve_window_element(const HeadedTarget& expected,
                                                             Deadline d) const = 0;
  virtual void optional_window_query(const nlohmann::json&) const {}

  // Notification Center: its entries without elements (opened first when the policy allows
  // and closed again afterwards; headed reads need the caller's interaction lease), and the
  // three actions on one or all of them, each restoring the desktop before it answers.
  virtual AdapterResult<std::vector<NotificationRecord>> list_notifications(
      const NotificationFilter& filter, bool headed, bool allow_cursor_move, Deadline d,
      const InteractionLease* lease) const = 0;
  virtual AdapterResult<NotificationRecord> dismiss_notification(
      const NotificationDismissRequest& request, Deadline d) const = 0;
  virtual AdapterResult<NotificationClearReport> clear_notifications(
      const NotificationClearRequest& request, Deadline d) const = 0;
  virtual AdapterResult<OperationReport> press_notification_action(
      const NotificationPressRequest& request, Deadline d) const = 0;
};

class PlatformAdapter : public ObservationAdapter,
                        public ActionAdapter,
                        public InputAdapter,
                        public SystemAdapter {};

// STALE_REF: the named window's exact focus could not be confirmed (nothing was sent).
AdapterError exact_window_focus_unconfirmed_error(bool menu_shortcut, bool headed,
                                                  std::string_view window_id);

// Whether a candidate application name passes the query (Exact by app_name_matches,
// Contains by normalize_match_text and normalized_contains, All always).
bool app_selector_matches(const ApplicationQuery& query, std::string_view candidate_name);

}  // namespace tendril
