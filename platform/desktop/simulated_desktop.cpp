#include "platform/desktop/simulated_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "common/clock/clock.hpp"
#include "common/files/child_wait.hpp"
#include "platform/desktop/keyboard_layouts.hpp"
#include "platform/desktop/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

struct SimulatedDesktop::Step {
  AxError error = kAXErrorSuccess;
  std::int64_t delay_ms = 0;
  int extra_count = 0;
  bool die = false;
  bool twin = false;  // elements in the answer come back as look-alikes with their own identity
};

struct SimulatedDesktop::Script {
  std::uint64_t element = 0;  // 0: any element
  std::string call;
  std::string name;  // empty: any
  std::deque<Step> steps;
};

namespace {

bool has_action(const SimulatedDesktop::Element& e, std::string_view action) {
  return std::find(e.actions.begin(), e.actions.end(), action) != e.actions.end();
}

std::int64_t now_ns() { return clock::now().count(); }

double num(const json& v) { return v.get<double>(); }

// The array a field holds, read in place; an empty one when the field is absent.
const json& list_of(const json& j, const char* field) {
  static const json kEmpty = json::array();
  const auto it = j.find(field);
  return it != j.end() ? *it : kEmpty;
}

AxValue value_from_json(const json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return {v.get<bool>()};
  if (v.is_number_integer()) return {v.get<std::int64_t>()};
  if (v.is_number()) return {v.get<double>()};
  if (v.is_string()) return {to_utf16(v.get<std::string>())};
  if (v.is_array()) {
    AxArray array;
    for (const auto& item : v) array.items.push_back(value_from_json(item));
    return {std::move(array)};
  }
  if (v.is_object() && v.size() == 1) {
    const std::string kind = v.begin().key();
    const json& a = v.begin().value();
    if (kind == "point") return {AxPoint{num(a.at(0)), num(a.at(1))}};
    if (kind == "size") return {AxSize{num(a.at(0)), num(a.at(1))}};
    if (kind == "rect") return {AxRect{num(a.at(0)), num(a.at(1)), num(a.at(2)), num(a.at(3))}};
    if (kind == "range") return {AxRange{a.at(0).get<std::int64_t>(), a.at(1).get<std::int64_t>()}};
    if (kind == "float") return {a.get<float>()};
  }
  throw std::invalid_argument("unknown attribute value " + v.dump());
}

std::vector<std::uint8_t> default_token(pid_t pid, std::uint64_t id) {
  std::vector<std::uint8_t> token;
  for (int shift = 24; shift >= 0; shift -= 8) token.push_back((pid >> shift) & 0xFF);
  for (int shift = 56; shift >= 0; shift -= 8) token.push_back((id >> shift) & 0xFF);
  return token;
}

}  // namespace

pid_t spawn_child(pid_t group, const std::string& program) {
  const pid_t parent = ::getpid();
  const char* path = program.empty() ? "/bin/sleep" : program.c_str();
  const char* arg0 = program.empty() ? "sleep" : program.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::setpgid(0, group);
    ::close_range(3, ~0u, 0);
    ::execl(path, arg0, "infinity", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, group == 0 ? pid : group);
  return pid;
}

SimulatedDesktop::SimulatedDesktop()
    : counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      display_counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      permissions_(simulated_permissions()),
      keyboard_layout_(keyboard_layout_named("us")),
      pasteboard_(simulated_pasteboard()) {}

SimulatedDesktop::~SimulatedDesktop() {
  for (auto& t : launches_) t.join();
  if (group_ > 0) ::kill(-group_, SIGKILL);
  for (pid_t pid : children_) (void)pelto::files::wait_child(pid);
}

std::expected<std::shared_ptr<SimulatedDesktop>, std::string> SimulatedDesktop::load(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read scene " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), file.parent_path());
}

std::expected<std::shared_ptr<SimulatedDesktop>, std::string> SimulatedDesktop::parse(
    std::string_view json_text, const std::filesystem::path& folder) {
  std::shared_ptr<SimulatedDesktop> d(new SimulatedDesktop());
  try {
    const json doc = json::parse(json_text);
    auto displays = parse_scene(json{{"displays", doc.value("displays", json::array())}}.dump());
    if (!displays) return std::unexpected(displays.error());
    d->displays_ = displays->displays.empty() ? default_scene().displays : displays->displays;
    const json faults = doc.value("faults", json::object());
    d->tokens_ = faults.value("element_tokens", true);
    d->window_numbers_ = faults.value("window_numbers", true);
    d->trusted_ = faults.value("trusted", true);
    if (faults.contains("display_image")) {
      auto fault = display_fault_named(faults.at("display_image").get<std::string>());
      if (!fault) return std::unexpected(fault.error());
      d->display_fault_ = *fault;
    }
    d->parse_input(doc);

    d->group_ = spawn_child(0, {});
    if (d->group_ <= 0) return std::unexpected("cannot start the scene's process group");
    d->children_.push_back(d->group_);

    // Reads one element and its subtree, with a role, title and frame for a root that names
    // none; answers its id. The subtree is read from the document in place and without
    // recursion, so a deep scene needs neither copies nor a deep stack.
    struct RootDefaults {
      const char* role = nullptr;
      const std::string* title = nullptr;
      const json* frame = nullptr;
    };
    struct PendingLink {
      std::uint64_t element;
      std::string attribute, key;
    };
    std::vector<PendingLink> links;
    auto read_element = [&](const json& top, pid_t pid, std::uint64_t parent,
                            const RootDefaults& defaults) -> std::uint64_t {
      std::vector<std::pair<const json*, std::uint64_t>> pending{{&top, parent}};
      std::uint64_t top_id = 0;
      while (!pending.empty()) {
        const auto [node, parent_id] = pending.back();
        pending.pop_back();
        const json& j = *node;
        auto e = std::make_unique<Element>();
        e->id = d->next_id_++;
        e->pid = pid;
        e->parent = parent_id;
        e->key = j.value("key", "");
        const std::pair<const char*, const char*> texts[] = {
            {"role", "AXRole"},
            {"subrole", "AXSubrole"},
            {"title", "AXTitle"},
            {"description", "AXDescription"},
            {"identifier", "AXIdentifier"},
            {"dom_identifier", "AXDOMIdentifier"},
            {"placeholder", "AXPlaceholderValue"},
            {"role_description", "AXRoleDescription"}};
        for (const auto& [field, attribute] : texts) {
          if (j.contains(field))
            e->attributes[attribute] = {to_utf16(j.at(field).get<std::string>())};
        }
        if (j.contains("value")) e->attributes["AXValue"] = value_from_json(j.at("value"));
        const std::pair<const char*, const char*> flags[] = {{"enabled", "AXEnabled"},
                                                             {"focused", "AXFocused"},
                                                             {"selected", "AXSelected"},
                                                             {"expanded", "AXExpanded"},
                                                             {"hidden", "AXHidden"}};
        e->attributes["AXEnabled"] = {true};
        for (const auto& [field, attribute] : flags) {
          if (j.contains(field)) e->attributes[attribute] = {j.at(field).get<bool>()};
        }
        const json* frame = j.contains("frame") ? &j.at("frame") : nullptr;
        if (top_id == 0) {
          if (defaults.role && !j.contains("role"))
            e->attributes["AXRole"] = {to_utf16(defaults.role)};
          if (defaults.title && !j.contains("title"))
            e->attributes["AXTitle"] = {to_utf16(*defaults.title)};
          if (!frame) frame = defaults.frame;
        }
        if (frame) {
          const auto& f = *frame;
          e->attributes["AXPosition"] = {AxPoint{num(f.at(0)), num(f.at(1))}};
          e->attributes["AXSize"] = {AxSize{num(f.at(2)), num(f.at(3))}};
        }
        if (auto a = j.find("attributes"); a != j.end()) {
          for (auto it = a->begin(); it != a->end(); ++it)
            e->attributes[it.key()] = value_from_json(it.value());
        }
        e->font_size = j.value("font_size", kDefaultFontPoints);
        e->clear_text = j.value("clear_text", false);
        if (auto l = j.find("links"); l != j.end()) {
          for (auto it = l->begin(); it != l->end(); ++it)
            links.push_back({e->id, it.key(), it.value().get<std::string>()});
        }
        for (const auto& s : list_of(j, "settable")) e->settable.insert(s.get<std::string>());
        for (const auto& a : list_of(j, "actions")) e->actions.push_back(a.get<std::string>());
        e->token = default_token(pid, e->id);
        if (j.contains("token")) {
          const auto hex = j.at("token").get<std::string>();
          e->token.clear();
          for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            e->token.push_back(
                static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
          }
        }
        const std::uint64_t id = e->id;
        d->elements_[id] = std::move(e);
        if (top_id == 0)
          top_id = id;
        else
          d->elements_[parent_id]->children.push_back(id);
        // Taken last first, so elements are numbered and listed in document order.
        const json& children = list_of(j, "children");
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          pending.emplace_back(&*it, id);
      }
      return top_id;
    };

    // A window of the scene and the tree under it, with how it is drawn.
    auto add_window = [&](Application& app, const json& w, const json& tree) {
      const std::string title = w.value("title", "");
      const std::uint64_t id =
          read_element(tree, app.pid, app.element,
                       {"AXWindow", &title, w.contains("bounds") ? &w.at("bounds") : nullptr});
      Element& window = *d->elements_[id];
      window.window_number = w.at("number").get<std::uint32_t>();
      // Every window can be raised and made main.
      if (!has_action(window, "AXRaise")) window.actions.push_back("AXRaise");
      window.settable.insert("AXMain");
      if (w.contains("color")) window.color = read_scene_color(w.at("color"));
      if (w.contains("image")) {
        const std::filesystem::path image = w.at("image").get<std::string>();
        window.image = (image.is_absolute() || folder.empty() ? image : folder / image).string();
      }
      if (!w.value("on_screen", true)) window.attributes["AXMinimized"] = {true};
      app.windows.push_back(id);
      app.layers.push_back(w.value("layer", 0));
    };
    auto start_application = [&](Application& app, const std::string& key) -> bool {
      if (!app.has_process) return true;
      app.pid = spawn_child(d->group_, app.executable);
      if (app.pid <= 0) return false;
      d->children_.push_back(app.pid);
      app.element = d->add_application_element(app.pid, app.name, key);
      if (app.launch_date_from_process) app.launch_date = process_start(app.pid);
      return true;
    };

    for (const auto& a : list_of(doc, "applications")) {
      auto entries = d->workspace_entries(a);
      if (!entries) return std::unexpected(entries.error());
      if (entries->size() != 1) {
        // Repeated entries stand for many applications in the workspace's list and no more.
        for (auto& app : *entries) {
          if (!start_application(app, app.name))
            return std::unexpected("cannot start the process of " + app.name);
          d->applications_.push_back(std::move(app));
        }
        continue;
      }
      Application app = std::move(entries->front());
      if (!start_application(app, a.value("key", app.name))) {
        return std::unexpected("cannot start the process of " + app.name);
      }
      if (app.element == 0) {
        d->applications_.push_back(std::move(app));
        continue;
      }
      Element* root = d->find(app.element);
      if (a.contains("renderer")) {
        app.renderer_attribute = a.at("renderer").get<std::string>();
        root->attributes[app.renderer_attribute] = {false};
        root->settable.insert(app.renderer_attribute);
      }
      for (const auto& w : list_of(a, "windows")) {
        static const json kNoTree = json::object();
        const auto tree = w.find("tree");
        add_window(app, w, tree != w.end() ? *tree : kNoTree);
      }
      auto top_level = [&](const char* field, const char* role) -> std::uint64_t {
        if (!a.contains(field)) return 0;
        return read_element(a.at(field), app.pid, app.element, {role});
      };
      app.menu_bar = top_level("menubar", "AXMenuBar");
      app.extras_menu_bar = top_level("extras", "AXMenuBar");
      for (const auto& m : list_of(a, "menus"))
        app.menus.push_back(read_element(m, app.pid, app.element, {"AXMenu"}));
      if (a.value("frontmost", false)) d->frontmost_ = app.pid;
      d->applications_.push_back(std::move(app));
    }
    // A scene in the tools' form lists windows with their owners' names: each owner becomes an
    // application, each element a child of its window.
    for (const auto& w : list_of(doc, "windows")) {
      const std::string owner = w.value("owner", "");
      auto app = std::find_if(d->applications_.begin(), d->applications_.end(),
                              [&](const Application& a) { return a.name == owner; });
      if (app == d->applications_.end()) {
        Application added;
        added.name = owner;
        d->read_workspace_fields(added, json::object());
        if (!start_application(added, owner)) {
          return std::unexpected("cannot start the process of " + owner);
        }
        d->applications_.push_back(std::move(added));
        app = std::prev(d->applications_.end());
      }
      json tree = {{"children", json::array()}};
      for (const auto& e : list_of(w, "elements")) {
        json child = {{"role", e.value("role", "AXGroup")}, {"frame", e.at("frame")}};
        for (const char* field : {"title", "value", "clear_text", "font_size"}) {
          if (e.contains(field)) child[field] = e.at(field);
        }
        if (e.value("secure", false)) child["subrole"] = "AXSecureTextField";
        tree["children"].push_back(std::move(child));
      }
      add_window(*app, w, tree);
    }
    // Behaviours name elements by key, so they are read once every element exists.
    for (const auto& a : list_of(doc, "applications")) {
      for (const auto& b : list_of(a, "behaviours")) {
        Element* source = d->find_key(b.at("element").get<std::string>());
        if (!source) return std::unexpected("behaviour names an unknown element");
        const json& set = b.at("set");
        source->behaviours.push_back(
            {b.at("action").get<std::string>(), set.at("element").get<std::string>(),
             set.at("attribute").get<std::string>(), value_from_json(set.at("value"))});
      }
    }
    for (const auto& link : links) {
      const Element* target = d->find_key(link.key);
      if (!target) return std::unexpected("link names an unknown element " + link.key);
      d->elements_[link.element]->links[link.attribute] = target->id;
    }
    if (doc.contains("frontmost")) {
      const pid_t pid = d->pid_of(doc.at("frontmost").get<std::string>());
      if (pid > 0) d->frontmost_ = pid;
    }
    if (auto error = d->read_workspace_scene(doc); !error.empty()) return std::unexpected(error);
    for (const auto& s : doc.value("scripts", json::array())) {
      Script script;
      const std::string key = s.value("element", "*");
      if (key != "*") {
        const Element* e = d->find_key(key);
        if (!e) return std::unexpected("script names an unknown element " + key);
        script.element = e->id;
      }
      script.call = s.at("call").get<std::string>();
      script.name = s.value("name", "");
      for (const auto& st : s.at("steps")) {
        Step step;
        step.error = st.value("error", 0);
        step.delay_ms = st.value("delay_ms", 0);
        step.extra_count = st.value("extra_count", 0);
        step.die = st.value("die", false);
        step.twin = st.value("twin", false);
        if (st.contains("skip")) {
          // Calls that pass through unchanged before the next step applies.
          for (int i = 0, n = st.value("skip", 1); i < n; ++i) script.steps.push_back(Step{});
          continue;
        }
        for (int i = 0, n = st.value("times", 1); i < n; ++i) script.steps.push_back(step);
      }
      d->scripts_.push_back(std::move(script));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("bad scene: ") + e.what());
  }
  return d;
}

SimulatedDesktop::Element* SimulatedDesktop::find(std::uint64_t id) {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second.get();
}

const SimulatedDesktop::Element* SimulatedDesktop::find(std::uint64_t id) const {
  auto it = elements_.find(id);
  return it == elements_.end() ? nullptr : it->second.get();
}

SimulatedDesktop::Element* SimulatedDesktop::find_key(std::string_view key) {
  for (auto& [id, e] : elements_) {
    if (e->key == key) return e.get();
  }
  return nullptr;
}

AxRef SimulatedDesktop::make_ref(std::uint64_t id) const { return AxRef(counter_, id); }

pid_t SimulatedDesktop::pid_of(std::string_view application) const {
  std::lock_guard lock(mu_);
  for (const auto& a : applications_) {
    if (a.name == application) return a.pid;
  }
  return 0;
}

AxRef SimulatedDesktop::element(std::string_view key) {
  std::lock_guard lock(mu_);
  const Element* e = find_key(key);
  return e ? make_ref(e->id) : AxRef();
}

std::optional<AxValue> SimulatedDesktop::attribute(std::string_view key,
                                                   std::string_view attribute) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : elements_) {
    if (e->key != key) continue;
    auto it = e->attributes.find(attribute);
    if (it == e->attributes.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

void SimulatedDesktop::set_attribute(std::string_view key, std::string_view attribute,
                                     AxValue value) {
  {
    std::lock_guard lock(mu_);
    if (Element* e = find_key(key)) e->attributes[std::string(attribute)] = std::move(value);
  }
  publish();
}

void SimulatedDesktop::kill_element(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    kill_locked(key);
  }
  publish();
}

void SimulatedDesktop::kill_locked(std::string_view key) {
  Element* e = find_key(key);
  if (!e) return;
  if (Element* parent = find(e->parent)) std::erase(parent->children, e->id);
  for (auto& a : applications_) {
    if (auto w = std::find(a.windows.begin(), a.windows.end(), e->id); w != a.windows.end()) {
      a.layers.erase(a.layers.begin() + (w - a.windows.begin()));
      a.windows.erase(w);
    }
    std::erase(a.menus, e->id);
    if (a.menu_bar == e->id) a.menu_bar = 0;
    if (a.extras_menu_bar == e->id) a.extras_menu_bar = 0;
  }
  std::vector<std::uint64_t> stack{e->id};
  while (!stack.empty()) {
    Element* x = find(stack.back());
    stack.pop_back();
    if (!x) continue;
    x->alive = false;
    stack.insert(stack.end(), x->children.begin(), x->children.end());
  }
}

void SimulatedDesktop::change_frontmost_after(int reads, std::string_view application) {
  const pid_t pid = pid_of(application);
  std::lock_guard lock(mu_);
  frontmost_switch_reads_ = reads;
  frontmost_switch_to_ = pid;
}

std::vector<AxCallRecord> SimulatedDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<InputEvent> SimulatedDesktop::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> SimulatedDesktop::overlay_controls() const {
  std::lock_guard lock(mu_);
  return overlay_;
}

std::vector<std::string> SimulatedDesktop::performed_actions() const {
  std::lock_guard lock(mu_);
  return performed_;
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
                                     int* extra_count, bool* twin) {
  *out = nullptr;
  if (element.is_null()) return kAXErrorIllegalArgument;
  const Element* e = find(element.id());
  AxCallRecord record{std::string(call), element.id(), std::string(name)};
  if (e) {
    record.armed_timeout_s = e->timeout_s;
    record.armed_at_ns = e->armed_at_ns;
  }
  record.at_ns = now_ns();
  calls_.push_back(std::move(record));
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
    if (step->error != kAXErrorSuccess) return step->error;
    if (extra_count) *extra_count = step->extra_count;
    if (twin) *twin = step->twin;
  }
  Element* live = find(element.id());
  if (!live || !live->alive) return kAXErrorInvalidUIElement;
  *out = live;
  return kAXErrorSuccess;
}

AxError SimulatedDesktop::scripted_copy_error(std::uint64_t element, std::string_view attribute) {
  auto step = take_step(element, "copy", attribute);
  return step ? step->error : kAXErrorSuccess;
}

std::optional<AxValue> SimulatedDesktop::read_attribute(const Element& e,
                                                        std::string_view attribute) {
  auto refs = [&](const std::vector<std::uint64_t>& ids) {
    AxArray array;
    for (std::uint64_t id : ids) {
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
    if (attribute == "AXWindows") return refs(app->windows);
    if (attribute == "AXChildren") {
      std::vector<std::uint64_t> ids = app->windows;
      ids.insert(ids.end(), app->menus.begin(), app->menus.end());
      if (app->menu_bar) ids.push_back(app->menu_bar);
      return refs(ids);
    }
    if (attribute == "AXMenus") return refs(app->menus);
    if (attribute == "AXMenuBar" && app->menu_bar) return AxValue{make_ref(app->menu_bar)};
    if (attribute == "AXExtrasMenuBar" && app->extras_menu_bar) {
      return AxValue{make_ref(app->extras_menu_bar)};
    }
    if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") {
      if (app->windows.empty()) return std::nullopt;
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
  if (attribute == "AXChildren") return refs(e.children);
  if (attribute == "AXParent") {
    if (e.parent == 0) return std::nullopt;
    return AxValue{make_ref(e.parent)};
  }
  if (auto link = e.links.find(attribute); link != e.links.end()) {
    const Element* x = find(link->second);
    if (!x || !x->alive) return std::nullopt;
    return AxValue{make_ref(x->id)};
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

void SimulatedDesktop::use_pasteboard(std::shared_ptr<Pasteboard> pasteboard) {
  std::lock_guard lock(mu_);
  pasteboard_ = std::move(pasteboard);
}

bool SimulatedDesktop::is_process_trusted() {
  std::lock_guard lock(mu_);
  return trusted_;
}

AxRef SimulatedDesktop::create_application(pid_t pid) {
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
  if (AxError err = begin_call(lock, element, "copy", attribute, &e, nullptr, &twin)) return err;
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
  if (AxError err = begin_call(lock, element, "range", attribute, &e)) return err;
  if (index < 0 || max_count < 0) return kAXErrorIllegalArgument;
  auto v = read_attribute(*e, attribute);
  if (!v) return kAXErrorAttributeUnsupported;
  auto* array = std::get_if<AxArray>(&v->v);
  if (!array) return kAXErrorIllegalArgument;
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
  if (it == e->attributes.end()) return kAXErrorAttributeUnsupported;
  out = it->second;
  return kAXErrorSuccess;
}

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
  e->attributes[std::string(attribute)] = value;
  performed_.push_back(e->key + ":set " + std::string(attribute));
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
  if (action == "AXRaise") {
    for (auto& a : applications_) {
      auto it = std::find(a.windows.begin(), a.windows.end(), e.id);
      if (it == a.windows.end()) continue;
      const auto layer = a.layers[static_cast<std::size_t>(it - a.windows.begin())];
      a.layers.erase(a.layers.begin() + (it - a.windows.begin()));
      a.windows.erase(it);
      a.windows.insert(a.windows.begin(), e.id);
      a.layers.insert(a.layers.begin(), layer);
    }
  }
  bool changed = false;
  for (const auto& b : e.behaviours) {
    if (b.action != action) continue;
    if (Element* target = find_key(b.target)) {
      target->attributes[b.attribute] = b.value;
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

AxError SimulatedDesktop::perform_action(const AxRef& element, std::string_view action) {
  std::unique_lock lock(mu_);
  Element* e = nullptr;
  if (AxError err = begin_call(lock, element, "perform", action, &e)) return err;
  const AxError result = perform_locked(*e, action);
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
  const Element* found = hit({x, y});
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

bool SimulatedDesktop::remote_token_calls_available() {
  std::lock_guard lock(mu_);
  return tokens_;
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
  out = *e->window_number;
  return kAXErrorSuccess;
}

std::vector<WindowInfo> SimulatedDesktop::window_list() {
  std::lock_guard lock(mu_);
  std::vector<WindowInfo> front, rest;
  for (const auto& a : applications_) {
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      const Element* w = find(a.windows[i]);
      if (!w || !w->alive || !w->window_number) continue;
      WindowInfo info;
      info.number = *w->window_number;
      info.pid = a.pid;
      info.owner = a.name;
      info.layer = a.layers[i];
      if (auto t = w->attributes.find("AXTitle"); t != w->attributes.end()) {
        if (const auto* s = std::get_if<std::u16string>(&t->second.v)) info.title = from_utf16(*s);
      }
      if (auto f = frame_of(w->attributes)) info.bounds = {f->x, f->y, f->width, f->height};
      (frontmost_ == a.pid ? front : rest).push_back(std::move(info));
    }
  }
  front.insert(front.end(), rest.begin(), rest.end());
  return front;
}

std::vector<Display> SimulatedDesktop::displays() {
  std::lock_guard lock(mu_);
  return displays_;
}

std::uint64_t SimulatedDesktop::add_application_element(pid_t pid, const std::string& name,
                                                        std::string key) {
  auto root = std::make_unique<Element>();
  root->id = next_id_++;
  root->pid = pid;
  root->application = true;
  root->key = std::move(key);
  root->attributes["AXRole"] = {to_utf16("AXApplication")};
  root->attributes["AXTitle"] = {to_utf16(name)};
  root->token = default_token(pid, root->id);
  const std::uint64_t id = root->id;
  elements_[id] = std::move(root);
  return id;
}

bool SimulatedDesktop::send_overlay_control(const std::string& message) {
  std::lock_guard lock(mu_);
  overlay_.push_back(message);
  return true;
}

}  // namespace pelto::desktop
