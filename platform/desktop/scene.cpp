#include "platform/desktop/scene.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/files/files.hpp"

namespace pelto::desktop {

namespace {

using nlohmann::json;

Rect read_rect(const json& v) {
  if (!v.is_array() || v.size() != 4) throw std::invalid_argument("a rectangle is [x, y, w, h]");
  return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

// Scenes are small; this bounds what a mistaken path can make the reader take in.
constexpr std::size_t kMaxSceneBytes = 16 * 1024 * 1024;

json rect_json(const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }

// A whole number within T's range (an integral float too); anything else is refused rather
// than converted past what T holds.
template <class T>
T read_integer(const json& v, const char* what) {
  const auto refuse = [&] { return std::invalid_argument(std::string(what) + " is out of range"); };
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw refuse();
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())) {
      throw refuse();
    }
    return static_cast<T>(n);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d == std::floor(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d <= static_cast<double>(std::numeric_limits<T>::max()))) {
      throw refuse();
    }
    return static_cast<T>(d);
  }
  throw std::invalid_argument(std::string(what) + " must be a number");
}

template <class T>
T integer_member(const json& object, const char* key, T fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : read_integer<T>(*it, key);
}

}  // namespace

std::uint32_t read_scene_color(const json& v) {
  if (v.is_number()) return read_integer<std::uint32_t>(v, "color");
  const auto text = v.get<std::string>();
  if (text.size() != 7 || text[0] != '#') throw std::invalid_argument("a colour is #rrggbb");
  return static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
}

const Display* Scene::main_display() const {
  for (const auto& d : displays) {
    if (d.main) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

const Display* Scene::display(std::size_t position) const {
  const Display* main = main_display();
  if (position == 0) return main;
  for (const auto& d : displays) {
    if (&d != main && --position == 0) return &d;
  }
  return nullptr;
}

std::vector<Display> active_display_order(const std::vector<Display>& displays) {
  Scene scene;
  scene.displays = displays;
  std::vector<Display> out;
  for (std::size_t i = 0; const Display* d = scene.display(i); ++i) out.push_back(*d);
  return out;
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

std::expected<Scene, std::string> parse_scene(std::string_view json_text,
                                              const std::filesystem::path& folder) {
  try {
    const json doc = json::parse(json_text);
    Scene scene;
    for (const auto& d : doc.value("displays", json::array())) {
      Display display;
      display.id = read_integer<std::uint32_t>(d.at("id"), "id");
      display.bounds = read_rect(d.at("bounds"));
      display.scale = d.value("scale", 1.0);
      display.main = d.value("main", false);
      if (display.scale <= 0) throw std::invalid_argument("a display's scale must be positive");
      scene.displays.push_back(display);
    }
    for (const auto& w : doc.value("windows", json::array())) {
      SceneWindow window;
      window.number = read_integer<std::uint32_t>(w.at("number"), "number");
      window.owner = w.value("owner", "");
      window.pid = integer_member<std::int32_t>(w, "pid", 0);
      window.title = w.value("title", "");
      window.bounds = read_rect(w.at("bounds"));
      window.layer = integer_member<std::int32_t>(w, "layer", 0);
      window.on_screen = w.value("on_screen", true);
      if (w.contains("color")) window.color = read_scene_color(w.at("color"));
      if (w.contains("image")) {
        const std::filesystem::path image = w.at("image").get<std::string>();
        window.image = (image.is_absolute() || folder.empty() ? image : folder / image).string();
      }
      for (const auto& e : w.value("elements", json::array())) {
        SceneElement element;
        element.frame = read_rect(e.at("frame"));
        element.role = e.value("role", "");
        element.title = e.value("title", "");
        element.value = e.value("value", "");
        element.secure = e.value("secure", false);
        element.clear_text = e.value("clear_text", false);
        element.font_size = e.value("font_size", kDefaultFontPoints);
        if (!(element.font_size > 0)) throw std::invalid_argument("a font size must be positive");
        window.elements.push_back(std::move(element));
      }
      scene.windows.push_back(std::move(window));
    }
    if (doc.contains("frontmost") && doc.at("frontmost").is_string()) {
      scene.frontmost = doc.at("frontmost").get<std::string>();
    }
    const json faults = doc.value("tool_faults", json::object());
    scene.tool_faults.screen_recording_denied = faults.value("screen_recording_denied", false);
    scene.tool_faults.screencapture_output = faults.value("screencapture_output", "");
    scene.tool_faults.screencapture_waits_for_owner =
        faults.value("screencapture_waits_for_owner", false);
    return scene;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid scene: ") + e.what());
  }
}

std::expected<Scene, std::string> load_scene(const std::filesystem::path& file) {
  auto text = files::read_bounded(file, kMaxSceneBytes);
  if (!text) return std::unexpected("cannot read scene " + file.string());
  return parse_scene(*text, file.parent_path());
}

std::string scene_json(const Scene& scene) {
  json doc = json::object();
  json displays = json::array();
  for (const auto& d : scene.displays) {
    displays.push_back(
        {{"id", d.id}, {"bounds", rect_json(d.bounds)}, {"scale", d.scale}, {"main", d.main}});
  }
  doc["displays"] = std::move(displays);
  json windows = json::array();
  for (const auto& w : scene.windows) {
    json window = {{"number", w.number},
                   {"owner", w.owner},
                   {"pid", w.pid},
                   {"title", w.title},
                   {"bounds", rect_json(w.bounds)},
                   {"layer", w.layer},
                   {"on_screen", w.on_screen},
                   {"color", fmt::format("#{:06x}", w.color & 0xffffff)}};
    if (!w.image.empty()) window["image"] = w.image;
    json elements = json::array();
    for (const auto& e : w.elements) {
      elements.push_back({{"frame", rect_json(e.frame)},
                          {"role", e.role},
                          {"title", e.title},
                          {"value", e.value},
                          {"secure", e.secure},
                          {"clear_text", e.clear_text},
                          {"font_size", e.font_size}});
    }
    window["elements"] = std::move(elements);
    windows.push_back(std::move(window));
  }
  doc["windows"] = std::move(windows);
  if (scene.frontmost) doc["frontmost"] = *scene.frontmost;
  if (scene.tool_faults != ToolFaults{}) {
    doc["tool_faults"] = {
        {"screen_recording_denied", scene.tool_faults.screen_recording_denied},
        {"screencapture_output", scene.tool_faults.screencapture_output},
        {"screencapture_waits_for_owner", scene.tool_faults.screencapture_waits_for_owner}};
  }
  // Invalid UTF-8 in a title cannot stop the state from being written.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::filesystem::path> scene_file() {
  const char* file = std::getenv(std::string(kSceneVariable).c_str());
  if (!file || !*file) return std::nullopt;
  return std::filesystem::path(file);
}

std::optional<std::filesystem::path> live_scene_file() {
  auto file = scene_file();
  if (!file) return std::nullopt;
  return file->parent_path() / (file->stem().string() + ".live.json");
}

}  // namespace pelto::desktop
