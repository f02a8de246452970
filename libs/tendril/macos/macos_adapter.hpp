#pragma once
// The macOS adapter: the platform side of the automation core, written against the
// desktop's accessibility, window-server, workspace, input and overlay faces and the
// kernel's process table. It keeps no state of its own, so one value serves any number of
// callers at once.

#include <memory>

#include "platform/desktop/processes.hpp"
#include "platform/desktop/simulated_desktop.hpp"
#include "tendril/core/adapter/platform_adapter.hpp"

namespace tendril::macos {

inline constexpr std::string_view kElementTokenPrefix = "axtok1:";

// The node and edge budgets one attempt to re-find a saved path spends.
struct PathBudget;

class MacosAdapter final : public PlatformAdapter {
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
  AdapterResult<ElementState> live_element_state(const NativeHandle& h, Deadline d) const override;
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
  AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl& control) const override;
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline d) const override;
  AdapterResult<void> activate_renderer_accessibility(const ProcessTarget& target,
                                                      const InteractionLease& lease) const override;
  AdapterResult<void> raise_window(const WindowRecord& window, Deadline d) const override;
  AdapterResult<HeadedTarget> prepare_headed_input(const RefEntry& entry,
                                                   Deadline d) const override;
  AdapterResult<void> focus_application_window(const ProcessTarget& target,
                                               Deadline d) const override;
  AdapterResult<WindowRecord> resolve_window_element(const HeadedTarget& expected,
                                                     Deadline d) const override;
  AdapterResult<ProcessProbe> probe_application(const ProcessTarget& target,
                                                Deadline d) const override;
  std::vector<SurfaceKind> supported_snapshot_surfaces() const override;
  bool is_quit_shortcut(const KeyCombo& combo) const override;
  AdapterResult<std::optional<FocusedWindow>> verify_window_focus(Deadline d) const override;
  AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const ProcessTarget& target,
                                                         const KeyCombo& combo, bool menu_shortcut,
                                                         bool second, Deadline d) const override;

  // The element a handle of this adapter holds; none for a handle it did not make.
  static const pelto::desktop::AxRef* element_of(const NativeHandle& handle);

 private:
  AdapterResult<std::optional<std::string>> token_of(pid_t pid) const;
  AdapterResult<void> check_saved_process_identity(const RefEntry& entry) const;
  // Nothing when the entry carries no element token.
  AdapterResult<std::optional<NativeHandle>> resolve_by_token(const RefEntry& entry,
                                                              Instant until) const;
  // The window-server record behind a saved window id still belongs to the saved process.
  AdapterResult<void> verify_source_window_record(const RefEntry& entry) const;
  // The live application still answers to the saved application name.
  AdapterResult<void> verify_source_application(const RefEntry& entry, Instant until) const;
  // The roots a saved path is walked from again: the saved surface, or the source window.
  AdapterResult<std::vector<pelto::desktop::AxRef>> anchor_roots(const RefEntry& entry,
                                                                 Instant until,
                                                                 PathBudget& budget) const;
  // The accessibility window behind a saved window id: its window-server record verified,
  // then the one accessibility window that carries its number.
  AdapterResult<std::vector<pelto::desktop::AxRef>> resolve_source_window(const RefEntry& entry,
                                                                          Instant until,
                                                                          PathBudget& budget) const;
  // The root of a saved surface other than a window, none when it is not open.
  AdapterResult<std::optional<pelto::desktop::AxRef>> saved_surface_root(const RefEntry& entry,
                                                                         Instant until,
                                                                         PathBudget& budget) const;
  AdapterResult<NativeHandle> resolve_by_path(const RefEntry& entry, Instant until) const;
  // Ops 11 and 14: the token only, or the token and then the saved path.
  AdapterResult<NativeHandle> resolve_saved(const RefEntry& entry, Deadline d,
                                            bool token_only) const;
  // The accessibility window of a window-server record: by its number, else by its title.
  AdapterResult<pelto::desktop::AxRef> resolve_window_by_title(const WindowRecord& record,
                                                               Instant until) const;
  // One direct observation: the root, the walk, the checks after it.
  AdapterResult<RawObservation> query_tree_surface(const ObservationRequest& request,
                                                   const TreeLimits& limits, Instant until) const;
  // The root element of an observation, as the surface asks.
  AdapterResult<pelto::desktop::AxRef> observation_root(const ObservationRequest& request,
                                                        Instant until) const;
  // The native-menu rule of both route operations, over a live element.
  AdapterResult<ActionRoute> route_on_element(const NativeHandle& h,
                                              const RefActionRequest& request, Deadline d) const;
  AdapterResult<AppRecord> app_record(const pelto::desktop::RunningApplication& app) const;

  std::shared_ptr<pelto::desktop::Desktop> desktop_;
  std::shared_ptr<pelto::desktop::ProcessTable> processes_;
};

}  // namespace tendril::macos
