#include "app/menu/menu_state.hpp"

#include <gtest/gtest.h>

namespace pelto::app {
namespace {

TEST(MenuStateModel, RebuildOnlyOnVisibleChange) {
  int rebuilds = 0;
  MenuState menu([&] { ++rebuilds; });
  EXPECT_EQ(menu.exec_mode_text(), "auto-safe");
  menu.set_menu_node_status_text("connecting");  // nothing held
  menu.clear_menu_node_status();                 // already clear
  EXPECT_EQ(rebuilds, 0);
  menu.set_menu_node_connected("A");
  menu.set_menu_node_connected("A");
  EXPECT_EQ(rebuilds, 1);
  menu.set_menu_node_connected("B");
  EXPECT_EQ(rebuilds, 2);
  menu.set_menu_node_status_text("error");
  menu.set_menu_node_status_text("error");
  EXPECT_EQ(rebuilds, 3);
  EXPECT_EQ(menu.node_status(), std::make_pair(std::string("B"), std::string("error")));
  menu.set_menu_devices(
      {node_runtime::NodeInfo{"gateway", std::nullopt, "darwin 23.4.0", false, false}});
  menu.set_menu_devices(
      {node_runtime::NodeInfo{"gateway", std::nullopt, "darwin 23.4.0", false, false}});
  menu.set_menu_devices(
      {node_runtime::NodeInfo{"gateway", std::nullopt, "darwin 23.4.0", false, true}});
  EXPECT_EQ(rebuilds, 5);
  menu.clear_menu_node_status();
  EXPECT_EQ(rebuilds, 6);
  EXPECT_FALSE(menu.menu_node_connected());
  EXPECT_TRUE(menu.devices().empty());
  menu.set_menu_exec_mode("deny");
  EXPECT_EQ(menu.exec_mode_text(), "deny");
}

}  // namespace
}  // namespace pelto::app
