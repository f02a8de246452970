#pragma once
// The macOS adapter: the platform side of the automation core, written against the
// desktop's accessibility, window-server, display, workspace and input faces, the kernel's
// process table, the system's tools and the agent cursor's overlay processes. It keeps no state of
// its own, so one value serves any number of callers at once; each operation is carried out by the
// home of its concern (ax/, tree/, system/, actions/, input/, overlay/). A program that embeds it
// reaches, through this face too, what it calls beside the operations: the native runtime's
// start, the permission roles, and the bounded run of a system tool.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop/faces/desktop.hpp"
#include "platform/desktop/system/pasteboard.hpp"
#include "platform/desktop/system/processes.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"
#include "tendril/macos/system/app/cocoa_runtime.hpp"
#include "tendril/macos/system/permissions/permission_roles.hpp"
#include "tendril/macos/system/process/subprocess.hpp"

namespace tendril::macos {

// What the operations read the live system through, lent to each of them.
struct Platform;

class MacosAdapter : public PlatformAdapter {
 public:
  MacosAdapter(std::shared_ptr<pelto::desktop::Desktop> desktop,
               std::shared_ptr<pelto::desktop::ProcessTable> processes);

  // Observation.
  AdapterResult<std::optional<AppRecord>> frontmost_application(Deadline d) const override;
  AdapterResult<RawObservation> observe_target(const ObservationRequest& request,
                                               const TreeLimits& limits) const override;
  AdapterResult<std::vector<WindowRecord>> list_windows(const WindowQuery& query,
                                                        Deadline d) const override;
  AdapterResult<std::vector<AppRecord>> list_apps(Deadline d) const override;
  std::vector<WindowServerWindow> window_server_list() const override;
  AdapterResult<ApplicationInventory> application_inventory(Deadline d) const override;
  AdapterResult<std::vector<AppRecord>> find_applications(
      const std::optional<std::string>& name, const std::optional<std::string>& bundle_id,
      Deadline d) const override;
  AdapterResult<ObservedSnapshot> observe_tree(const WindowRecord& window,
                                               const SnapshotOptions& options,
                                               Deadline d) const override;
  AdapterResult<NativeHandle> resolve_element_token(const RefEntry& entry,
                                                    Deadline d) const override;
  bool element_tokens_available() const override;
  AdapterResult<NativeHandle> resolve_saved_target(const RefEntry& entry,
                                                   Deadline d) const override;
  AdapterResult<LiveBounds> live_element_bounds(const NativeHandle& h, Deadline d) const override;
  AdapterResult<std::vector<ReportSurface>> focused_window_surface(const ProcessTarget& target,
                                                                   Deadline d) const override;
  AdapterResult<WindowRecord> shell_surface_owner(SurfaceKind surface, Deadline d) const override;
  AdapterResult<LiveElementState> live_element_state(const NativeHandle& h,
                                                     Deadline d) const override;
  AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(const NativeHandle& h,
                                                                Deadline d) const override;
  AdapterResult<TextRange> selected_text_range(const NativeHandle& h, Deadline d) const override;
  AdapterResult<Rect> caret_bounds(const NativeHandle& h, Deadline d) const override;
  AdapterResult<std::optional<FocusedElement>> focused_element(std::optional<std::uint32_t> pid,
                                                               Deadline d) const override;
  AdapterResult<Rect> element_frame(const NativeHandle& h, Deadline d) const override;
  AdapterResult<HitTestOutcome> hit_test(const NativeHandle& h, double x, double y,
                                         Deadline d) const override;

  // Actions.
  AdapterResult<ActionRoute> target_action_route(const RefEntry& entry,
                                                 const RefActionRequest& request,
                                                 Deadline d) const override;
  AdapterResult<std::optional<ActionRoute>> element_action_route(const NativeHandle& h,
                                                                 const RefActionRequest& request,
                                                                 Deadline d) const override;
  AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest& request,
                                                        Deadline d) const override;
  AdapterResult<ScrollOutcome> scroll_element_into_view(const NativeHandle& h,
                                                        Deadline d) const override;

  // System.
  AdapterResult<OperationReport> perform_pointer_input(const MouseInput& input,
                                                       Deadline d) const override;
  AdapterResult<void> post_raw_key_transition(const KeyTransition& transition) const override;
  AdapterResult<OperationReport> drag_pointer(const PointerDrag& drag, Deadline d) const override;
  AdapterResult<OperationReport> clear_clipboard(Deadline d) const override;
  AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind kind,
                                                                Deadline d) const override;
  AdapterResult<OperationReport> write_clipboard(const ClipboardContent& content,
                                                 Deadline d) const override;
  AdapterResult<std::unique_ptr<DisplayInput>> open_display_input() const override;
  AdapterResult<UserInputState> user_input_state() const override;
  AdapterResult<std::shared_ptr<GeneralPasteboard>> general_pasteboard() const override;
  AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control) const override;
  AdapterResult<OverlayChildOutcome> run_cursor_overlay_child() const override;
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override;
  AdapterResult<PermissionStatus> permission_status(Deadline d) const override;
  AdapterResult<PermissionStatus> request_permission(Deadline d) const override;
  AdapterResult<PermissionGuideOutcome> open_permission_guide() const override;
  bool accessibility_trusted(bool prompt) const override;
  // The same of the process, which needs no desktop: the permission is the process's.
  static bool process_accessibility_trusted(bool prompt);
  AdapterResult<ProviderScriptOutput> run_provider_script(
      const ProviderScriptRequest& request) const override;
  AdapterResult<SystemToolRun> run_system_tool(SystemTool tool, std::vector<std::string> arguments,
                                               Deadline d) const override;
  AdapterResult<std::vector<ProcessListing>> list_processes() const override;
  AdapterResult<void> activate_renderer_accessibility(const ProcessTarget& target,
                                                      const InteractionLease& lease) const override;
  AdapterResult<void> raise_window(const WindowRecord& window, Deadline d) const override;
  AdapterResult<HeadedTarget> prepare_headed_input(const RefEntry& entry,
                                                   Deadline d) const override;
  AdapterResult<void> focus_application_window(const ProcessTarget& target,
                                               Deadline d) const override;
  AdapterResult<WindowRecord> resolve_window_element(const HeadedTarget& expected,
                                                     Deadline d) const override;
  AdapterResult<bool> devtools_listener_owner(const ProcessTarget& target, std::uint16_t port,
                                              Deadline d) const override;
  AdapterResult<LaunchedApplication> launch_application(std::string_view identifier,
                                                        const LaunchOptions& options,
                                                        Deadline d) const override;
  AdapterResult<ProcessProbe> probe_application(const ProcessTarget& target,
                                                Deadline d) const override;
  std::vector<SurfaceKind> supported_snapshot_surfaces() const override;
  AdapterResult<OperationReport> close_application(const CloseTarget& target, bool force,
                                                   Deadline d) const override;
  bool is_session_critical_process(std::string_view name) const override;
  bool is_quit_shortcut(const KeyCombo& combo) const override;
  AdapterResult<ScreenshotImage> screenshot(const ScreenshotTarget& target,
                                            Deadline d) const override;
  AdapterResult<ScreenshotImage> screenshot_window(const WindowRecord& window,
                                                   Deadline d) const override;
  AdapterResult<std::vector<DisplayInfo>> list_displays(Deadline d) const override;
  AdapterResult<void> read_display_pixels(
      std::uint32_t index, const std::function<void(const DisplayPixelRows&)>& use) const override;
  AdapterResult<Rect> main_display_bounds() const override;
  double main_display_pixels_per_point() const override;
  AdapterResult<std::optional<FocusedWindow>> verify_window_focus(Deadline d) const override;
  AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const ProcessTarget& target,
                                                         const KeyCombo& combo, bool menu_shortcut,
                                                         bool second, Deadline d) const override;
  AdapterResult<WindowRecord> system_surface_owner(SurfaceKind surface, Deadline d) const override;
  AdapterResult<SignalBaseline> signal_baseline(const BaselineQuery& query,
                                                Deadline d) const override;
  AdapterResult<std::optional<WindowRecord>> main_window(const ProcessTarget& target,
                                                         Deadline d) const override;
  AdapterResult<void> wait_context_menu_state(const ProcessTarget& target, bool open,
                                              Deadline d) const override;
  AdapterResult<OperationReport> window_state(const WindowRecord& window,
                                              const WindowOperation& operation,
                                              Deadline d) const override;

  AdapterResult<std::vector<NotificationRecord>> list_notifications(
      const NotificationFilter& filter, bool headed, bool allow_cursor_move, Deadline d,
      const InteractionLease* lease) const override;
  AdapterResult<NotificationRecord> dismiss_notification(const NotificationDismissRequest& request,
                                                         Deadline d) const override;
  AdapterResult<NotificationClearReport> clear_notifications(
      const NotificationClearRequest& request, Deadline d) const override;
  AdapterResult<OperationReport> press_notification_action(const NotificationPressRequest& request,
                                                           Deadline d) const override;

  // The element a handle of this adapter holds; none for a handle it did not make.
  static const pelto::desktop::AxRef* element_of(const NativeHandle& handle);

  // The desktop it reads, as an identity only: what a caller that keeps something made over
  // one adapter (a display input) compares with the next adapter's, holding it weakly.
  std::shared_ptr<const void> desktop_identity() const { return desktop_; }

  // The general pasteboard's calls over the given pasteboard, and a display's pixels and the
  // main display's input through the given faces, as the adapter's own calls make them over the
  // process's pasteboard and its desktop's faces (the input borrows the faces).
  static AdapterResult<std::shared_ptr<GeneralPasteboard>> pasteboard_calls(
      std::shared_ptr<pelto::desktop::Pasteboard> board);
  static AdapterResult<void> read_display_pixels_of(
      pelto::desktop::DisplayServices& displays, std::uint32_t index,
      const std::function<void(const DisplayPixelRows&)>& use);
  static AdapterResult<std::unique_ptr<DisplayInput>> open_display_input_of(
      pelto::desktop::DisplayServices& displays, pelto::desktop::InputDevice& input);

 private:
  Platform platform() const;

  std::shared_ptr<pelto::desktop::Desktop> desktop_;
  std::shared_ptr<pelto::desktop::ProcessTable> processes_;
};

// The adapter over the process's desktop of the moment and the system's process table; the
// desktop's own message when it cannot be made. The adapter keeps no state, so one made per call
// is the same engine (a test may stand another scene in for the desktop between calls).
AdapterResult<std::shared_ptr<const MacosAdapter>> live_adapter();

}  // namespace tendril::macos
