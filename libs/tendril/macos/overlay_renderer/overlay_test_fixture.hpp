#pragma once
// Test-only: the renderer over a live desktop of the test's own, on a test clock, with the
// frame log read back line by line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock/clock.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "tendril/macos/overlay_renderer/overlay_renderer.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos::overlay_renderer {

namespace dt = pelto::desktop;
using nlohmann::json;

inline const json kOneDisplay = {
    {"displays", json::array({{{"id", 1}, {"bounds", {0, 0, 1440, 900}}, {"scale", 2}}})}};

class OverlayTest : public ::testing::Test {
 protected:
  pelto::test::TempDir dir_;
  pelto::test::ScopedEnv scene_{std::string(dt::kSceneVariable), (dir_ / "desk.json").string()};
  pelto::clock::TestClock clock_;
  pelto::clock::ScopedClock scoped_{clock_};
  std::shared_ptr<dt::SimulatedDesktop> desktop_;
  std::optional<dt::ScopedLiveDesktop> live_;

  void SetUp() override { start(kOneDisplay); }
  // The renderer's state is the process's: a test run in the same process as others starts
  // from a stopped renderer with the first style and no images.
  void TearDown() override {
    tendril_cursor_overlay_stop();
    const TendrilCursorStyle first{1.0, 1.0, 1.0, 0.07, 0.07, 0.09, 0.26, 0.6, 1.0, 1.0};
    tendril_cursor_overlay_style(&first);
    tendril_cursor_overlay_image(0, nullptr, 0, 0);
    tendril_cursor_overlay_image(1, nullptr, 0, 0);
  }

  void start(const json& scene) {
    live_.reset();
    dir_.write("desk.json", scene.dump());
    auto made = dt::SimulatedDesktop::parse(scene.dump());
    ASSERT_TRUE(made) << made.error();
    desktop_ = *made;
    live_.emplace(desktop_);
  }

  static double now() { return std::chrono::duration<double>(pelto::clock::now()).count(); }

  void advance(double seconds) {
    clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
  }

  // The left button's events as the input face posts them.
  void mouse(dt::InputEvent::Type type, double x, double y) {
    auto source = desktop_->create_event_source(dt::EventSourceState::HidSystem);
    auto event = desktop_->create_mouse_event(source, type, {x, y}, dt::kMouseButtonLeft);
    ASSERT_TRUE(event);
    desktop_->post(*event);
  }

  std::vector<json> frames() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "desk.overlay.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  json last_frame() const {
    auto all = frames();
    return all.empty() ? json() : all.back();
  }
  // The frame the next idle tick logs.
  json tick() {
    tendril_cursor_overlay_idle();
    return last_frame();
  }
  static json window(const json& frame, const std::string& name) {
    for (const auto& w : frame.at("windows"))
      if (w.at("name") == name) return w;
    return nullptr;
  }

  static TendrilCursorRunParams params(std::uint8_t flags = 0, const char* label = nullptr) {
    TendrilCursorRunParams p{};
    p.step_interval = 0.016;
    p.label = label;
    p.label_x = 520;
    p.label_y = 420;
    p.label_width = label ? 60 : 0;
    p.label_height = 22;
    p.highlight_x = 280;
    p.highlight_y = 190;
    p.highlight_width = 40;
    p.highlight_height = 20;
    p.highlight_duration = 0.8;
    p.flags = flags;
    return p;
  }
  static bool run(std::vector<TendrilCursorPoint> points, const TendrilCursorRunParams& p) {
    return tendril_cursor_overlay_run(points.data(), points.size(), &p);
  }
};

}  // namespace tendril::macos::overlay_renderer
