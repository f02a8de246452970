// The simulated desktop's displays and what it shows: display images rendered from its state,
// the state in the scene form the renderer and the tools read, its publication to the tools'
// scene file, and the process's live desktop.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "common/files/files.hpp"
#include "platform/desktop/scene/capture.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

std::string text_of(const std::map<std::string, AxValue, std::less<>>& attributes,
                    std::string_view name) {
  const auto it = attributes.find(name);
  if (it == attributes.end()) return {};
  const auto* s = std::get_if<std::u16string>(&it->second.v);
  return s ? from_utf16(*s) : std::string();
}

const Display* main_of(const std::vector<Display>& displays) {
  for (const auto& d : displays) {
    if (d.main) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

const Display* display_of(const std::vector<Display>& displays, DisplayId id) {
  for (const auto& d : displays) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace

std::expected<DisplayFault, std::string> display_fault_named(std::string_view name) {
  static constexpr std::pair<std::string_view, DisplayFault> kNames[] = {
      {"none", DisplayFault::None},
      {"null_image", DisplayFault::NullImage},
      {"zero_size", DisplayFault::ZeroSize},
      {"bits_24", DisplayFault::Bits24},
      {"no_provider", DisplayFault::NoProvider},
      {"copy_fails", DisplayFault::CopyFails},
      {"null_bytes", DisplayFault::NullBytes},
      {"short_data", DisplayFault::ShortData}};
  for (const auto& [text, fault] : kNames) {
    if (text == name) return fault;
  }
  return std::unexpected("unknown display fault " + std::string(name));
}

DisplayId SimulatedDesktop::main_display_id() {
  std::lock_guard lock(mu_);
  const Display* main = main_of(displays_);
  return main ? main->id : 0;
}

CgError SimulatedDesktop::active_display_list(std::uint32_t max, std::vector<DisplayId>& out) {
  std::lock_guard lock(mu_);
  out.clear();
  if (display_list_error_ != kCGErrorSuccess) return display_list_error_;
  for (const auto& d : active_display_order(displays_)) {
    if (out.size() < max) out.push_back(d.id);
  }
  return kCGErrorSuccess;
}

CgError SimulatedDesktop::active_display_count(std::uint32_t& count) {
  bool changed = false;
  CgError error = kCGErrorSuccess;
  {
    std::lock_guard lock(mu_);
    if (display_change_count_ > 0 && --display_change_count_ == 0) {
      displays_ = std::move(display_change_);
      display_change_.clear();
      changed = true;
    }
    error = display_list_error_;
    count = error == kCGErrorSuccess ? static_cast<std::uint32_t>(displays_.size()) : 0;
  }
  if (changed) publish();
  return error;
}

std::optional<DisplayMode> SimulatedDesktop::display_copy_mode(DisplayId id) {
  std::lock_guard lock(mu_);
  const Display* d = display_of(displays_, id);
  if (!d) return std::nullopt;
  const auto fault = mode_faults_.find(id);
  if (fault != mode_faults_.end() && fault->second == ModeFault::Missing) return std::nullopt;
  const double width = fault != mode_faults_.end() ? 0.0 : d->bounds.width;
  return DisplayMode{
      static_cast<std::size_t>(std::max(0.0, std::round(width))),
      static_cast<std::size_t>(std::max(0.0, std::round(d->bounds.width * d->scale)))};
}

void SimulatedDesktop::set_displays(std::vector<Display> displays) {
  {
    std::lock_guard lock(mu_);
    displays_ = std::move(displays);
    display_change_count_ = 0;
  }
  publish();
}

void SimulatedDesktop::change_displays_at_count(int count, std::vector<Display> displays) {
  std::lock_guard lock(mu_);
  display_change_count_ = std::max(count, 0);
  display_change_ = std::move(displays);
}

void SimulatedDesktop::set_mode_fault(DisplayId id, ModeFault fault) {
  std::lock_guard lock(mu_);
  if (fault == ModeFault::None) {
    mode_faults_.erase(id);
  } else {
    mode_faults_[id] = fault;
  }
}

void SimulatedDesktop::fail_display_list(CgError error) {
  std::lock_guard lock(mu_);
  display_list_error_ = error;
}

void SimulatedDesktop::set_tool_faults(ToolFaults faults) {
  {
    std::lock_guard lock(mu_);
    tool_faults_ = std::move(faults);
  }
  publish();
}

void SimulatedDesktop::set_tool_scripts(ToolScripts scripts) {
  {
    std::lock_guard lock(mu_);
    tool_scripts_ = std::move(scripts);
  }
  publish();
}

Rect SimulatedDesktop::display_bounds(DisplayId id) {
  std::lock_guard lock(mu_);
  const Display* d = display_of(displays_, id);
  return d ? d->bounds : Rect{};
}

std::size_t SimulatedDesktop::display_pixels_wide(DisplayId id) {
  return static_cast<std::size_t>(std::max(0.0, std::round(display_bounds(id).width)));
}

std::size_t SimulatedDesktop::display_pixels_high(DisplayId id) {
  return static_cast<std::size_t>(std::max(0.0, std::round(display_bounds(id).height)));
}

std::size_t SimulatedDesktop::display_mode_pixel_width(DisplayId id) {
  const auto mode = display_copy_mode(id);
  return mode ? mode->pixel_width : 0;
}

DisplayImageRef SimulatedDesktop::display_create_image(DisplayId id) {
  Scene state;
  Display display;
  DisplayFault fault;
  std::shared_ptr<SimulatedPermissions> permissions;
  {
    std::lock_guard lock(mu_);
    const Display* d = display_of(displays_, id);
    if (!d) return {};
    display = *d;
    fault = display_fault_;
    permissions = permissions_;
    state = scene_locked();
  }
  // What the system answers without the screen-recording permission: no image at all.
  if (!permissions->script().screen_preflight || fault == DisplayFault::NullImage) return {};
  CapturedImage image = capture_display(state, display);
  auto body = std::make_shared<DisplayImageBody>();
  body->width = image.width;
  body->height = image.height;
  body->bytes_per_row = image.bytes_per_row;
  body->pixels = std::move(image.bgra);
  switch (fault) {
    case DisplayFault::ZeroSize:
      body->width = body->height = 0;
      break;
    case DisplayFault::Bits24:
      body->bits_per_pixel = 24;
      break;
    case DisplayFault::NoProvider:
      body->has_provider = false;
      break;
    case DisplayFault::CopyFails:
      body->copy_fails = true;
      break;
    case DisplayFault::NullBytes:
      body->null_bytes = true;
      break;
    case DisplayFault::ShortData:
      body->pixels.pop_back();
      break;
    case DisplayFault::None:
    case DisplayFault::NullImage:
      break;
  }
  return {display_counter_, std::move(body)};
}

void SimulatedDesktop::set_display_fault(DisplayFault fault) {
  std::lock_guard lock(mu_);
  display_fault_ = fault;
}

void SimulatedDesktop::use_permissions(std::shared_ptr<SimulatedPermissions> permissions) {
  std::lock_guard lock(mu_);
  permissions_ = std::move(permissions);
}

Scene SimulatedDesktop::scene() {
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  return scene_locked();
}

Scene SimulatedDesktop::scene_locked() const {
  Scene out;
  out.displays = displays_;
  out.tool_faults = tool_faults_;
  out.tool_scripts = tool_scripts_;
  out.group = group_;
  out.frontmost_pid = frontmost_;
  out.reduce_motion = reduce_motion_;
  out.pointer = {pointer_.x, pointer_.y, left_down_};
  for (const auto& s : screens_locked()) {
    SceneScreen screen{
        s.screen_number,
        {s.frame.x, s.frame.y, s.frame.width, s.frame.height},
        {s.visible_frame.x, s.visible_frame.y, s.visible_frame.width, s.visible_frame.height}};
    for (const auto& d : displays_) {
      if (s.screen_number == d.id) screen.refresh_hz = d.refresh_hz;
    }
    out.screens.push_back(screen);
  }
  for (const auto& a : applications_) {
    // Only applications with a process of their own are the tools' to list.
    if (!a.has_process || a.class_name != kRunningApplicationClass) continue;
    out.running.push_back({a.name, a.bundle_id, a.pid, a.bundle_path,
                           a.executable.empty() ? a.executable_url.value_or("") : a.executable});
  }
  for (const auto& l : launchable_) {
    out.launchable.push_back({l.name, l.bundle_id, l.path, l.executable});
  }
  // The window server's order: the frontmost application's windows first.
  std::vector<const Application*> order;
  for (const auto& a : applications_) {
    if (frontmost_ == a.pid) {
      order.insert(order.begin(), &a);
      out.frontmost = a.name;
    } else {
      order.push_back(&a);
    }
  }
  for (const Application* a : order) {
    if (!a->panel_open) continue;
    for (std::size_t i = 0; i < a->windows.size(); ++i) {
      const Element* w = find(a->windows[i]);
      if (!w || !w->alive || !w->window_number) continue;
      SceneWindow window;
      window.number = *w->window_number;
      window.owner = a->name;
      window.pid = a->pid;
      window.title = text_of(w->attributes, "AXTitle");
      if (auto f = frame_of(w->attributes)) window.bounds = {f->x, f->y, f->width, f->height};
      window.layer = a->layers[i];
      window.on_screen = !flag_of(w->attributes, "AXMinimized");
      window.color = w->color;
      window.image = w->image;
      // Every shown element with a frame, a parent before its children, in tree order.
      std::vector<std::uint64_t> pending(w->children.rbegin(), w->children.rend());
      while (!pending.empty()) {
        const Element* e = find(pending.back());
        pending.pop_back();
        if (!e || !e->alive || flag_of(e->attributes, "AXHidden")) continue;
        if (auto f = frame_of(e->attributes)) {
          SceneElement element;
          element.frame = {f->x, f->y, f->width, f->height};
          element.role = text_of(e->attributes, "AXRole");
          element.title = text_of(e->attributes, "AXTitle");
          element.value = text_of(e->attributes, "AXValue");
          element.secure = element.role == "AXSecureTextField" ||
                           text_of(e->attributes, "AXSubrole") == "AXSecureTextField";
          element.clear_text = e->clear_text;
          element.font_size = e->font_size;
          window.elements.push_back(std::move(element));
        }
        pending.insert(pending.end(), e->children.rbegin(), e->children.rend());
      }
      out.windows.push_back(std::move(window));
    }
  }
  return out;
}

void SimulatedDesktop::publish_to(std::filesystem::path file) {
  {
    std::lock_guard order(publish_mu_);
    std::lock_guard lock(mu_);
    publish_file_ = std::move(file);
    written_.clear();
    written_file_.reset();
    ignore_written_ = true;
  }
  publish();
}

void SimulatedDesktop::publish() {
  std::lock_guard order(publish_mu_);
  if (publish_file_.empty()) return;
  const std::filesystem::path& file = publish_file_;
  SceneFileLock held(file);
  const bool others_wrote = take_in_opened(file);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = scene_json(scene_locked());
  }
  if (text == written_ && !others_wrote) return;
  if (files::write_atomic(file, text)) {
    written_ = std::move(text);
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) written_file_ = std::pair{st.st_dev, st.st_ino};
  }
}

bool SimulatedDesktop::written_last(const std::filesystem::path& file) const {
  struct stat st{};
  return ::stat(file.c_str(), &st) != 0 || written_file_ == std::pair{st.st_dev, st.st_ino};
}

void SimulatedDesktop::take_in_tool_changes() {
  advance_launches();
  {
    std::lock_guard order(publish_mu_);
    if (publish_file_.empty() || written_last(publish_file_)) return;
  }
  publish();
}

bool SimulatedDesktop::take_in_opened(const std::filesystem::path& file) {
  if (std::exchange(ignore_written_, false) || written_last(file)) return false;
  auto state = load_scene(file);
  if (!state) return true;
  std::lock_guard lock(mu_);
  for (const auto& click : state->menu_bar_clicks) {
    for (auto& a : applications_) {
      if (a.opens_from.empty() || a.opens_from != click) continue;
      // The opened panel takes the front, as the system's does.
      a.panel_open = true;
      frontmost_ = a.pid;
    }
  }
  for (const auto& o : state->opened) {
    const pid_t pid = o.application.pid;
    if (pid <= 0) continue;
    const bool known = std::any_of(applications_.begin(), applications_.end(),
                                   [&](const Application& a) { return a.pid == pid; });
    if (!known && o.started) {
      Application app;
      app.name = o.application.name;
      json fields = {{"path", o.application.bundle_path}};
      if (!o.application.executable.empty()) fields["executable"] = o.application.executable;
      read_workspace_fields(app, fields);
      app.bundle_id = o.application.bundle_id;
      app.pid = pid;
      // Not this process's child unless it is the subreaper of open's orphans; waiting for
      // another's process answers at once.
      children_.push_back(pid);
      app.element = add_application_element(pid, app.name, app.name);
      app.launch_date = process_start(pid);
      applications_.push_back(std::move(app));
    }
    if (o.activate && (known || o.started)) frontmost_ = pid;
  }
  return true;
}

namespace {

struct LiveDesktop {
  std::mutex mu;
  bool made = false;
  std::shared_ptr<SimulatedDesktop> desktop;
  std::string error;
};

LiveDesktop& live() {
  static LiveDesktop state;
  return state;
}

std::optional<Scene> started_live_scene() {
  if (auto desktop = started_live_desktop()) return desktop->scene();
  return std::nullopt;
}

}  // namespace

DesktopResult<std::shared_ptr<SimulatedDesktop>> live_desktop() {
  show_live_scene(&started_live_scene);
  LiveDesktop& state = live();
  std::lock_guard lock(state.mu);
  if (!state.made) {
    state.made = true;
    const auto file = scene_file();
    auto made = file ? SimulatedDesktop::load(*file) : SimulatedDesktop::parse("{}");
    if (made) {
      state.desktop = *made;
      if (auto out = live_scene_file()) state.desktop->publish_to(*out);
    } else {
      state.error = made.error();
    }
  }
  if (!state.desktop) return std::unexpected(DesktopError::unavailable(state.error));
  return state.desktop;
}

std::shared_ptr<SimulatedDesktop> started_live_desktop() {
  LiveDesktop& state = live();
  std::lock_guard lock(state.mu);
  return state.desktop;
}

ScopedLiveDesktop::ScopedLiveDesktop(std::shared_ptr<SimulatedDesktop> desktop) {
  show_live_scene(&started_live_scene);
  LiveDesktop& state = live();
  std::lock_guard lock(state.mu);
  previous_ = std::exchange(state.desktop, std::move(desktop));
  previous_made_ = std::exchange(state.made, true);
  previous_error_ = std::exchange(state.error, {});
}

ScopedLiveDesktop::~ScopedLiveDesktop() {
  LiveDesktop& state = live();
  std::lock_guard lock(state.mu);
  state.desktop = std::move(previous_);
  state.made = previous_made_;
  state.error = std::move(previous_error_);
}

}  // namespace pelto::desktop
