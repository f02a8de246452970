#include "platform/desktop/scene/scene.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

SceneApplication read_application(const json& a) {
  SceneApplication app;
  app.name = a.value("name", "");
  app.bundle_id = optional_text(a, "bundle_id");
  app.pid = integer_member<std::int32_t>(a, "pid", 0);
  app.bundle_path = a.value("path", "");
  app.executable = a.value("executable", "");
  return app;
}

json application_json(const SceneApplication& app) {
  json out = {{"name", app.name},
              {"pid", app.pid},
              {"path", app.bundle_path},
              {"executable", app.executable}};
  if (app.bundle_id) out["bundle_id"] = *app.bundle_id;
  return out;
}

}  // namespace

const ToolScript* Scene::script_for(std::string_view tool, std::string_view first_argument) const {
  if (auto it = tool_scripts.find(std::string(tool) + " " + std::string(first_argument));
      !first_argument.empty() && it != tool_scripts.end()) {
    return &it->second;
  }
  auto it = tool_scripts.find(tool);
  return it == tool_scripts.end() ? nullptr : &it->second;
}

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
      display.refresh_hz = d.value("refresh", 60.0);
      if (display.scale <= 0) throw std::invalid_argument("a display's scale must be positive");
      scene.displays.push_back(display);
    }
    for (const auto& s : doc.value("screens", json::array())) {
      SceneScreen screen;
      if (s.contains("number")) screen.number = read_integer<std::uint32_t>(s["number"], "number");
      screen.frame = read_rect(s.at("frame"));
      screen.visible_frame = read_rect(s.value("visible_frame", s.at("frame")));
      screen.refresh_hz = s.value("refresh", 60.0);
      scene.screens.push_back(screen);
    }
    scene.reduce_motion = doc.value("reduce_motion", false);
    if (auto p = doc.find("pointer"); p != doc.end()) {
      scene.pointer = {p->value("x", 0.0), p->value("y", 0.0), p->value("left_down", false)};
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
    if (auto f = doc.find("frontmost_pid"); f != doc.end() && !f->is_null()) {
      scene.frontmost_pid = read_integer<std::int32_t>(*f, "frontmost_pid");
    }
    scene.group = integer_member<std::int32_t>(doc, "group", 0);
    for (const auto& a : doc.value("running", json::array()))
      scene.running.push_back(read_application(a));
    for (const auto& l : doc.value("launchable", json::array())) {
      SceneLaunchable launchable;
      launchable.name = l.at("name").get<std::string>();
      launchable.bundle_id = optional_text(l, "bundle_id");
      launchable.bundle_path = l.value("path", "/Applications/" + launchable.name + ".app");
      launchable.executable = l.value("executable", "");
      scene.launchable.push_back(std::move(launchable));
    }
    for (const auto& o : doc.value("opened", json::array())) {
      scene.opened.push_back(
          {read_application(o), o.value("started", false), o.value("activate", true)});
    }
    for (const auto& c : doc.value("menu_bar_clicks", json::array()))
      scene.menu_bar_clicks.push_back(c.get<std::string>());
    const json faults = doc.value("tool_faults", json::object());
    scene.tool_faults.screen_recording_denied = faults.value("screen_recording_denied", false);
    scene.tool_faults.screencapture_output = faults.value("screencapture_output", "");
    scene.tool_faults.screencapture_waits_for_owner =
        faults.value("screencapture_waits_for_owner", false);
    const json scripts = doc.value("tool_scripts", json::object());
    for (const auto& [name, s] : scripts.items()) {
      ToolScript script;
      script.exit_status = integer_member<int>(s, "exit", 0);
      script.stdout_text = s.value("stdout", "");
      script.stderr_text = s.value("stderr", "");
      script.hang = s.value("hang", false);
      scene.tool_scripts.emplace(name, std::move(script));
    }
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
    displays.push_back({{"id", d.id},
                        {"bounds", rect_json(d.bounds)},
                        {"scale", d.scale},
                        {"main", d.main},
                        {"refresh", d.refresh_hz}});
  }
  doc["displays"] = std::move(displays);
  json screens = json::array();
  for (const auto& s : scene.screens) {
    json screen = {{"frame", rect_json(s.frame)},
                   {"visible_frame", rect_json(s.visible_frame)},
                   {"refresh", s.refresh_hz}};
    if (s.number) screen["number"] = *s.number;
    screens.push_back(std::move(screen));
  }
  if (!screens.empty()) doc["screens"] = std::move(screens);
  if (scene.reduce_motion) doc["reduce_motion"] = true;
  doc["pointer"] = {
      {"x", scene.pointer.x}, {"y", scene.pointer.y}, {"left_down", scene.pointer.left_down}};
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
  if (scene.frontmost_pid) doc["frontmost_pid"] = *scene.frontmost_pid;
  if (scene.group != 0) doc["group"] = scene.group;
  if (!scene.running.empty()) {
    json running = json::array();
    for (const auto& a : scene.running) running.push_back(application_json(a));
    doc["running"] = std::move(running);
  }
  if (!scene.launchable.empty()) {
    json launchable = json::array();
    for (const auto& l : scene.launchable) {
      json entry = {{"name", l.name}, {"path", l.bundle_path}, {"executable", l.executable}};
      if (l.bundle_id) entry["bundle_id"] = *l.bundle_id;
      launchable.push_back(std::move(entry));
    }
    doc["launchable"] = std::move(launchable);
  }
  if (!scene.opened.empty()) {
    json opened = json::array();
    for (const auto& o : scene.opened) {
      json entry = application_json(o.application);
      entry["started"] = o.started;
      entry["activate"] = o.activate;
      opened.push_back(std::move(entry));
    }
    doc["opened"] = std::move(opened);
  }
  if (!scene.menu_bar_clicks.empty()) doc["menu_bar_clicks"] = scene.menu_bar_clicks;
  if (scene.tool_faults != ToolFaults{}) {
    doc["tool_faults"] = {
        {"screen_recording_denied", scene.tool_faults.screen_recording_denied},
        {"screencapture_output", scene.tool_faults.screencapture_output},
        {"screencapture_waits_for_owner", scene.tool_faults.screencapture_waits_for_owner}};
  }
  if (!scene.tool_scripts.empty()) {
    json scripts = json::object();
    for (const auto& [name, s] : scene.tool_scripts) {
      scripts[name] = {{"exit", s.exit_status},
                       {"stdout", s.stdout_text},
                       {"stderr", s.stderr_text},
                       {"hang", s.hang}};
    }
    doc["tool_scripts"] = std::move(scripts);
  }
  // Invalid UTF-8 in a title cannot stop the state from being written.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

SceneFileLock::SceneFileLock(const std::filesystem::path& file) {
  const std::string lock = file.string() + ".lock";
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

SceneFileLock::~SceneFileLock() {
  // Closing the descriptor lets the lock go.
  if (fd_ >= 0) ::close(fd_);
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

namespace {

std::atomic<LiveScene> shown_live_scene{nullptr};

}  // namespace

void show_live_scene(LiveScene live) { shown_live_scene.store(live); }

std::expected<Scene, std::string> current_scene() {
  if (const LiveScene live = shown_live_scene.load()) {
    if (auto scene = live()) return std::move(*scene);
  }
  std::error_code ec;
  if (auto written = live_scene_file(); written && std::filesystem::exists(*written, ec)) {
    return load_scene(*written);
  }
  if (auto file = scene_file()) return load_scene(*file);
  return default_scene();
}

}  // namespace pelto::desktop
