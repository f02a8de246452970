#include "platform/desktop/scene.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pelto::desktop {

namespace {

using nlohmann::json;

Rect read_rect(const json& v) {
  if (!v.is_array() || v.size() != 4) throw std::invalid_argument("a rectangle is [x, y, w, h]");
  return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

std::uint32_t read_color(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint32_t>();
  const auto text = v.get<std::string>();
  if (text.size() != 7 || text[0] != '#') throw std::invalid_argument("a colour is #rrggbb");
  return static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

}  // namespace

const Display* Scene::main_display() const {
  for (const auto& d : displays) {
    if (d.main) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

const Display* Scene::display(std::size_t index) const {
  return index < displays.size() ? &displays[index] : nullptr;
}

const SceneWindow* Scene::frontmost_window() const {
  if (!frontmost) return nullptr;
  for (const auto& w : windows) {
    if (w.owner == *frontmost && w.on_screen && w.layer == 0) return &w;
  }
  return nullptr;
}

Scene default_scene() {
  Scene scene;
  scene.displays.push_back(Display{1, {0, 0, 1440, 900}, 2, true});
  return scene;
}

std::expected<Scene, std::string> parse_scene(std::string_view json_text) {
  try {
    const json doc = json::parse(json_text);
    Scene scene;
    for (const auto& d : doc.value("displays", json::array())) {
      Display display;
      display.id = d.at("id").get<std::uint32_t>();
      display.bounds = read_rect(d.at("bounds"));
      display.scale = d.value("scale", 1.0);
      display.main = d.value("main", false);
      if (display.scale <= 0) throw std::invalid_argument("a display's scale must be positive");
      scene.displays.push_back(display);
    }
    for (const auto& w : doc.value("windows", json::array())) {
      SceneWindow window;
      window.number = w.at("number").get<std::uint32_t>();
      window.owner = w.value("owner", "");
      window.pid = w.value("pid", 0);
      window.title = w.value("title", "");
      window.bounds = read_rect(w.at("bounds"));
      window.layer = w.value("layer", 0);
      window.on_screen = w.value("on_screen", true);
      if (w.contains("color")) window.color = read_color(w.at("color"));
      scene.windows.push_back(std::move(window));
    }
    if (doc.contains("frontmost") && doc.at("frontmost").is_string()) {
      scene.frontmost = doc.at("frontmost").get<std::string>();
    }
    return scene;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid scene: ") + e.what());
  }
}

std::expected<Scene, std::string> load_scene(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read scene " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_scene(text.str());
}

std::expected<Scene, std::string> current_scene() {
  const char* file = std::getenv(std::string(kSceneVariable).c_str());
  if (!file || !*file) return default_scene();
  return load_scene(file);
}

}  // namespace pelto::desktop
