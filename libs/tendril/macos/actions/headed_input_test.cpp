#include <gtest/gtest.h>

#include "tendril/core/refs/identity.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

// A saved target of the headed_menu.json scene: the element's token, its process instance and
// the surface it was captured on.
RefEntry saved(Fixture& f, std::string_view key, std::string_view role, SurfaceKind surface) {
  RefEntry entry;
  entry.pid = static_cast<std::uint32_t>(f.desktop->pid_of("Editor"));
  entry.process_instance =
      *process_instance_token(*dt::system_process_table(), static_cast<std::int32_t>(entry.pid))
           .value();
  entry.retained_object = std::string(kElementTokenPrefix) + token_hex(*f.desktop, key);
  entry.role = role;
  entry.source_surface = surface;
  return entry;
}

TEST(MacosHeadedInput, AMenuItemGoesToTheWindowItLiesInNow) {
  Fixture f(scene("headed_menu.json"));
  const Deadline d = deadline_after_ms(5000).value();
  {
    auto menu = f.adapter.prepare_headed_input(saved(f, "copy", "menuitem", SurfaceKind::Menu), d);
    ASSERT_TRUE(menu) << menu.error().message;
    EXPECT_EQ(menu->window_id, "w-30");
    EXPECT_EQ(menu->pid, f.desktop->pid_of("Editor"));
    EXPECT_FALSE(menu->window_title);
    EXPECT_FALSE(menu->app_name);

    // A menu whose window another process presents.
    auto foreign =
        f.adapter.prepare_headed_input(saved(f, "paste", "menuitem", SurfaceKind::Menu), d);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, ErrorCode::StaleRef);
    EXPECT_EQ(foreign.error().message, "Input target window belongs to another process");

    RefEntry tokenless = saved(f, "copy", "menuitem", SurfaceKind::Menu);
    tokenless.process_instance.reset();
    EXPECT_EQ(f.adapter.prepare_headed_input(tokenless, d).error().message,
              "Headed input requires a verified live owning AXWindow");
  }
  EXPECT_EQ(f.desktop->retained(), 0);

  // The window is sought at most 32 levels up: an element 33 levels below it is refused.
  for (int depth : {32, 33}) {
    SCOPED_TRACE(depth);
    json chain = {{"key", "deep"}, {"role", "AXButton"}, {"attributes", {{"AXWindow", nullptr}}}};
    for (int level = 1; level < depth; ++level)
      chain = {{"role", "AXGroup"}, {"attributes", {{"AXWindow", nullptr}}}, {"children", {chain}}};
    json doc = json::parse(read_fixture("headed_menu.json"));
    doc["applications"][0]["windows"][0]["tree"]["children"].push_back(chain);
    Fixture deep(std::move(*dt::SimulatedDesktop::parse(doc.dump())));
    auto found =
        deep.adapter.prepare_headed_input(saved(deep, "deep", "button", SurfaceKind::Menu), d);
    if (depth == 32) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->window_id, "w-21");
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().code, ErrorCode::ActionNotSupported);
      EXPECT_EQ(found.error().message, "Ref focus window ancestry exceeded its bounded search");
    }
  }
}

TEST(MacosHeadedInput, AnyOtherTargetNeedsItsExactSourceWindow) {
  Fixture f(scene("headed_menu.json"));
  const Deadline d = deadline_after_ms(5000).value();
  RefEntry entry = saved(f, "save", "button", SurfaceKind::Window);
  // Still on screen, but without the window it was captured in.
  auto no_window = f.adapter.prepare_headed_input(entry, d);
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().code, ErrorCode::ActionNotSupported);
  EXPECT_EQ(no_window.error().message, "Headed input requires an exact source window id");
  EXPECT_EQ(no_window.error().details, (json{{"physical_delivery_started", false}}));
  EXPECT_EQ(no_window.error().delivery, DispatchDisposition::NotDelivered);

  entry.source_window_id = "w-21";
  entry.source_window_title = "Doc";
  entry.source_app = "Editor";
  auto exact = f.adapter.prepare_headed_input(entry, d);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->window_id, "w-21");
  EXPECT_EQ(exact->window_title, "Doc");
  EXPECT_EQ(exact->app_name, "Editor");
  EXPECT_EQ(exact->process_instance, entry.process_instance);

  entry.process_instance.reset();
  EXPECT_EQ(f.adapter.prepare_headed_input(entry, d).error().message,
            "Headed input requires target process-instance identity");
  EXPECT_EQ(f.desktop->retained(), 0);
}

}  // namespace
}  // namespace tendril::macos
