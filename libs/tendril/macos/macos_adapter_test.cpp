#include "tendril/macos/macos_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

template <class>
struct member_owner;
template <class R, class C>
struct member_owner<R C::*> {
  using type = C;
};
// The class whose declaration the adapter's name finds: the adapter's own, or the interface
// part whose default it keeps.
#define OWNER(name) typename member_owner<decltype(&MacosAdapter::name)>::type

// The interface's defaults the macOS adapter keeps, slot by slot.
static_assert(std::is_same_v<OWNER(is_application_surface), ObservationAdapter>);         // 0
static_assert(std::is_same_v<OWNER(optional_observation_flag), ObservationAdapter>);      // 2
static_assert(std::is_same_v<OWNER(query_applications), ObservationAdapter>);             // 9
static_assert(std::is_same_v<OWNER(resolve_saved_target_fallback), ObservationAdapter>);  // 13
static_assert(std::is_same_v<OWNER(element_geometry), ObservationAdapter>);               // 25
static_assert(std::is_same_v<OWNER(receives_events_override), ObservationAdapter>);       // 26
static_assert(std::is_same_v<OWNER(optional_observation_hook), ObservationAdapter>);      // 28
static_assert(std::is_same_v<OWNER(ensure_visible), ActionAdapter>);                      // 33
static_assert(std::is_same_v<OWNER(optional_input_query), InputAdapter>);                 // 34
static_assert(std::is_same_v<OWNER(accepts_physical_input_at), InputAdapter>);            // 35
static_assert(std::is_same_v<OWNER(optional_system_flag), SystemAdapter>);                // 46
static_assert(std::is_same_v<OWNER(validate_snapshot_surface), SystemAdapter>);           // 58
static_assert(std::is_same_v<OWNER(optional_system_query), SystemAdapter>);               // 59
static_assert(std::is_same_v<OWNER(open_session), SystemAdapter>);                        // 61
static_assert(std::is_same_v<OWNER(confirm_keyboard_target), SystemAdapter>);             // 72
static_assert(std::is_same_v<OWNER(optional_window_query), SystemAdapter>);               // 76

// Every other slot of the observation and system parts is the adapter's own.
static_assert(std::is_same_v<OWNER(frontmost_application), MacosAdapter>);
static_assert(std::is_same_v<OWNER(native_menu_ancestry), MacosAdapter>);
static_assert(std::is_same_v<OWNER(observe_target), MacosAdapter>);
static_assert(std::is_same_v<OWNER(list_windows), MacosAdapter>);
static_assert(std::is_same_v<OWNER(list_apps), MacosAdapter>);
static_assert(std::is_same_v<OWNER(application_inventory), MacosAdapter>);
static_assert(std::is_same_v<OWNER(find_applications), MacosAdapter>);
static_assert(std::is_same_v<OWNER(observe_tree), MacosAdapter>);
static_assert(std::is_same_v<OWNER(resolve_element_token), MacosAdapter>);
static_assert(std::is_same_v<OWNER(element_tokens_available), MacosAdapter>);
static_assert(std::is_same_v<OWNER(resolve_saved_target), MacosAdapter>);
static_assert(std::is_same_v<OWNER(focused_window_surface), MacosAdapter>);
static_assert(std::is_same_v<OWNER(shell_surface_owner), MacosAdapter>);
static_assert(std::is_same_v<OWNER(selected_text_range), MacosAdapter>);
static_assert(std::is_same_v<OWNER(live_element_state), MacosAdapter>);
static_assert(std::is_same_v<OWNER(live_element_bounds), MacosAdapter>);
static_assert(std::is_same_v<OWNER(element_frame), MacosAdapter>);
static_assert(std::is_same_v<OWNER(caret_bounds), MacosAdapter>);
static_assert(std::is_same_v<OWNER(focused_element), MacosAdapter>);
static_assert(std::is_same_v<OWNER(hit_test), MacosAdapter>);
static_assert(std::is_same_v<OWNER(inherited_interaction_lease), MacosAdapter>);
static_assert(std::is_same_v<OWNER(permission_status), MacosAdapter>);
static_assert(std::is_same_v<OWNER(activate_renderer_accessibility), MacosAdapter>);
static_assert(std::is_same_v<OWNER(request_permission), MacosAdapter>);
static_assert(std::is_same_v<OWNER(open_permission_guide), MacosAdapter>);
static_assert(std::is_same_v<OWNER(raise_window), MacosAdapter>);
static_assert(std::is_same_v<OWNER(focus_application_window), MacosAdapter>);
static_assert(std::is_same_v<OWNER(launch_application), MacosAdapter>);
static_assert(std::is_same_v<OWNER(devtools_listener_owner), MacosAdapter>);
static_assert(std::is_same_v<OWNER(probe_application), MacosAdapter>);
static_assert(std::is_same_v<OWNER(run_provider_script), MacosAdapter>);
static_assert(std::is_same_v<OWNER(supported_snapshot_surfaces), MacosAdapter>);
static_assert(std::is_same_v<OWNER(system_surface_owner), MacosAdapter>);
static_assert(std::is_same_v<OWNER(signal_baseline), MacosAdapter>);
static_assert(std::is_same_v<OWNER(close_application), MacosAdapter>);
static_assert(std::is_same_v<OWNER(is_session_critical_process), MacosAdapter>);
static_assert(std::is_same_v<OWNER(is_quit_shortcut), MacosAdapter>);
static_assert(std::is_same_v<OWNER(screenshot), MacosAdapter>);
static_assert(std::is_same_v<OWNER(screenshot_window), MacosAdapter>);
static_assert(std::is_same_v<OWNER(list_displays), MacosAdapter>);
static_assert(std::is_same_v<OWNER(verify_window_focus), MacosAdapter>);
static_assert(std::is_same_v<OWNER(main_window), MacosAdapter>);
static_assert(std::is_same_v<OWNER(wait_context_menu_state), MacosAdapter>);
static_assert(std::is_same_v<OWNER(window_state), MacosAdapter>);
static_assert(std::is_same_v<OWNER(resolve_window_element), MacosAdapter>);
static_assert(std::is_same_v<OWNER(list_notifications), MacosAdapter>);
static_assert(std::is_same_v<OWNER(dismiss_notification), MacosAdapter>);
static_assert(std::is_same_v<OWNER(clear_notifications), MacosAdapter>);
static_assert(std::is_same_v<OWNER(press_notification_action), MacosAdapter>);
#undef OWNER

// No state: the adapter is its two borrowed faces and nothing else.
static_assert(sizeof(MacosAdapter) == sizeof(PlatformAdapter) + 2 * sizeof(std::shared_ptr<void>));

TEST(MacosAdapterTable, TheKeptDefaultsAnswerAsTheInterfaceDoes) {
  Fixture f(scene_of({{"applications", {{{"name", "Notes"}, {"frontmost", true}}}}}));
  const PlatformAdapter& a = f.adapter;
  EXPECT_FALSE(a.optional_system_flag());
  EXPECT_FALSE(a.optional_observation_flag());
  EXPECT_TRUE(a.accepts_physical_input_at());
  EXPECT_FALSE(a.optional_system_query(nlohmann::json::object()).first);
  EXPECT_FALSE(a.open_session(nlohmann::json::object()));
  // Every surface the adapter names passes the default check.
  const auto surfaces = a.supported_snapshot_surfaces();
  EXPECT_EQ(surfaces.size(), 9u);
  for (SurfaceKind s : surfaces) EXPECT_TRUE(a.validate_snapshot_surface(s));
}

nlohmann::json mix_scene() {
  return {{"applications",
           {{{"name", "Notes"},
             {"frontmost", true},
             {"windows",
              {{{"number", 7},
                {"title", "Note"},
                {"bounds", {100, 80, 500, 300}},
                {"tree", {{"children", {{{"role", "AXButton"}, {"title", "OK"}}}}}}}}}}}}};
}

// A mix of operations on one adapter from `threads` threads at once; the platform symbols
// looked up meanwhile.
int run_mix(int threads) {
  Fixture f(scene_of(mix_scene()));
  const MacosAdapter& a = f.adapter;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const Deadline d = deadline_after_ms(5000).value();
          bool ok = true;
          switch ((t + i) % 5) {
            case 0:
              ok = a.element_tokens_available() == a.element_tokens_available();
              break;
            case 1:
              ok = a.list_windows({}, d).has_value();
              break;
            case 2:
              ok = a.frontmost_application(d).has_value();
              break;
            case 3:
              ok = a.supported_snapshot_surfaces().size() == 9;
              break;
            case 4:
              ok = a.is_quit_shortcut(KeyCombo{{"cmd"}, "q"});
              break;
          }
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  return f.desktop->symbol_lookups();
}

TEST(MacosAdapterTable, OneAdapterServesEightThreadsAndLooksEachPlatformCallUpOnce) {
  const int alone = run_mix(1);
  EXPECT_GT(alone, 0);
  EXPECT_EQ(run_mix(8), alone);
}

}  // namespace
}  // namespace tendril::macos
