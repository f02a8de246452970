// The simulated desktop's input face: event sources and events, posting with the events applied
// to the model (a left mouse-up presses what lies under it, a key-down types into the focused
// text field), the pointer as it reads back, and the keyboard layout of the text input sources.

#include <algorithm>
#include <limits>

#include "common/clock/clock.hpp"
#include "platform/desktop/simulated/keyboard_layouts.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

// Window levels: open menus over the status items over the menu bar over windows.
constexpr std::int32_t kMenuLayer = 101;
constexpr std::int32_t kStatusItemLayer = 25;
constexpr std::int32_t kMenuBarLayer = 24;

constexpr std::uint16_t kBackspaceKeyCode = 51;
constexpr std::uint16_t kEscapeKeyCode = 53;
constexpr std::int64_t kMaxSettleMs = 86'400'000;
constexpr std::uint16_t kVKeyCode = 9;  // the ANSI position, used when no layout is known

std::int64_t now_ns() { return clock::now().count(); }

// Edges included: a point on the right or bottom edge lies inside.
bool contains(const AxRect& r, AxPoint p) {
  return p.x >= r.x && p.y >= r.y && p.x <= r.x + r.width && p.y <= r.y + r.height;
}

bool is_pointer_event(InputEvent::Type type) {
  return type != InputEvent::Type::KeyDown && type != InputEvent::Type::KeyUp;
}

bool is_mouse_down(InputEvent::Type type) {
  using T = InputEvent::Type;
  return type == T::LeftMouseDown || type == T::RightMouseDown || type == T::OtherMouseDown;
}

bool flag_set(const std::map<std::string, AxValue, std::less<>>& attributes,
              std::string_view name) {
  auto it = attributes.find(name);
  return it != attributes.end() && it->second == AxValue{true};
}

bool is_text_field(const SimulatedDesktop::Element& e) {
  auto role = e.attributes.find("AXRole");
  if (role == e.attributes.end()) return false;
  for (std::string_view r : {"AXTextField", "AXTextArea", "AXComboBox"}) {
    if (role->second == AxValue{to_utf16(r)}) return true;
  }
  return false;
}

void erase_last_character(std::u16string& text) {
  if (text.empty()) return;
  const bool pair = text.size() >= 2 && text.back() >= 0xDC00 && text.back() <= 0xDFFF &&
                    text[text.size() - 2] >= 0xD800 && text[text.size() - 2] <= 0xDBFF;
  text.resize(text.size() - (pair ? 2 : 1));
}

}  // namespace

void SimulatedDesktop::parse_input(const json& doc) {
  const json faults = doc.value("faults", json::object());
  for (const auto& n : faults.value("event_sources", json::array()))
    failing_sources_.push_back(n.get<std::uint64_t>());
  const json input = doc.value("input", json::object());
  if (auto layout = input.find("keyboard_layout"); layout != input.end()) {
    keyboard_layout_.reset();
    if (!layout->is_null()) {
      keyboard_layout_ = keyboard_layout_named(layout->get<std::string>());
      if (!keyboard_layout_)
        throw std::invalid_argument("unknown keyboard layout " + layout->dump());
    }
  }
  if (auto lag = input.find("pointer_lag"); lag != input.end()) {
    pointer_lag_ = std::make_unique<PointerLag>();
    pointer_lag_->offset = {lag->at("offset").at(0).get<double>(),
                            lag->at("offset").at(1).get<double>()};
    if (lag->contains("settle_ms")) {
      const auto ms = lag->at("settle_ms").get<std::int64_t>();
      if (ms < 0 || ms > kMaxSettleMs)
        throw std::invalid_argument("pointer settle_ms out of range");
      pointer_lag_->settle_ms = ms;
    }
  }
}

EventSource SimulatedDesktop::create_event_source(EventSourceState state) {
  std::lock_guard lock(mu_);
  const std::uint64_t ordinal = ++sources_made_;
  if (std::find(failing_sources_.begin(), failing_sources_.end(), ordinal) !=
      failing_sources_.end())
    return EventSource{};
  return EventSource{ordinal, state};
}

std::optional<InputEvent> SimulatedDesktop::new_event(const EventSource& source,
                                                      InputEvent::Type type) {
  if (source.is_null()) return std::nullopt;
  InputEvent e;
  e.type = type;
  e.source = source.id;
  return e;
}

std::optional<InputEvent> SimulatedDesktop::create_mouse_event(const EventSource& source,
                                                               InputEvent::Type type, AxPoint at,
                                                               std::uint32_t button) {
  auto e = new_event(source, type);
  if (!e) return e;
  e->location = at;
  e->button = button;
  return e;
}

std::optional<InputEvent> SimulatedDesktop::create_keyboard_event(const EventSource& source,
                                                                  std::uint16_t key_code,
                                                                  bool key_down) {
  auto e = new_event(source, key_down ? InputEvent::Type::KeyDown : InputEvent::Type::KeyUp);
  if (e) e->key_code = key_code;
  return e;
}

std::optional<InputEvent> SimulatedDesktop::create_scroll_wheel_event(const EventSource& source,
                                                                      std::int32_t wheel1,
                                                                      std::int32_t wheel2,
                                                                      std::int32_t) {
  auto e = new_event(source, InputEvent::Type::ScrollWheel);
  if (!e) return e;
  e->wheel_dy = wheel1;
  e->wheel_dx = wheel2;
  std::lock_guard lock(mu_);
  e->location = pointer_;
  return e;
}

std::optional<AxPoint> SimulatedDesktop::pointer_location(const EventSource& source) {
  if (source.is_null()) return std::nullopt;
  std::lock_guard lock(mu_);
  AxPoint at = pointer_;
  if (pointer_lag_) {
    const auto& lag = *pointer_lag_;
    const bool settled =
        lag.settle_ms && now_ns() - pointer_moved_ns_ >= *lag.settle_ms * 1'000'000;
    if (!settled) at = AxPoint{at.x + lag.offset.x, at.y + lag.offset.y};
  }
  return at;
}

void SimulatedDesktop::post(const InputEvent& event) { post_to_pid(0, event); }

void SimulatedDesktop::post_to_pid(pid_t pid, const InputEvent& event) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = post_locked(event, pid);
  }
  if (changed) publish();
}

bool SimulatedDesktop::post_locked(const InputEvent& event, pid_t target) {
  InputEvent posted = event;
  posted.target_pid = target;
  posted.timestamp_ns = now_ns();
  last_input_ns_ = posted.timestamp_ns;
  last_posted_ns_ = posted.timestamp_ns;
  events_.push_back(posted);
  using T = InputEvent::Type;
  if (event.type == T::KeyDown && event.key_code == kEscapeKeyCode && target == 0) {
    // Escape at the event tap closes an open menu-bar panel before anything else sees it.
    bool closed = false;
    for (auto& a : applications_) {
      if (a.opens_from.empty() || !a.panel_open) continue;
      a.panel_open = false;
      closed = true;
    }
    if (closed) return true;
  }
  if (event.type == T::KeyDown) return apply_key_locked(event, target);
  if (!is_pointer_event(event.type)) return false;
  // Every pointer event is published, so another process sees the pointer and its button.
  pointer_ = event.location;
  pointer_moved_ns_ = posted.timestamp_ns;
  if (event.type == T::LeftMouseDown || event.type == T::LeftMouseUp)
    left_down_ = event.type == T::LeftMouseDown;
  if (target == 0 && is_mouse_down(event.type)) {
    // A press on a window brings it and its application to the front, as the window server
    // does; one on a menu or a menu bar leaves the front as it is.
    const Element* surface = nullptr;
    std::optional<pid_t> owner;
    if (hit(event.location, false, &surface) && surface) {
      for (const auto& a : applications_) {
        if (std::find(a.windows.begin(), a.windows.end(), surface->id) != a.windows.end()) {
          owner = a.pid;
        }
      }
    }
    if (owner) {
      frontmost_ = *owner;
      raise_locked(*surface);
    }
  }
  if (event.type != T::LeftMouseUp) return true;
  // A click lands on what lies under the pointer, as a press of it.
  if (const Element* under = hit(event.location)) {
    if (Element* e = find(under->id)) (void)perform_locked(*e, "AXPress");
  }
  return true;
}

bool SimulatedDesktop::apply_key_locked(const InputEvent& event, pid_t target) {
  const pid_t pid = target != 0 ? target : frontmost_.value_or(0);
  Element* focused = nullptr;
  for (auto& [id, x] : elements_) {
    if (x->pid == pid && x->alive && !x->application && flag_set(x->attributes, "AXFocused")) {
      focused = x.get();
      break;
    }
  }
  if (!focused) return false;
  bool changed = false;
  const std::string action = "key:" + std::to_string(event.key_code);
  for (const auto& b : focused->behaviours) {
    if (b.action != action) continue;
    if (Element* t = find_key(b.target)) {
      t->attributes[b.attribute] = b.value;
      changed = true;
    }
  }
  if (!is_text_field(*focused)) return changed;
  AxValue& value = focused->attributes["AXValue"];
  if (value.is_null()) value = AxValue{std::u16string()};
  auto* text = std::get_if<std::u16string>(&value.v);
  if (!text) return changed;
  if (!event.text.empty()) {
    *text += event.text;
    return true;
  }
  const std::uint64_t chords = kFlagCommand | kFlagControl | kFlagOption;
  if (event.key_code == kBackspaceKeyCode && (event.flags & chords) == 0) {
    erase_last_character(*text);
    return true;
  }
  char16_t ch = 0;
  if (keyboard_layout_ && event.key_code < 128) {
    const auto& data = *keyboard_layout_->data;
    if (!data.dead[event.key_code]) ch = data.keys[event.key_code];
  }
  if (event.flags & kFlagCommand) {
    const bool paste = ch == u'v' || (!keyboard_layout_ && event.key_code == kVKeyCode);
    if (!paste) return changed;
    if (auto pasted = pasteboard_->data(kPasteboardText)) *text += to_utf16(*pasted);
    return true;
  }
  if ((event.flags & chords) != 0 || ch < 0x20 || ch == 0x7F) return changed;
  if ((event.flags & kFlagShift) && ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
  text->push_back(ch);
  return true;
}

AxPoint SimulatedDesktop::pointer() {
  std::lock_guard lock(mu_);
  return pointer_;
}

double SimulatedDesktop::seconds_since_last_input() {
  std::lock_guard lock(mu_);
  return static_cast<double>(now_ns() - last_input_ns_) / 1e9;
}

double SimulatedDesktop::seconds_since_own_input() {
  std::lock_guard lock(mu_);
  if (!last_posted_ns_) return std::numeric_limits<double>::infinity();
  return static_cast<double>(now_ns() - *last_posted_ns_) / 1e9;
}

bool SimulatedDesktop::session_screen_locked() {
  std::lock_guard lock(mu_);
  return screen_locked_;
}

void SimulatedDesktop::physical_input(std::chrono::nanoseconds ago) {
  std::lock_guard lock(mu_);
  last_input_ns_ = std::max(last_input_ns_, now_ns() - ago.count());
}

void SimulatedDesktop::set_screen_locked(bool locked) {
  std::lock_guard lock(mu_);
  screen_locked_ = locked;
}

std::optional<KeyboardLayout> SimulatedDesktop::current_keyboard_layout() {
  // The text input sources answer on the framework's main thread only.
  if (!is_main_thread()) return std::nullopt;
  std::lock_guard lock(mu_);
  return keyboard_layout_;
}

std::uint8_t SimulatedDesktop::keyboard_type() { return 40; }

KeyTranslation SimulatedDesktop::key_translate(const KeyboardLayout& layout, std::uint16_t key_code,
                                               std::uint16_t key_action,
                                               std::uint32_t modifier_key_state, std::uint32_t,
                                               std::uint32_t options,
                                               std::uint32_t dead_key_state) {
  if (key_action != kUCKeyActionDown) return KeyTranslation{};
  return translate_key(layout, key_code, modifier_key_state, options, dead_key_state);
}

const SimulatedDesktop::Element* SimulatedDesktop::hit(AxPoint at, bool system_wide,
                                                       const Element** surface) const {
  struct Surface {
    std::int32_t layer;
    bool front;
    std::uint64_t element;
  };
  std::vector<Surface> surfaces;
  for (const auto& a : applications_) {
    const bool front = frontmost_ == a.pid;
    for (std::uint64_t m : a.menus) surfaces.push_back({kMenuLayer, front, m});
    if (a.extras_menu_bar) surfaces.push_back({kStatusItemLayer, front, a.extras_menu_bar});
    // Only the frontmost application's menu bar is shown.
    if (a.menu_bar && front) surfaces.push_back({kMenuBarLayer, front, a.menu_bar});
    for (std::size_t i = 0; i < a.windows.size(); ++i)
      surfaces.push_back({a.layers[i], front, a.windows[i]});
  }
  // Front to back: the highest layer, then the frontmost application's surfaces.
  std::stable_sort(surfaces.begin(), surfaces.end(), [](const Surface& l, const Surface& r) {
    return l.layer != r.layer ? l.layer > r.layer : l.front && !r.front;
  });
  for (const Surface& s : surfaces) {
    const Element* current = find(s.element);
    if (!current || !current->alive || flag_set(current->attributes, "AXMinimized")) continue;
    auto f = frame_of(current->attributes);
    if (!f || !contains(*f, at)) continue;
    if (surface) *surface = current;
    // The deepest element under the point; later siblings lie on top.
    for (bool descended = true; descended && !(system_wide && current->opaque_to_system_wide);) {
      descended = false;
      for (auto it = current->children.rbegin(); it != current->children.rend(); ++it) {
        const Element* c = find(*it);
        if (!c || !c->alive) continue;
        auto cf = frame_of(c->attributes);
        if (cf && contains(*cf, at)) {
          current = c;
          descended = true;
          break;
        }
      }
    }
    return current;
  }
  return nullptr;
}

}  // namespace pelto::desktop
