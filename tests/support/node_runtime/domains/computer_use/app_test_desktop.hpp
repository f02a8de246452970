#pragma once
// Test-only: a live desktop whose applications run as real processes of bundles laid out in a
// temporary folder, with the stand-in lsappinfo and open over it, and the check that none of
// its processes outlives the test.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/live_scene.hpp"
#include "tests/support/peers.hpp"

namespace pelto::node_runtime::computer_use::testing {

class AppDesktop : public ::testing::Test {
 protected:
  void TearDown() override {
    const pid_t group = live.group();
    desktop.reset();
    live.stop();
    if (group > 0) {
      EXPECT_TRUE(pelto::test::eventually([&] {
        return pelto::test::run_command("pgrep -g " + std::to_string(group)).out.empty();
      })) << "processes of the desktop's group outlived it";
    }
  }

  // A scene application running its own bundle's main executable.
  nlohmann::json app(const std::string& name, std::optional<std::string> bundle_id = {}) {
    nlohmann::json a = {
        {"name", name}, {"executable", live.bundle(name)}, {"path", live.bundle_path(name)}};
    if (bundle_id) a["bundle_id"] = *bundle_id;
    return a;
  }
  void start(const nlohmann::json& scene) {
    desktop = live.start(scene);
    ASSERT_TRUE(desktop);
  }
  // "pid ppid comm args" of the process, as ps shows it.
  static std::string ps(pid_t pid) {
    return pelto::test::run_command("ps -o pid=,ppid=,comm=,args= -p " + std::to_string(pid)).out;
  }

  pelto::test::LiveScene live;
  std::shared_ptr<desktop::SimulatedDesktop> desktop;
};

}  // namespace pelto::node_runtime::computer_use::testing
