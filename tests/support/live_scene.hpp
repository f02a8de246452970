#pragma once
// Test-only: a live desktop of its own for one test. Its scene is written into a temporary
// folder that PELTO_DESKTOP_SCENE names, so the desktop publishes its state beside it and the
// stand-in tools (which the tool table's folder setting points at) see and change that state;
// their runs are logged there. Applications can be laid out as bundles whose main executable
// is a copy of the scene application program, so the process table shows their paths.
// Names are made unique to the test process, since other test programs list their processes
// in the same process table. The test process becomes the subreaper of its descendants'
// orphans, so the applications open starts (which outlive open) are its own to reap when the
// desktop ends them, on a machine whose init reaps nothing too.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/system/tool_table.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::test {

// `base` with this process's pid, so that no other test's process answers to it.
inline std::string unique_name(const std::string& base) {
  return base + "-" + std::to_string(::getpid()) + "-t";
}

class LiveScene {
 public:
  LiveScene()
      : scene_(std::string(desktop::kSceneVariable), (dir_ / "desk.json").string()),
        tools_(std::string(desktop::kToolsFolderVariable), std::string(PELTO_DESKTOP_TOOLS_DIR)),
        log_("PELTO_DESKTOP_TOOL_LOG", (dir_ / "tools.log").string()) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~LiveScene() { stop(); }

  // <folder>/<name>.app/Contents/MacOS/<name>, a copy of the scene application program (its
  // main executable's path).
  std::string bundle(const std::string& name) const {
    const auto folder = dir_ / (name + ".app") / "Contents" / "MacOS";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PELTO_SCENE_APP, folder / name,
                               std::filesystem::copy_options::skip_existing);
    return (folder / name).string();
  }
  std::string bundle_path(const std::string& name) const {
    return (dir_ / (name + ".app")).string();
  }

  // The desktop of `scene`, the process's live desktop until stop().
  std::shared_ptr<desktop::SimulatedDesktop> start(const nlohmann::json& scene) {
    const auto file = dir_.write("desk.json", scene.dump());
    auto made = desktop::SimulatedDesktop::load(file);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return nullptr;
    desktop_ = *made;
    desktop_->publish_to(*desktop::live_scene_file());
    live_.emplace(desktop_);
    group_ = desktop_->process_group();
    return desktop_;
  }
  // The desktop ends, and with it every process of its group.
  void stop() {
    live_.reset();
    desktop_.reset();
  }
  pid_t group() const { return group_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The argument lists of the stand-in's runs, in order.
  std::vector<std::vector<std::string>> runs(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "tools.log");
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("tool", "") == tool)
        out.push_back(entry.at("args").get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv scene_, tools_, log_;
  std::shared_ptr<desktop::SimulatedDesktop> desktop_;
  std::optional<desktop::ScopedLiveDesktop> live_;
  pid_t group_ = 0;
};

}  // namespace pelto::test
