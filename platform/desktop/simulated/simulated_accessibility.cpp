#include <algorithm>
#include <cmath>

#include "common/clock/clock.hpp"
#include "platform/desktop/simulated/simulated_desktop.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

// The accessibility face of the simulated desktop: the calls the adapter makes on elements,
// answered from the scene's element graph, each one logged and open to the scene's scripts.

namespace pelto::desktop {

namespace {

// A text written over the selection replaces the selected range of the value (the end of the
// text when no range is set) and leaves the insertion point after it.
void replace_selected_text(SimulatedDesktop::Element& e, const AxValue& written) {
  auto* text = std::get_if<std::u16string>(&e.attributes["AXValue"].v);
  const auto* insert = std::get_if<std::u16string>(&written.v);
  if (!text || !insert) return;
  AxRange range{static_cast<std::int64_t>(text->size()), 0};
  if (auto r = e.attributes.find("AXSelectedTextRange"); r != e.attributes.end()) {
    if (const auto* set = std::get_if<AxRange>(&r->second.v)) range = *set;
  }
  const auto size = static_cast<std::int64_t>(text->size());
  const auto at = std::clamp<std::int64_t>(range.location, 0, size);
  const auto length = std::clamp<std::int64_t>(range.length, 0, size - at);
  text->replace(static_cast<std::size_t>(at), static_cast<std::size_t>(length), *insert);
  e.attributes["AXSelectedTextRange"] =
      AxValue{AxRange{at + static_cast<std::int64_t>(insert->size()), 0}};
}

std::int64_t now_ns() { return clock::now().count(); }

// The cell of each UTF-16 unit of the text in its laid-out lines, and the cell after the last.
struct Cell {
  std::int64_t line = 0, column = 0;
};
Cell cell_of(std::u16string_view text, std::int64_t index) {
  Cell at;
  for (std::int64_t i = 0; i < index; ++i) {
    if (text[static_cast<std::size_t>(i)] == u'\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
  }
  return at;
}

}  // namespace

AxError SimulatedDesktop::text_for_range(const Element& e, std::string_view attribute,
                                         AxRange range, AxValue& out) const {
  const auto value = e.attributes.find("AXValue");
  const auto* text =
      value == e.attributes.end() ? nullptr : std::get_if<std::u16string>(&value->second.v);
  const std::u16string_view s = text ? std::u16string_view(*text) : std::u16string_view();
  const auto size = static_cast<std::int64_t>(s.size());
  if (range.location < 0 || range.length < 0 || range.location > size ||
      range.length > size - range.location) {
    return kAXErrorIllegalArgument;
  }
  if (attribute == "AXStringForRange") {
    out = AxValue{std::u16string(s.substr(static_cast<std::size_t>(range.location),
                                          static_cast<std::size_t>(range.length)))};
    return kAXErrorSuccess;
  }
  if (attribute != "AXBoundsForRange") return kAXErrorAttributeUnsupported;
  const Element::TextLayout& l = *e.text_layout;
  auto cell_rect = [&](Cell c, double width) {
    return AxRect{l.origin.x + static_cast<double>(c.column) * l.advance,
                  l.origin.y + static_cast<double>(c.line) * l.line_height, width, l.line_height};
  };
  if (range.length == 0) {
    if (!l.empty_ranges) return kAXErrorNoValue;
    out = AxValue{cell_rect(cell_of(s, range.location), 0)};
    return kAXErrorSuccess;
  }
  Cell at = cell_of(s, range.location);
  AxRect box = cell_rect(at, l.advance);
  for (std::int64_t i = range.location + 1; i < range.location + range.length; ++i) {
    if (s[static_cast<std::size_t>(i - 1)] == u'\n')
      at = Cell{at.line + 1, 0};
    else
      ++at.column;
    const AxRect r = cell_rect(at, l.advance);
    const double right = std::max(box.x + box.width, r.x + r.width);
    const double bottom = std::max(box.y + box.height, r.y + r.height);
    box.x = std::min(box.x, r.x);
    box.y = std::min(box.y, r.y);
    box.width = right - box.x;
    box.height = bottom - box.y;
  }
  out = AxValue{box};
  return kAXErrorSuccess;
}

std::optional<SimulatedDesktop::Step> SimulatedDesktop::take_step(std::uint64_t element,
                                                                  std::string_view call,
                                                                  std::string_view name) {
  for (auto& s : scripts_) {
    if (s.steps.empty() || s.call != call) continue;
    if (s.element != 0 && s.element != element) continue;
    if (!s.name.empty() && s.name != name) continue;
    Step step = s.steps.front();
    s.steps.pop_front();
    return step;
  }
  return std::nullopt;
}

AxError SimulatedDesktop::begin_call(std::unique_lock<std::mutex>& lock, const AxRef& element,
                                     std::string_view call, std::string_view name, Element** out,
                                     int* extra_count, bool* twin, std::optional<AxValue>* entry,
                                     AxError* answer) {
  *out = nullptr;
  if (element.is_null()) return kAXErrorIllegalArgument;
  const Element* e = find(element.id());
  AxCallRecord record{std::string(call), element.id(), std::string(name)};
  if (e) {
    record.armed_timeout_s = e->timeout_s;
    record.armed_at_ns = e->armed_at_ns;
  }
  record.at_ns = now_ns();
  apply_due_locked(record.at_ns);
  calls_.push_back(std::move(record));
  if (call_delay_ns_ > 0) {
    lock.unlock();
    clock::sleep_for(std::chrono::nanoseconds(call_delay_ns_));
    lock.lock();
  }
  if (!trusted_) return kAXErrorAPIDisabled;
  if (auto step = take_step(element.id(), call, name)) {
    if (step->delay_ms > 0) {
      // A reply slower than the armed time-out is given up on at the time-out.
      const std::chrono::nanoseconds delay = std::chrono::milliseconds(step->delay_ms);
      const std::chrono::nanoseconds timeout(
          static_cast<std::int64_t>(static_cast<double>(e ? e->timeout_s : 0.0f) * 1e9));
      const bool gives_up = timeout.count() > 0 && delay > timeout;
      lock.unlock();
      clock::sleep_for(gives_up ? timeout : delay);
      lock.lock();
      if (gives_up) return kAXErrorCannotComplete;
    }
    if (step->die) {
      if (Element* x = find(element.id())) {
        const std::string key = x->key;
        lock.unlock();
        kill_element(key);
        lock.lock();
        if (Element* again = find(element.id())) again->alive = false;
      }
    }
    if (step->error != kAXErrorSuccess) {
      if (!step->applied || !answer) return step->error;
      *answer = step->error;
    }
    if (extra_count) *extra_count = step->extra_count;
    if (twin) *twin = step->twin;
    if (entry) *entry = step->entry;
  }
  Element* live = find(element.id());
  if (!live || !live->alive) return kAXErrorInvalidUIElement;
  *out = live;
  return kAXErrorSuccess;
}

void SimulatedDesktop::apply_due_locked(std::int64_t now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due_ns > now) {
      ++it;
      continue;
    }
    if (it->element != 0) {
      if (Element* target = find(it->element))
        apply_write_locked(*target, it->attribute, it->value);
    } else if (Element* target = find_key(it->target)) {
      target->attributes[it->attribute] = it->value;
    }
    it = pending_.erase(it);
  }
}

AxError SimulatedDesktop::scripted_copy_error(std::uint64_t element, std::string_view attribute) {
  auto step = take_step(element, "copy", attribute);
  return step ? step->error : kAXErrorSuccess;
}

std::optional<AxValue> SimulatedDesktop::read_attribute(const Element& e,
                                                        std::string_view attribute,
                                                        std::size_t wanted) {
  auto refs = [&](const std::vector<std::uint64_t>& ids) {
    AxArray array;
    for (std::uint64_t id : ids) {
      if (array.items.size() == wanted) break;
      const Element* x = find(id);
      if (x && x->alive) array.items.push_back({make_ref(id)});
    }
    return AxValue{std::move(array)};
  };
  const Application* app = nullptr;
  for (const auto& a : applications_) {
    if (a.pid == e.pid) app = &a;
  }
  if (e.id == 1) {
    if (attribute == "AXRole") return AxValue{to_utf16("AXSystemWide")};
    const auto front = frontmost_locked();
    if (!front) return std::nullopt;
    for (const auto& a : applications_) {
      if (a.pid != *front || a.element == 0) continue;
      if (attribute == "AXFocusedApplication") return AxValue{make_ref(a.element)};
      if (attribute == "AXFocusedUIElement") return read_attribute(*find(a.element), attribute);
    }
    return std::nullopt;
  }
  if (e.application && app) {
    if (attribute == "AXWindows") return refs(app->shown_windows());
    if (attribute == "AXChildren") {
      std::vector<std::uint64_t> ids = app->shown_windows();
      ids.insert(ids.end(), app->menus.begin(), app->menus.end());
      if (app->menu_bar) ids.push_back(app->menu_bar);
      return refs(ids);
    }
    if (attribute == "AXMenus") return refs(app->menus);
    if (attribute == "AXMenuBar" && app->menu_bar) return AxValue{make_ref(app->menu_bar)};
    if (attribute == "AXExtrasMenuBar" && app->extras_menu_bar) {
      return AxValue{make_ref(app->extras_menu_bar)};
    }
    if (attribute == "AXFocusedWindow" && app->focused_window) {
      if (*app->focused_window == 0) return std::nullopt;
      return AxValue{make_ref(*app->focused_window)};
    }
    if (attribute == "AXMainWindow" && app->main_window) {
      if (*app->main_window == 0) return std::nullopt;
      return AxValue{make_ref(*app->main_window)};
    }
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") {
      if (app->shown_windows().empty()) return std::nullopt;
      return AxValue{make_ref(app->windows.front())};
    }
    if (attribute == "AXFrontmost") return AxValue{frontmost_locked() == app->pid};
    if (attribute == "AXFocusedUIElement") {
      for (const auto& [id, x] : elements_) {
        if (x->pid != e.pid || !x->alive) continue;
        auto it = x->attributes.find("AXFocused");
        if (it != x->attributes.end() && it->second == AxValue{true}) return AxValue{make_ref(id)};
      }
      return std::nullopt;
    }
  }
  if (attribute == "AXChildren" && e.window_number && app && !app->renderer_attribute.empty()) {
    const Element* root = find(app->element);
    auto on = root->attributes.find(app->renderer_attribute);
    if (on == root->attributes.end() || !(on->second == AxValue{true})) return AxValue{AxArray{}};
  }
  if (auto link = e.links.find(attribute); link != e.links.end()) {
    const Element* x = find(link->second);
    if (!x || !x->alive) return std::nullopt;
    return AxValue{make_ref(x->id)};
  }
  if (attribute == "AXChildren") {
    const auto frame = frame_of(e.attributes);
    const bool hovered = frame && pointer_.x >= frame->x && pointer_.x < frame->x + frame->width &&
                         pointer_.y >= frame->y && pointer_.y < frame->y + frame->height;
    std::vector<std::uint64_t> shown;
    for (std::uint64_t id : e.children) {
      if (shown.size() == wanted) break;
      const Element* x = find(id);
      // The dead are left out here as the list leaves them out, so the first `wanted` are whole.
      if (x && x->alive && (hovered || !x->shown_on_hover)) shown.push_back(id);
    }
    return refs(shown);
  }
  if (attribute == "AXParent") {
    if (e.parent == 0) return std::nullopt;
    return AxValue{make_ref(e.parent)};
  }
  auto it = e.attributes.find(attribute);
  if (it != e.attributes.end()) return it->second;
  if (attribute == "AXWindow") return owning_window(e);
  if (attribute == "AXMain" && e.window_number) return AxValue{is_main_window(e)};
  return std::nullopt;
}

std::optional<AxValue> SimulatedDesktop::owning_window(const Element& e) const {
  // Within a bound, so that a graph the scene made circular cannot hold the call.
  const Element* x = &e;
  for (std::size_t step = 0; x && step <= elements_.size(); ++step) {
    if (x->window_number) {
      if (!x->alive) return std::nullopt;
      return AxValue{make_ref(x->id)};
    }
    x = x->parent ? find(x->parent) : nullptr;
  }
  return std::nullopt;
}

bool SimulatedDesktop::is_main_window(const Element& window) const {
  for (const auto& a : applications_) {
    if (a.pid != window.pid) continue;
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      const Element* w = find(a.windows[i]);
      if (!w || !w->alive || a.layers[i] != 0) continue;
      auto minimized = w->attributes.find("AXMinimized");
      if (minimized != w->attributes.end() && minimized->second == AxValue{true}) continue;
      return w->id == window.id;
    }
  }
  return false;
}

bool SimulatedDesktop::is_process_trusted() {
  std::lock_guard lock(mu_);
  return trusted_;
}

AxRef SimulatedDesktop::create_application(pid_t pid) {
  // A panel a tool opened shows from the application's next read on.
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  for (const auto& a : applications_) {
    if (a.pid == pid && a.element != 0) return make_ref(a.element);
  }
  // An application element for a pid without an application answers as invalid.
  auto e = std::make_unique<Element>();
  e->id = next_id_++;
  e->pid = pid;
  e->alive = false;
  const std::uint64_t id = e->id;
  elements_[id] = std::move(e);
  return make_ref(id);
}

AxRef SimulatedDesktop::create_system_wide() {
  std::lock_guard lock(mu_);
  if (!find(1)) {
    auto e = std::make_unique<Element>();
    e->id = 1;
    elements_[1] = std::move(e);
  }
  return make_ref(1);
}

AxError SimulatedDesktop::set_messaging_timeout(const AxRef& element, float seconds) {
  std::lock_guard lock(mu_);
  if (element.is_null() || seconds < 0) return kAXErrorIllegalArgument;
  Element* e = find(element.id());
  if (!e) return kAXErrorInvalidUIElement;
  e->timeout_s = seconds;
  e->armed_at_ns = now_ns();
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::copy_attribute_value(const AxRef& element, std::string_view attribute,
                                               AxValue& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  bool twin = false;
  std::optional<AxValue> entry;
  if (AxError err = begin_call(lock, element, "copy", attribute, &e, nullptr, &twin, &entry))
    return err;
  auto v = read_attribute(*e, attribute);
  if (!v) return kAXErrorNoValue;
  if (twin) {
    if (const auto* ref = std::get_if<AxRef>(&v->v)) *v = AxValue{make_ref(twin_of(ref->id()))};
    if (auto* array = std::get_if<AxArray>(&v->v)) {
      for (auto& item : array->items) {
        if (const auto* ref = std::get_if<AxRef>(&item.v))
          item = AxValue{make_ref(twin_of(ref->id()))};
      }
    }
  }
  if (auto* array = std::get_if<AxArray>(&v->v); array && entry) array->items.push_back(*entry);
  out = std::move(*v);
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::get_attribute_value_count(const AxRef& element,
                                                    std::string_view attribute, std::int64_t& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  int extra = 0;
  if (AxError err = begin_call(lock, element, "count", attribute, &e, &extra)) return err;
  auto v = read_attribute(*e, attribute);
  if (!v) return kAXErrorAttributeUnsupported;
  const auto* array = std::get_if<AxArray>(&v->v);
  if (!array) return kAXErrorIllegalArgument;
  out = static_cast<std::int64_t>(array->items.size()) + extra;
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::copy_attribute_values(const AxRef& element, std::string_view attribute,
                                                std::int64_t index, std::int64_t max_count,
                                                AxArray& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  std::optional<AxValue> entry;
  if (AxError err = begin_call(lock, element, "range", attribute, &e, nullptr, nullptr, &entry))
    return err;
  if (index < 0 || max_count < 0) return kAXErrorIllegalArgument;
  const auto end = static_cast<std::uint64_t>(index) + static_cast<std::uint64_t>(max_count);
  auto v = read_attribute(*e, attribute, end < SIZE_MAX ? static_cast<std::size_t>(end) : SIZE_MAX);
  if (!v) return kAXErrorAttributeUnsupported;
  auto* array = std::get_if<AxArray>(&v->v);
  if (!array) return kAXErrorIllegalArgument;
  // A scripted entry stands first in the range asked for.
  if (entry && index <= static_cast<std::int64_t>(array->items.size()))
    array->items.insert(array->items.begin() + index, *entry);
  out.items.clear();
  for (std::int64_t i = index;
       i < static_cast<std::int64_t>(array->items.size()) && i < index + max_count; ++i) {
    out.items.push_back(std::move(array->items[static_cast<std::size_t>(i)]));
  }
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::copy_parameterized_attribute_value(const AxRef& element,
                                                             std::string_view attribute,
                                                             const AxValue& parameter,
                                                             AxValue& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "parameterized", attribute, &e)) return err;
  // The scene stores a parameterised answer under "<attribute>(<parameter>)" for a range.
  std::string name(attribute);
  if (const auto* r = std::get_if<AxRange>(&parameter.v)) {
    name += "(" + std::to_string(r->location) + "," + std::to_string(r->length) + ")";
  }
  auto it = e->attributes.find(name);
  if (it != e->attributes.end()) {
    out = it->second;
    return kAXErrorSuccess;
  }
  const auto* range = std::get_if<AxRange>(&parameter.v);
  if (!e->text_layout || !range) return kAXErrorAttributeUnsupported;
  return text_for_range(*e, attribute, *range, out);
}

namespace {

// A behaviour sets its value, steps the attribute's number (an integer stays one while the
// step is whole), or moves its point.
template <class Element, class Behaviour>
void apply_behaviour(Element& target, const Behaviour& b) {
  AxValue& v = target.attributes[b.attribute];
  if (b.shift) {
    if (auto* at = std::get_if<AxPoint>(&v.v))
      *at = AxPoint{at->x + b.shift->x, at->y + b.shift->y};
    return;
  }
  if (!b.add) {
    v = b.value;
    return;
  }
  const double step = *b.add;
  if (const auto* i = std::get_if<std::int64_t>(&v.v); i && std::floor(step) == step) {
    v = AxValue{*i + static_cast<std::int64_t>(step)};
  } else if (const auto* d = std::get_if<double>(&v.v)) {
    v = AxValue{*d + step};
  } else if (i) {
    v = AxValue{static_cast<double>(*i) + step};
  }
}

}  // namespace

AxError SimulatedDesktop::is_attribute_settable(const AxRef& element, std::string_view attribute,
                                                bool& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "settable", attribute, &e)) return err;
  out = e->settable.contains(attribute);
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::set_attribute_value(const AxRef& element, std::string_view attribute,
                                              const AxValue& value) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "set", attribute, &e)) return err;
  if (!e->settable.contains(attribute)) return kAXErrorAttributeUnsupported;
  if (attribute == "AXFocused" && value == AxValue{true}) {
    for (auto& [id, x] : elements_) {
      if (x->pid == e->pid) x->attributes.erase("AXFocused");
    }
  }
  if (is_model_write(*e, attribute)) {
    std::int64_t settle_ms = 0;
    for (const auto& a : applications_) {
      if (a.pid != e->pid) continue;
      auto it = a.settle_ms.find(attribute);
      if (it == a.settle_ms.end()) it = a.settle_ms.find("");
      if (it != a.settle_ms.end()) settle_ms = it->second;
    }
    if (settle_ms > 0) {
      pending_.push_back(
          {now_ns() + settle_ms * 1'000'000, {}, std::string(attribute), value, e->id});
    } else {
      apply_write_locked(*e, attribute, value);
    }
  } else {
    e->attributes[std::string(attribute)] = value;
  }
  if (attribute == "AXSelectedText") replace_selected_text(*e, value);
  performed_.push_back(e->key + ":set " + std::string(attribute));
  // A behaviour of "set:<attribute>" answers the write (a field that puts its value back).
  const std::string written = "set:" + std::string(attribute);
  for (const auto& b : e->behaviours) {
    if (b.action != written) continue;
    if (b.delay_ms > 0) {
      pending_.push_back({now_ns() + b.delay_ms * 1'000'000, b.target, b.attribute, b.value});
    } else if (Element* target = find_key(b.target)) {
      apply_behaviour(*target, b);
    }
  }
  lock.unlock();
  publish();
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::copy_action_names(const AxRef& element, AxArray& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "actions", "", &e)) return err;
  out.items.clear();
  for (const auto& name : e->actions) out.items.push_back({to_utf16(name)});
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::perform_locked(Element& e, std::string_view action) {
  if (std::find(e.actions.begin(), e.actions.end(), action) == e.actions.end()) {
    return kAXErrorActionUnsupported;
  }
  performed_.push_back(e.key + ":" + std::string(action));
  if (action == "AXRaise") raise_locked(e);
  bool changed = false;
  for (const std::string& key : std::vector<std::string>(e.dismisses)) {
    kill_locked(key);
    changed = true;
  }
  for (const auto& b : e.behaviours) {
    if (b.action != action) continue;
    if (b.delay_ms > 0) {
      pending_.push_back({now_ns() + b.delay_ms * 1'000'000, b.target, b.attribute, b.value});
      changed = true;
    } else if (Element* target = find_key(b.target)) {
      apply_behaviour(*target, b);
      changed = true;
    }
  }
  // A check box without a scripted behaviour toggles its own value.
  auto role = e.attributes.find("AXRole");
  if (!changed && action == "AXPress" && role != e.attributes.end() &&
      (role->second == AxValue{to_utf16("AXCheckBox")} ||
       role->second == AxValue{to_utf16("AXSwitch")})) {
    auto& v = e.attributes["AXValue"];
    const auto* n = std::get_if<std::int64_t>(&v.v);
    v = AxValue{std::int64_t{n && *n != 0 ? 0 : 1}};
  }
  return kAXErrorSuccess;
}

void SimulatedDesktop::raise_locked(const Element& window) {
  for (auto& a : applications_) {
    auto it = std::find(a.windows.begin(), a.windows.end(), window.id);
    if (it == a.windows.end()) continue;
    const auto layer = a.layers[static_cast<std::size_t>(it - a.windows.begin())];
    a.layers.erase(a.layers.begin() + (it - a.windows.begin()));
    a.windows.erase(it);
    a.windows.insert(a.windows.begin(), window.id);
    a.layers.insert(a.layers.begin(), layer);
  }
}

bool SimulatedDesktop::is_model_write(const Element& e, std::string_view attribute) const {
  if (e.application) return attribute == "AXFrontmost";
  return e.window_number && (attribute == "AXPosition" || attribute == "AXSize" ||
                             attribute == "AXMinimized" || attribute == "AXMain");
}

void SimulatedDesktop::apply_write_locked(Element& e, std::string_view attribute,
                                          const AxValue& value) {
  if (attribute == "AXFrontmost") {
    if (value == AxValue{true}) frontmost_ = e.pid;
    return;
  }
  // Whether a window is main follows from the order of its application's windows.
  if (attribute == "AXMain") {
    if (value == AxValue{true}) raise_locked(e);
    return;
  }
  const auto on_grid = [&](double v) { return e.grid > 0 ? std::round(v / e.grid) * e.grid : v; };
  AxValue shaped = value;
  if (auto* size = std::get_if<AxSize>(&shaped.v)) {
    size->width = on_grid(size->width);
    size->height = on_grid(size->height);
    if (e.min_size) {
      size->width = std::max(size->width, e.min_size->width);
      size->height = std::max(size->height, e.min_size->height);
    }
  } else if (auto* at = std::get_if<AxPoint>(&shaped.v)) {
    at->x = on_grid(at->x);
    at->y = on_grid(at->y);
  }
  e.attributes[std::string(attribute)] = std::move(shaped);
}

AxError SimulatedDesktop::perform_action(const AxRef& element, std::string_view action) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  AxError answer = kAXErrorSuccess;
  if (AxError err =
          begin_call(lock, element, "perform", action, &e, nullptr, nullptr, nullptr, &answer))
    return err;
  const AxError performed = perform_locked(*e, action);
  const AxError result = answer != kAXErrorSuccess ? answer : performed;
  lock.unlock();
  publish();
  return result;
}

AxError SimulatedDesktop::get_pid(const AxRef& element, pid_t& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "pid", "", &e)) return err;
  out = e->pid;
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::copy_element_at_position(const AxRef& application, float x, float y,
                                                   AxRef& out) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  bool twin = false;
  if (AxError err = begin_call(lock, application, "position", "", &e, nullptr, &twin)) return err;
  const Element* found = hit({x, y}, e->id == 1);
  if (!found || (e->id != 1 && found->pid != e->pid)) return kAXErrorNoValue;
  out = make_ref(twin ? twin_of(found->id) : found->id);
  return kAXErrorSuccess;
}

std::uint64_t SimulatedDesktop::twin_of(std::uint64_t id) {
  const Element* original = find(id);
  if (!original) return id;
  // Same attributes, parent and children, but another object with its own token: the graph
  // does not list it, so only identity tells the two apart.
  auto twin = std::make_unique<Element>(*original);
  twin->id = next_id_++;
  twin->key = original->key + "#twin";
  twin->token = default_token(twin->pid, twin->id);
  twin->behaviours.clear();
  const std::uint64_t twin_id = twin->id;
  elements_[twin_id] = std::move(twin);
  return twin_id;
}

const void* SimulatedDesktop::lookup_symbol(std::string_view image, std::string_view symbol) {
  std::lock_guard lock(mu_);
  ++symbol_lookups_;
  // Any non-null address stands for a found symbol: the face's own calls serve it.
  static const char kFound = 0;
  if (symbol == "_AXUIElementGetWindow")
    return window_numbers_ && image.empty() ? &kFound : nullptr;
  const bool create = symbol == "_AXUIElementRemoteTokenCreate";
  const bool resolve = symbol == "_AXUIElementCreateWithRemoteToken";
  if (!create && !resolve) return nullptr;
  if (token_calls_ == "none" || (token_calls_ == "create_only" && !create)) return nullptr;
  if (token_calls_ == "framework" && image.empty()) return nullptr;
  return &kFound;
}

int SimulatedDesktop::symbol_lookups() const {
  std::lock_guard lock(mu_);
  return symbol_lookups_;
}

std::optional<std::vector<std::uint8_t>> SimulatedDesktop::remote_token_create(
    const AxRef& element) {
  std::lock_guard lock(mu_);
  if (!tokens_ || element.is_null()) return std::nullopt;
  const Element* e = find(element.id());
  if (!e || !e->alive) return std::nullopt;
  return e->token;
}

AxRef SimulatedDesktop::create_with_remote_token(const std::vector<std::uint8_t>& token) {
  std::lock_guard lock(mu_);
  if (!tokens_) return {};
  for (const auto& [id, e] : elements_) {
    // A dead element's token still makes a reference; using it answers invalid.
    if (e->token == token) return make_ref(id);
  }
  return {};
}

bool SimulatedDesktop::window_number_call_available() {
  std::lock_guard lock(mu_);
  return window_numbers_;
}

AxError SimulatedDesktop::get_window_number(const AxRef& element, std::uint32_t& out) {
  std::unique_lock lock(mu_);
  if (!window_numbers_) return kAXErrorNotImplemented;
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "window_number", "", &e)) return err;
  if (!e->window_number) return kAXErrorNoValue;
  out = e->bridge_number.value_or(*e->window_number);
  return kAXErrorSuccess;
}

}  // namespace pelto::desktop
