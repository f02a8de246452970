#pragma once
// The system operations of the platform adapter (operations 42 to 80): the agent cursor's
// overlay, the interaction lease and permissions, windows raised, focused and changed, launches,
// probes and closes of applications, screenshots and displays, keys through menu shortcuts, and
// Notification Center; with the records that exist only to cross them.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tendril/core/adapter/notification_records.hpp"
#include "tendril/core/adapter/observation_records.hpp"
#include "tendril/core/cursor/overlay_control.hpp"
#include "tendril/core/model/operation_report.hpp"
#include "tendril/core/model/records.hpp"
#include "tendril/core/model/vocabulary.hpp"
#include "tendril/core/refs/ref_entry.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/session/interaction_lease.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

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

// The system tools a program runs beside the operations, each by the path the platform keeps it
// at (never searched for along PATH).
enum class SystemTool : std::uint8_t { Lsappinfo, Open };
// One finished run of a system tool.
struct SystemToolRun {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
};

// One process of the kernel's table as a lookup compares it, its texts read as UTF-8 leniently:
// its parent when it has one, its executable's path when it can be read, its short name, and its
// arguments joined by blanks.
struct ProcessListing {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent;
  std::optional<std::string> executable_path;
  std::string name;
  std::string command_line;
};

// A display's pixels as the capture holds them: BGRA rows `stride` bytes apart (at least four
// bytes a pixel), and the display's place in points.
struct DisplayPixelRows {
  const char* bgra = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rect bounds;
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
  // Whether this process is trusted for accessibility; with `prompt` the system shows its
  // permission prompt when it is not. False by the core's default.
  virtual bool accessibility_trusted(bool prompt) const;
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
  // The tool run to its end within the deadline; its whole process group is killed when it
  // overruns. Never supported by the core's default.
  virtual AdapterResult<SystemToolRun> run_system_tool(SystemTool tool,
                                                       std::vector<std::string> arguments,
                                                       Deadline d) const;
  // Every process with its arguments and executable; never supported by the core's default.
  virtual AdapterResult<std::vector<ProcessListing>> list_processes() const;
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
  // Display `index` of the active list (0, or one past the list: the main display), captured
  // and handed to `use` while its image is held; the image and its data are released on every
  // path. Never supported by the core's default.
  virtual AdapterResult<void> read_display_pixels(
      std::uint32_t index, const std::function<void(const DisplayPixelRows&)>& use) const;
  // The main display's place in points; never supported by the core's default.
  virtual AdapterResult<Rect> main_display_bounds() const;
  // The main display's mode's pixel width over its width in points; 1 when either cannot be
  // read or the quotient is not finite or below 1 (and by the core's default).
  virtual double main_display_pixels_per_point() const;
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

// STALE_REF: the named window's exact focus could not be confirmed (nothing was sent).
AdapterError exact_window_focus_unconfirmed_error(bool menu_shortcut, bool headed,
                                                  std::string_view window_id);

}  // namespace tendril
