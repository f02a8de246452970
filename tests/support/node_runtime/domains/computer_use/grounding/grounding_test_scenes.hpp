#pragma once
// Test-only: accessibility nodes written in place, the scene of one front application,
// "Editor", with window 3 "Draft" holding the given elements and a menu bar with "File", a
// scripted tree reader, a window picture that shows a text, and the process's permissions for
// a test's length.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"
#include "node_runtime/domains/computer_use/observe/grounding/ax_source.hpp"
#include "platform/desktop/faces/permissions.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::node_runtime::computer_use::testing {

inline AxElement ax(const char* role, std::optional<std::string> title = std::nullopt) {
  AxElement e;
  e.role = role;
  e.title = std::move(title);
  return e;
}

inline nlohmann::json editor_scene(nlohmann::json children,
                                   nlohmann::json window_bounds = {0, 0, 800, 600}) {
  return {{"applications",
           {{{"name", "Editor"},
             {"frontmost", true},
             {"windows",
              {{{"number", 3},
                {"title", "Draft"},
                {"bounds", std::move(window_bounds)},
                {"tree", {{"children", std::move(children)}}}}}},
             {"menubar",
              {{"title", "Menu bar"},
               {"children", {{{"role", "AXMenuBarItem"}, {"title", "File"}}}}}}}}}};
}

// A window holding `children` buttons: 1 + children elements.
inline std::vector<AxElement> tree_of(int children) {
  AxElement window = ax("window", "Draft");
  for (int i = 0; i < children; ++i)
    window.children.push_back(ax("button", "B" + std::to_string(i)));
  return {window};
}

// A tree reader that counts its reads, records what it was asked, and answers from a script;
// a held read waits until the test lets it go.
struct ScriptedReader {
  std::mutex mu;
  int reads = 0;
  std::vector<double> scales;
  std::vector<std::uint32_t> depths;
  std::vector<WindowSelector> hints;
  NodeResult<std::vector<AxElement>> answer = tree_of(2);
  bool available = true;
  DisplayPoints display{1280, 800};
  std::shared_future<void> hold;
  std::atomic<int> finished{0};

  std::shared_ptr<const AxSource> source() {
    AxSource s;
    s.main_display = [this] {
      std::lock_guard lock(mu);
      return NodeResult<DisplayPoints>(display);
    };
    s.available = [this] {
      std::lock_guard lock(mu);
      return available;
    };
    s.read_tree = [this](std::optional<std::int32_t>, const WindowSelector& hint,
                         std::uint32_t depth, double scale) {
      std::shared_future<void> wait;
      NodeResult<std::vector<AxElement>> out;
      {
        std::lock_guard lock(mu);
        ++reads;
        scales.push_back(scale);
        depths.push_back(depth);
        hints.push_back(hint);
        wait = hold;
        out = answer;
      }
      if (wait.valid()) wait.wait();
      ++finished;
      return out;
    };
    return std::make_shared<const AxSource>(std::move(s));
  }
  int read_count() {
    std::lock_guard lock(mu);
    return reads;
  }
};

// A window's content image of `width` x `height` points at `scale` pixels per point: `text`
// drawn large on white near the top, where the window's elements leave room.
inline std::string text_picture(const std::string& text, double width, double height,
                                double scale) {
  desktop::Scene scene;
  desktop::SceneWindow w;
  w.number = 1;
  w.bounds = {0, -22, width, height + 22};  // its title bar off the picture
  w.color = 0xffffff;
  desktop::SceneElement e;
  e.frame = {40, 40, width - 80, 60};
  e.role = "AXStaticText";
  e.value = text;
  e.font_size = 32;
  w.elements.push_back(e);
  scene.windows.push_back(w);
  return desktop::encode_png(
             desktop::to_rgba(desktop::render_points(scene, {0, 0, width, height}, scale)))
      .value();
}

// Screen capture allowed, and accessibility trusted when asked; restored at the end.
struct Permitted {
  explicit Permitted(bool accessibility) {
    auto script = saved;
    script.screen_preflight = true;
    script.accessibility = accessibility;
    desktop::simulated_permissions()->set_script(script);
  }
  ~Permitted() { desktop::simulated_permissions()->set_script(saved); }
  Permitted(const Permitted&) = delete;
  Permitted& operator=(const Permitted&) = delete;
  desktop::SimulatedPermissions::Script saved = desktop::simulated_permissions()->script();
};

}  // namespace pelto::node_runtime::computer_use::testing
