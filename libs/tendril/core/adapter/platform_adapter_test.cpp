#include "tendril/core/adapter/platform_adapter.hpp"

#include <gtest/gtest.h>

namespace tendril {
namespace {

// A platform whose answers the test sets, recording the keys it was asked to send.
class FakeAdapter final : public PlatformAdapter {
 public:
  AdapterResult<std::optional<AppRecord>> frontmost_application(Deadline) const override {
    return std::nullopt;
  }
  AdapterResult<std::vector<WindowRecord>> list_windows(const WindowQuery&,
                                                        Deadline) const override {
    return std::vector<WindowRecord>{};
  }
  AdapterResult<std::vector<AppRecord>> list_apps(Deadline) const override {
    return inventory.applications;
  }
  AdapterResult<ApplicationInventory> application_inventory(Deadline) const override {
    return inventory;
  }
  AdapterResult<std::vector<AppRecord>> find_applications(const std::optional<std::string>& name,
                                                          const std::optional<std::string>&,
                                                          Deadline) const override {
    searched_for = name;
    return search;
  }
  AdapterResult<LiveBounds> live_element_bounds(const NativeHandle&, Deadline) const override {
    return live;
  }
  AdapterResult<Rect> element_frame(const NativeHandle&, Deadline) const override {
    return Rect{1, 2, 3, 4};
  }
  AdapterResult<ScrollOutcome> scroll_element_into_view(const NativeHandle&,
                                                        Deadline) const override {
    return ScrollOutcome{NativeHandle{}};
  }
  std::vector<SurfaceKind> supported_snapshot_surfaces() const override { return surfaces; }
  bool is_quit_shortcut(const KeyCombo&) const override { return false; }
  AdapterResult<std::optional<FocusedWindow>> verify_window_focus(Deadline) const override {
    return focused;
  }
  AdapterResult<KeyDelivery> press_key_via_menu_shortcut(const ProcessTarget& target,
                                                         const KeyCombo& combo, bool, bool second,
                                                         Deadline) const override {
    pressed.push_back({target, combo.key, second});
    return KeyDelivery{{{"sent", combo.key}}, DispatchDisposition::DeliveredUnverified};
  }

  AdapterResult<RawObservation> observe_target(const ObservationRequest&,
                                               const TreeLimits&) const override {
    return std::unexpected(platform_unsupported_error("observe_target"));
  }
  AdapterResult<ObservedSnapshot> observe_tree(const WindowRecord&, const SnapshotOptions&,
                                               Deadline) const override {
    return std::unexpected(platform_unsupported_error("observe_tree"));
  }
  AdapterResult<NativeHandle> resolve_element_token(const RefEntry&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("resolve_element_token"));
  }
  bool element_tokens_available() const override { return false; }
  AdapterResult<NativeHandle> resolve_saved_target(const RefEntry&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("resolve_saved_target"));
  }
  AdapterResult<DispatchOutcome> perform_element_action(const DispatchRequest&,
                                                        Deadline) const override {
    return std::unexpected(platform_unsupported_error("perform_element_action"));
  }
  AdapterResult<bool> control_cursor_overlay(const CursorOverlayControl&) const override {
    return true;
  }
  AdapterResult<OverlayChildOutcome> run_cursor_overlay_child() const override {
    return OverlayChildOutcome::NotOverlayChild;
  }
  AdapterResult<OperationReport> perform_pointer_input(const MouseInput&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("perform_pointer_input"));
  }
  AdapterResult<void> post_raw_key_transition(const KeyTransition&) const override {
    return std::unexpected(platform_unsupported_error("post_raw_key_transition"));
  }
  AdapterResult<OperationReport> drag_pointer(const PointerDrag&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("drag_pointer"));
  }
  AdapterResult<OperationReport> clear_clipboard(Deadline) const override {
    return std::unexpected(platform_unsupported_error("clear_clipboard"));
  }
  AdapterResult<std::optional<ClipboardContent>> read_clipboard(ClipboardReadKind,
                                                                Deadline) const override {
    return std::unexpected(platform_unsupported_error("read_clipboard"));
  }
  AdapterResult<OperationReport> write_clipboard(const ClipboardContent&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("write_clipboard"));
  }
  AdapterResult<InteractionLease> inherited_interaction_lease(Deadline) const override {
    return std::unexpected(platform_unsupported_error("inherited_interaction_lease"));
  }
  AdapterResult<ProcessProbe> probe_application(const ProcessTarget&, Deadline) const override {
    return ProcessProbe{};
  }
  AdapterResult<LaunchedApplication> launch_application(std::string_view, const LaunchOptions&,
                                                        Deadline) const override {
    return std::unexpected(platform_unsupported_error("launch_application"));
  }
  AdapterResult<OperationReport> close_application(const CloseTarget&, bool,
                                                   Deadline) const override {
    return std::unexpected(platform_unsupported_error("close_application"));
  }
  bool is_session_critical_process(std::string_view) const override { return false; }
  AdapterResult<PermissionStatus> permission_status(Deadline) const override {
    return std::unexpected(platform_unsupported_error("permission_status"));
  }
  AdapterResult<PermissionStatus> request_permission(Deadline) const override {
    return std::unexpected(platform_unsupported_error("request_permission"));
  }
  AdapterResult<PermissionGuideOutcome> open_permission_guide() const override {
    return std::unexpected(platform_unsupported_error("open_permission_guide"));
  }
  AdapterResult<ProviderScriptOutput> run_provider_script(
      const ProviderScriptRequest&) const override {
    return std::unexpected(platform_unsupported_error("run_provider_script"));
  }

  AdapterResult<std::vector<ReportSurface>> focused_window_surface(const ProcessTarget&,
                                                                   Deadline) const override {
    return std::vector<ReportSurface>{};
  }
  AdapterResult<HitTestOutcome> hit_test(const NativeHandle&, double, double,
                                         Deadline) const override {
    return std::unexpected(platform_unsupported_error("hit_test"));
  }
  AdapterResult<ActionRoute> target_action_route(const RefEntry&, const RefActionRequest&,
                                                 Deadline) const override {
    return ActionRoute::AccessibilityOnly;
  }
  AdapterResult<std::optional<ActionRoute>> element_action_route(const NativeHandle&,
                                                                 const RefActionRequest&,
                                                                 Deadline) const override {
    return std::nullopt;
  }
  AdapterResult<std::vector<NativeHandle>> native_menu_ancestry(const NativeHandle&,
                                                                Deadline) const override {
    return std::vector<NativeHandle>{};
  }
  AdapterResult<TextRange> selected_text_range(const NativeHandle&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("selected_text_range"));
  }
  AdapterResult<Rect> caret_bounds(const NativeHandle&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("caret_bounds"));
  }
  AdapterResult<WindowRecord> shell_surface_owner(SurfaceKind, Deadline) const override {
    return std::unexpected(platform_unsupported_error("resolve_shell_surface"));
  }
  AdapterResult<LiveElementState> live_element_state(const NativeHandle&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("live_element_state"));
  }
  AdapterResult<std::optional<FocusedElement>> focused_element(std::optional<std::uint32_t>,
                                                               Deadline) const override {
    return std::optional<FocusedElement>{};
  }
  AdapterResult<void> activate_renderer_accessibility(const ProcessTarget&,
                                                      const InteractionLease&) const override {
    return std::unexpected(platform_unsupported_error("renderer accessibility activation"));
  }
  AdapterResult<void> raise_window(const WindowRecord&, Deadline) const override { return {}; }
  AdapterResult<HeadedTarget> prepare_headed_input(const RefEntry&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("prepare_headed_input"));
  }
  AdapterResult<void> focus_application_window(const ProcessTarget&, Deadline) const override {
    return {};
  }
  AdapterResult<WindowRecord> resolve_window_element(const HeadedTarget&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("resolve_window_element"));
  }
  AdapterResult<bool> devtools_listener_owner(const ProcessTarget&, std::uint16_t,
                                              Deadline) const override {
    return false;
  }
  AdapterResult<ScreenshotImage> screenshot(const ScreenshotTarget&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("screenshot"));
  }
  AdapterResult<ScreenshotImage> screenshot_window(const WindowRecord&, Deadline) const override {
    return std::unexpected(platform_unsupported_error("screenshot_window"));
  }
  AdapterResult<std::vector<DisplayInfo>> list_displays(Deadline) const override {
    return std::vector<DisplayInfo>{};
  }
  AdapterResult<WindowRecord> system_surface_owner(SurfaceKind, Deadline) const override {
    return std::unexpected(platform_unsupported_error("system_surface_owner"));
  }
  AdapterResult<SignalBaseline> signal_baseline(const BaselineQuery&, Deadline) const override {
    return SignalBaseline{};
  }
  AdapterResult<std::optional<WindowRecord>> main_window(const ProcessTarget&,
                                                         Deadline) const override {
    return std::optional<WindowRecord>{};
  }
  AdapterResult<void> wait_context_menu_state(const ProcessTarget&, bool, Deadline) const override {
    return {};
  }
  AdapterResult<OperationReport> window_state(const WindowRecord&, const WindowOperation&,
                                              Deadline) const override {
    return std::unexpected(platform_unsupported_error("window_state"));
  }
  AdapterResult<std::vector<NotificationRecord>> list_notifications(
      const NotificationFilter&, bool, bool, Deadline, const InteractionLease*) const override {
    return std::unexpected(platform_unsupported_error("list_notifications"));
  }
  AdapterResult<NotificationRecord> dismiss_notification(const NotificationDismissRequest&,
                                                         Deadline) const override {
    return std::unexpected(platform_unsupported_error("dismiss_notification"));
  }
  AdapterResult<NotificationClearReport> clear_notifications(const NotificationClearRequest&,
                                                             Deadline) const override {
    return std::unexpected(platform_unsupported_error("clear_notifications"));
  }
  AdapterResult<OperationReport> press_notification_action(const NotificationPressRequest&,
                                                           Deadline) const override {
    return std::unexpected(platform_unsupported_error("press_notification_action"));
  }

  struct Press {
    ProcessTarget target;
    std::string key;
    bool second;
  };
  ApplicationInventory inventory;
  AdapterResult<std::vector<AppRecord>> search = std::vector<AppRecord>{};
  AdapterResult<LiveBounds> live = LiveBounds{};
  std::vector<SurfaceKind> surfaces;
  AdapterResult<std::optional<FocusedWindow>> focused = std::optional<FocusedWindow>{};
  mutable std::optional<std::string> searched_for;
  mutable std::vector<Press> pressed;
};

Deadline deadline() { return deadline_after_ms(5000).value(); }

AppRecord app(std::string name, std::int32_t pid, std::string bundle = "") {
  AppRecord a;
  a.name = std::move(name);
  a.pid = pid;
  if (!bundle.empty()) a.bundle_id = bundle;
  return a;
}

TEST(AdapterDefaults, ApplicationSurfacesAreMenuAndMenubarOnly) {
  FakeAdapter adapter;
  const ObservationAdapter& observation = adapter;  // narrowed to one group
  for (std::uint8_t code = 0; code < kSurfaceKindCount; ++code) {
    EXPECT_EQ(observation.is_application_surface(code), code == 2 || code == 3) << int(code);
  }
  EXPECT_FALSE(adapter.optional_observation_flag());
  EXPECT_FALSE(adapter.optional_system_flag());
  EXPECT_TRUE(adapter.accepts_physical_input_at());
  EXPECT_EQ(adapter.optional_system_query({}).second, 0u);
  auto session = adapter.open_session({});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().code, ErrorCode::PlatformNotSupported);
  EXPECT_EQ(session.error().message, "open_session is not supported on this platform");
}

TEST(AdapterDefaults, SnapshotSurfacesAreValidatedAgainstThePlatformsList) {
  FakeAdapter adapter;
  auto none = adapter.validate_snapshot_surface(SurfaceKind::Window);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, ErrorCode::PlatformNotSupported);
  EXPECT_EQ(none.error().message, "Snapshot surface 'window' is not available on this platform");
  EXPECT_EQ(*none.error().details,
            (nlohmann::json{{"requested_surface", "window"},
                            {"supported_surfaces", nlohmann::json::array()}}));

  adapter.surfaces = {SurfaceKind::Window, SurfaceKind::MenuBarExtras};
  EXPECT_TRUE(adapter.validate_snapshot_surface(SurfaceKind::MenuBarExtras).has_value());
  auto other = adapter.validate_snapshot_surface(SurfaceKind::Dock);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, ErrorCode::InvalidArgs);
  EXPECT_EQ(other.error().suggestion, "Choose one of the supported snapshot surfaces");
  EXPECT_EQ((*other.error().details)["supported_surfaces"],
            (nlohmann::json{"window", "menu-bar-extras"}));
}

TEST(AdapterDefaults, ContainsMergesTheSearchBehindTheInventory) {
  FakeAdapter adapter;
  adapter.inventory.applications = {app("Safari", 10), app("Notes", 11), app("Sticky  Notes", 12)};
  adapter.inventory.skipped = {{{"pid", 99}}};
  adapter.search =
      std::vector<AppRecord>{app("Notes Helper", 11, "com.x"), app("Notes Widget", 13)};
  auto found = adapter.query_applications(ApplicationsContaining{" \u200eNOTES "}, deadline());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->applications.size(), 3u);
  EXPECT_EQ(found->applications[0], app("Notes", 11));  // the inventory record wins its pid
  EXPECT_EQ(found->applications[1].name, "Sticky  Notes");
  EXPECT_EQ(found->applications[2].pid, 13);
  EXPECT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(adapter.searched_for, " \u200eNOTES ");

  adapter.search = std::unexpected(platform_unsupported_error("find_applications"));
  auto alone = adapter.query_applications(ApplicationsContaining{"notes"}, deadline());
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->applications.size(), 2u);

  adapter.search = std::unexpected(adapter_error(ErrorCode::Timeout, "slow"));
  EXPECT_EQ(adapter.query_applications(ApplicationsContaining{"notes"}, deadline()).error().message,
            "slow");
  EXPECT_EQ(adapter.query_applications(AllApplications{}, deadline())->applications.size(), 3u);
  adapter.search = std::vector<AppRecord>{app("Notes", 11)};
  auto exact = adapter.query_applications(ExactApplication{"Notes", std::nullopt}, deadline());
  EXPECT_EQ(exact->applications.size(), 1u);
  EXPECT_TRUE(exact->skipped.empty());
}

TEST(AdapterDefaults, ContainsSelectorMatchesNormalisedNames) {
  EXPECT_TRUE(app_selector_matches(ApplicationsContaining{"visual  studio"}, "Visual Studio Code"));
  EXPECT_TRUE(app_selector_matches(ApplicationsContaining{""}, "Anything"));
  EXPECT_FALSE(app_selector_matches(ApplicationsContaining{"studio visual"}, "Visual Studio"));
}

TEST(AdapterDefaults, GeometryKeepsTheFrameWhenLiveBoundsAreUnsupported) {
  FakeAdapter adapter;
  adapter.live = LiveBounds{{0, 0, 1, 1}, {{{"source", "visible"}}}};
  auto both = adapter.element_geometry({}, deadline());
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->frame, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(both->evidence.size(), 1u);
  adapter.live = std::unexpected(adapter_error(ErrorCode::ActionNotSupported, "no"));
  EXPECT_TRUE(adapter.element_geometry({}, deadline())->evidence.empty());
  adapter.live = std::unexpected(adapter_error(ErrorCode::AppUnresponsive, "hung"));
  EXPECT_EQ(adapter.element_geometry({}, deadline()).error().message, "hung");
  EXPECT_EQ(adapter.ensure_visible({}, {}, deadline()).value(), std::nullopt);
}

TEST(AdapterDefaults, KeysGoOnlyToTheExactlyFocusedWindow) {
  FakeAdapter adapter;
  const KeyboardTarget target{"w-7", 42, "macos-proc-v1:100:5"};
  adapter.focused = std::optional<FocusedWindow>{FocusedWindow{"w-7", 42, "macos-proc-v1:100:6"}};
  auto stale = adapter.confirm_keyboard_target(target, {{"cmd"}, "s"}, true, false, deadline());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, ErrorCode::StaleRef);
  EXPECT_EQ(stale.error().message,
            "The named window's exact focus could not be confirmed, so no key was sent");
  EXPECT_EQ(stale.error().suggestion,
            "Retry with --headed so the named window is brought forward first, or name the active "
            "window");
  EXPECT_EQ((*stale.error().details)["physical_delivery_started"], false);
  EXPECT_EQ((*stale.error().details)["window_id"], "w-7");
  EXPECT_EQ(stale.error().delivery, DispatchDisposition::NotDelivered);
  EXPECT_TRUE(adapter.pressed.empty());

  auto both_flags = adapter.confirm_keyboard_target(target, {{}, "s"}, true, true, deadline());
  EXPECT_TRUE(both_flags.error().suggestion->starts_with("Ensure the named window remains active"));
  adapter.focused = std::optional<FocusedWindow>{};
  EXPECT_FALSE(adapter.confirm_keyboard_target(target, {{}, "s"}, true, true, deadline()));
  EXPECT_FALSE(adapter.confirm_keyboard_target({"w-7", 42, ""}, {{}, "s"}, true, true, deadline()));
  EXPECT_TRUE(adapter.pressed.empty());

  adapter.focused = std::optional<FocusedWindow>{FocusedWindow{"w-7", 42, "macos-proc-v1:100:5"}};
  auto sent = adapter.confirm_keyboard_target(target, {{"cmd"}, "s"}, true, false, deadline());
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(adapter.pressed.size(), 1u);
  EXPECT_EQ(adapter.pressed[0].target, (ProcessTarget{42, "macos-proc-v1:100:5"}));
  EXPECT_FALSE(adapter.pressed[0].second);
}

}  // namespace
}  // namespace tendril
