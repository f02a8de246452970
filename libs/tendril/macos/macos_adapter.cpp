#include "tendril/macos/macos_adapter.hpp"

#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/live_desktop.hpp"
#include "tendril/macos/actions/dispatch.hpp"
#include "tendril/macos/actions/headed_input.hpp"
#include "tendril/macos/actions/hit_testing.hpp"
#include "tendril/macos/actions/key_delivery.hpp"
#include "tendril/macos/actions/routes.hpp"
#include "tendril/macos/ax/element_handle.hpp"
#include "tendril/macos/ax/element_reads.hpp"
#include "tendril/macos/ax/element_token.hpp"
#include "tendril/macos/ax/menus.hpp"
#include "tendril/macos/input/clipboard/clipboard_helper_client.hpp"
#include "tendril/macos/input/display_input.hpp"
#include "tendril/macos/input/mouse/mouse_drag.hpp"
#include "tendril/macos/notifications/notification_actions.hpp"
#include "tendril/macos/notifications/notification_center.hpp"
#include "tendril/macos/overlay/overlay_child.hpp"
#include "tendril/macos/overlay/overlay_client.hpp"
#include "tendril/macos/system/app/app_inventory.hpp"
#include "tendril/macos/system/app/applications.hpp"
#include "tendril/macos/system/app/close_application.hpp"
#include "tendril/macos/system/app/probe.hpp"
#include "tendril/macos/system/app/quit_shortcuts.hpp"
#include "tendril/macos/system/launch/launch_application.hpp"
#include "tendril/macos/system/launch/renderer_activation.hpp"
#include "tendril/macos/system/permissions/permission_guide.hpp"
#include "tendril/macos/system/permissions/permission_helper.hpp"
#include "tendril/macos/system/permissions/permission_status.hpp"
#include "tendril/macos/system/permissions/provider_script.hpp"
#include "tendril/macos/system/platform.hpp"
#include "tendril/macos/system/process/listener_owner.hpp"
#include "tendril/macos/system/process/system_tools.hpp"
#include "tendril/macos/system/window/display_pixels.hpp"
#include "tendril/macos/system/window/focus.hpp"
#include "tendril/macos/system/window/screenshots.hpp"
#include "tendril/macos/system/window/window_state.hpp"
#include "tendril/macos/system/window/windows.hpp"
#include "tendril/macos/tree/observation.hpp"
#include "tendril/macos/tree/open_surfaces.hpp"
#include "tendril/macos/tree/resolution.hpp"
#include "tendril/macos/tree/surface_owners.hpp"

namespace tendril::macos {

MacosAdapter::MacosAdapter(std::shared_ptr<dt::Desktop> desktop,
                           std::shared_ptr<dt::ProcessTable> processes)
    : desktop_(std::move(desktop)), processes_(std::move(processes)) {}

AdapterResult<std::shared_ptr<const MacosAdapter>> live_adapter() {
  auto faces = dt::live_desktop_faces();
  if (!faces) return std::unexpected(message_error(faces.error().message));
  return std::make_shared<const MacosAdapter>(faces->desktop, dt::system_process_table());
}

const dt::AxRef* MacosAdapter::element_of(const NativeHandle& handle) {
  return macos::element_of(handle);
}

Platform MacosAdapter::platform() const { return Platform{*desktop_, *processes_}; }

// Observation.

AdapterResult<std::optional<AppRecord>> MacosAdapter::frontmost_application(Deadline d) const {
  return macos::frontmost_application(platform(), d);
}

AdapterResult<RawObservation> MacosAdapter::observe_target(const ObservationRequest& request,
                                                           const TreeLimits& limits) const {
  return macos::observe_target(platform(), request, limits);
}

AdapterResult<std::vector<WindowRecord>> MacosAdapter::list_windows(const WindowQuery& query,
                                                                    Deadline d) const {
  return macos::list_windows(platform(), query, d);
}

AdapterResult<std::vector<AppRecord>> MacosAdapter::list_apps(Deadline d) const {
  return macos::list_apps(platform(), d);
}

std::vector<WindowServerWindow> MacosAdapter::window_server_list() const {
  std::vector<WindowServerWindow> out;
  for (const auto& w : desktop_->window_list()) {
    out.push_back({w.title, w.owner, Rect{w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height},
                   w.number, static_cast<std::int32_t>(w.pid), w.layer, w.on_screen});
  }
  return out;
}

AdapterResult<ApplicationInventory> MacosAdapter::application_inventory(Deadline d) const {
  return macos::application_inventory(platform(), d);
}

AdapterResult<std::vector<AppRecord>> MacosAdapter::find_applications(
    const std::optional<std::string>& name, const std::optional<std::string>& bundle_id,
    Deadline d) const {
  return macos::find_applications(platform(), name, bundle_id, d);
}

AdapterResult<ObservedSnapshot> MacosAdapter::observe_tree(const WindowRecord& window,
                                                           const SnapshotOptions& options,
                                                           Deadline d) const {
  return macos::observe_tree(platform(), window, options, d);
}

AdapterResult<NativeHandle> MacosAdapter::resolve_element_token(const RefEntry& entry,
                                                                Deadline d) const {
  return resolve_saved(platform(), entry, d, true);
}

bool MacosAdapter::element_tokens_available() const { return remote_token_calls(*desktop_); }

AdapterResult<NativeHandle> MacosAdapter::resolve_saved_target(const RefEntry& entry,
                                                               Deadline d) const {
  return resolve_saved(platform(), entry, d, false);
}

AdapterResult<LiveBounds> MacosAdapter::live_element_bounds(const NativeHandle& h,
                                                            Deadline d) const {
  return macos::live_element_bounds(*desktop_, h, d);
}

AdapterResult<std::vector<ReportSurface>> MacosAdapter::focused_window_surface(
    const ProcessTarget& target, Deadline d) const {
  return macos::focused_window_surface(platform(), target, d);
}

AdapterResult<WindowRecord> MacosAdapter::shell_surface_owner(SurfaceKind surface,
                                                              Deadline d) const {
  return macos::shell_surface_owner(platform(), surface, d);
}

AdapterResult<LiveElementState> MacosAdapter::live_element_state(const NativeHandle& h,
                                                                 Deadline d) const {
  return macos::live_element_state(*desktop_, h, d);
}

AdapterResult<std::vector<NativeHandle>> MacosAdapter::native_menu_ancestry(const NativeHandle& h,
                                                                            Deadline d) const {
  return macos::native_menu_ancestry(*desktop_, h, d);
}

AdapterResult<TextRange> MacosAdapter::selected_text_range(const NativeHandle& h,
                                                           Deadline d) const {
  return macos::selected_text_range(*desktop_, h, d);
}

AdapterResult<Rect> MacosAdapter::caret_bounds(const NativeHandle& h, Deadline d) const {
  return macos::caret_bounds(*desktop_, h, d);
}

AdapterResult<std::optional<FocusedElement>> MacosAdapter::focused_element(
    std::optional<std::uint32_t> pid, Deadline d) const {
  return macos::focused_element(*desktop_, pid, d);
}

AdapterResult<Rect> MacosAdapter::element_frame(const NativeHandle& h, Deadline d) const {
  return macos::element_frame(*desktop_, h, d);
}

AdapterResult<HitTestOutcome> MacosAdapter::hit_test(const NativeHandle& h, double x, double y,
                                                     Deadline d) const {
  return macos::hit_test(platform(), h, x, y, d);
}

// Actions.

AdapterResult<ActionRoute> MacosAdapter::target_action_route(const RefEntry& entry,
                                                             const RefActionRequest& request,
                                                             Deadline d) const {
  return macos::target_action_route(platform(), entry, request, d);
}

AdapterResult<std::optional<ActionRoute>> MacosAdapter::element_action_route(
    const NativeHandle& h, const RefActionRequest& request, Deadline d) const {
  return macos::element_action_route(platform(), h, request, d);
}

AdapterResult<DispatchOutcome> MacosAdapter::perform_element_action(const DispatchRequest& request,
                                                                    Deadline d) const {
  return macos::perform_element_action(platform(), request, d);
}

AdapterResult<ScrollOutcome> MacosAdapter::scroll_element_into_view(const NativeHandle& h,
                                                                    Deadline d) const {
  return macos::scroll_element_into_view(platform(), h, d);
}

// Input.

AdapterResult<OperationReport> MacosAdapter::perform_pointer_input(const MouseInput& input,
                                                                   Deadline d) const {
  return macos::perform_pointer_input(*desktop_, input, d);
}

AdapterResult<void> MacosAdapter::post_raw_key_transition(const KeyTransition&) const {
  return macos::post_raw_key_transition();
}

AdapterResult<OperationReport> MacosAdapter::drag_pointer(const PointerDrag& drag,
                                                          Deadline d) const {
  return macos::drag_pointer(*desktop_, drag, d);
}

AdapterResult<OperationReport> MacosAdapter::clear_clipboard(Deadline d) const {
  return macos::clear_clipboard(d);
}

AdapterResult<std::optional<ClipboardContent>> MacosAdapter::read_clipboard(ClipboardReadKind kind,
                                                                            Deadline d) const {
  return macos::read_clipboard(kind, d);
}

AdapterResult<OperationReport> MacosAdapter::write_clipboard(const ClipboardContent& content,
                                                             Deadline d) const {
  return macos::write_clipboard(content, d);
}

AdapterResult<std::unique_ptr<DisplayInput>> MacosAdapter::open_display_input() const {
  return open_display_input_of(*desktop_, *desktop_);
}

AdapterResult<std::unique_ptr<DisplayInput>> MacosAdapter::open_display_input_of(
    dt::DisplayServices& displays, dt::InputDevice& input) {
  return macos::open_display_input(displays, input);
}

AdapterResult<UserInputState> MacosAdapter::user_input_state() const {
  return read_user_input_state(platform());
}

AdapterResult<std::shared_ptr<GeneralPasteboard>> MacosAdapter::general_pasteboard() const {
  return pasteboard_calls(dt::desktop_services().pasteboard);
}

AdapterResult<std::shared_ptr<GeneralPasteboard>> MacosAdapter::pasteboard_calls(
    std::shared_ptr<dt::Pasteboard> board) {
  return general_pasteboard_over(std::move(board));
}

// System.

AdapterResult<bool> MacosAdapter::control_cursor_overlay(
    const CursorOverlayControl& control) const {
  return macos::control_cursor_overlay(control);
}

AdapterResult<OverlayChildOutcome> MacosAdapter::run_cursor_overlay_child() const {
  return macos::run_cursor_overlay_child();
}

AdapterResult<InteractionLease> MacosAdapter::inherited_interaction_lease(Deadline d) const {
  return acquire_interaction_lease(d);
}

AdapterResult<PermissionStatus> MacosAdapter::permission_status(Deadline d) const {
  return read_permission_status(d);
}

AdapterResult<PermissionStatus> MacosAdapter::request_permission(Deadline d) const {
  return macos::request_permission(platform(), d);
}

AdapterResult<PermissionGuideOutcome> MacosAdapter::open_permission_guide() const {
  return macos::open_permission_guide(platform());
}

bool MacosAdapter::accessibility_trusted(bool prompt) const {
  return process_accessibility_trusted(prompt);
}

bool MacosAdapter::process_accessibility_trusted(bool prompt) {
  return dt::desktop_services().permissions->accessibility_trusted(prompt);
}

AdapterResult<ProviderScriptOutput> MacosAdapter::run_provider_script(
    const ProviderScriptRequest& request) const {
  return macos::run_provider_script(request);
}

AdapterResult<SystemToolRun> MacosAdapter::run_system_tool(SystemTool tool,
                                                           std::vector<std::string> arguments,
                                                           Deadline d) const {
  return macos::run_system_tool(tool, std::move(arguments), d);
}

AdapterResult<std::vector<ProcessListing>> MacosAdapter::list_processes() const {
  return macos::list_processes(*processes_);
}

AdapterResult<void> MacosAdapter::activate_renderer_accessibility(
    const ProcessTarget& target, const InteractionLease& lease) const {
  return macos::activate_renderer_accessibility(platform(), target, lease);
}

AdapterResult<void> MacosAdapter::raise_window(const WindowRecord& window, Deadline d) const {
  return macos::raise_window(platform(), window, d);
}

AdapterResult<HeadedTarget> MacosAdapter::prepare_headed_input(const RefEntry& entry,
                                                               Deadline d) const {
  return macos::prepare_headed_input(platform(), entry, d);
}

AdapterResult<void> MacosAdapter::focus_application_window(const ProcessTarget& target,
                                                           Deadline d) const {
  return macos::focus_application_window(platform(), target, d);
}

AdapterResult<WindowRecord> MacosAdapter::resolve_window_element(const HeadedTarget& expected,
                                                                 Deadline d) const {
  return macos::resolve_window_element(platform(), expected, d);
}

AdapterResult<bool> MacosAdapter::devtools_listener_owner(const ProcessTarget& target,
                                                          std::uint16_t port, Deadline d) const {
  return macos::devtools_listener_owner(*processes_, target, port, d);
}

AdapterResult<LaunchedApplication> MacosAdapter::launch_application(std::string_view identifier,
                                                                    const LaunchOptions& options,
                                                                    Deadline d) const {
  return macos::launch_application(platform(), identifier, options, d);
}

AdapterResult<ProcessProbe> MacosAdapter::probe_application(const ProcessTarget& target,
                                                            Deadline d) const {
  return macos::probe_application(platform(), target, d);
}

std::vector<SurfaceKind> MacosAdapter::supported_snapshot_surfaces() const {
  return {SurfaceKind::Window,  SurfaceKind::Focused, SurfaceKind::Menu,
          SurfaceKind::Menubar, SurfaceKind::Sheet,   SurfaceKind::Popover,
          SurfaceKind::Alert,   SurfaceKind::Dock,    SurfaceKind::MenuBarExtras};
}

AdapterResult<OperationReport> MacosAdapter::close_application(const CloseTarget& target,
                                                               bool force, Deadline d) const {
  return macos::close_application(platform(), target, force, d);
}

bool MacosAdapter::is_session_critical_process(std::string_view name) const {
  return macos::is_session_critical_process(name);
}

bool MacosAdapter::is_quit_shortcut(const KeyCombo& combo) const {
  return macos::is_quit_shortcut(combo);
}

AdapterResult<ScreenshotImage> MacosAdapter::screenshot(const ScreenshotTarget& target,
                                                        Deadline d) const {
  return macos::screenshot(platform(), target, d);
}

AdapterResult<ScreenshotImage> MacosAdapter::screenshot_window(const WindowRecord& window,
                                                               Deadline d) const {
  return macos::screenshot_window(platform(), window, d);
}

AdapterResult<std::vector<DisplayInfo>> MacosAdapter::list_displays(Deadline d) const {
  return macos::list_displays(platform(), d);
}

AdapterResult<void> MacosAdapter::read_display_pixels(
    std::uint32_t index, const std::function<void(const DisplayPixelRows&)>& use) const {
  return read_display_pixels_of(*desktop_, index, use);
}

AdapterResult<void> MacosAdapter::read_display_pixels_of(
    dt::DisplayServices& displays, std::uint32_t index,
    const std::function<void(const DisplayPixelRows&)>& use) {
  return macos::read_display_pixels(displays, index, use);
}

AdapterResult<Rect> MacosAdapter::main_display_bounds() const {
  return macos::main_display_bounds(*desktop_);
}

double MacosAdapter::main_display_pixels_per_point() const {
  return macos::main_display_pixels_per_point(*desktop_);
}

AdapterResult<std::optional<FocusedWindow>> MacosAdapter::verify_window_focus(Deadline d) const {
  return macos::verify_window_focus(platform(), d);
}

AdapterResult<KeyDelivery> MacosAdapter::press_key_via_menu_shortcut(const ProcessTarget& target,
                                                                     const KeyCombo& combo,
                                                                     bool headed, bool,
                                                                     Deadline d) const {
  return macos::press_key_via_menu_shortcut(platform(), target, combo, headed, d);
}

AdapterResult<WindowRecord> MacosAdapter::system_surface_owner(SurfaceKind surface,
                                                               Deadline d) const {
  return macos::shell_surface_owner(platform(), surface, d);
}

AdapterResult<SignalBaseline> MacosAdapter::signal_baseline(const BaselineQuery& query,
                                                            Deadline d) const {
  return macos::signal_baseline(platform(), query, d);
}

AdapterResult<std::optional<WindowRecord>> MacosAdapter::main_window(const ProcessTarget& target,
                                                                     Deadline d) const {
  return macos::main_window(platform(), target, d);
}

AdapterResult<void> MacosAdapter::wait_context_menu_state(const ProcessTarget& target, bool open,
                                                          Deadline d) const {
  return macos::wait_context_menu_state(platform(), target, open, d);
}

AdapterResult<OperationReport> MacosAdapter::window_state(const WindowRecord& window,
                                                          const WindowOperation& operation,
                                                          Deadline d) const {
  return macos::window_state(platform(), window, operation, d);
}

AdapterResult<std::vector<NotificationRecord>> MacosAdapter::list_notifications(
    const NotificationFilter& filter, bool headed, bool allow_cursor_move, Deadline d,
    const InteractionLease* lease) const {
  return macos::list_notifications(platform(), filter, headed, allow_cursor_move, d, lease);
}

AdapterResult<NotificationRecord> MacosAdapter::dismiss_notification(
    const NotificationDismissRequest& request, Deadline d) const {
  return macos::dismiss_notification(platform(), request, d);
}

AdapterResult<NotificationClearReport> MacosAdapter::clear_notifications(
    const NotificationClearRequest& request, Deadline d) const {
  return macos::clear_notifications(platform(), request, d);
}

AdapterResult<OperationReport> MacosAdapter::press_notification_action(
    const NotificationPressRequest& request, Deadline d) const {
  return macos::press_notification_action(platform(), request, d);
}

}  // namespace tendril::macos
