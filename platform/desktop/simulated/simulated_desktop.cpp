#include "platform/desktop/simulated/simulated_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/clock/clock.hpp"
#include "common/files/child_wait.hpp"
#include "platform/desktop/simulated/keyboard_layouts.hpp"
#include "platform/desktop/simulated/simulated_desktop_model.hpp"

namespace pelto::desktop {

using nlohmann::json;

namespace {

bool has_action(const SimulatedDesktop::Element& e, std::string_view action) {
  return std::find(e.actions.begin(), e.actions.end(), action) != e.actions.end();
}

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

}  // namespace

pid_t spawn_child(pid_t group, const std::string& program, bool ignore_sigterm) {
  const pid_t parent = ::getpid();
  const char* path = program.empty() ? "/bin/sleep" : program.c_str();
  const char* arg0 = program.empty() ? "sleep" : program.c_str();
  // The pipe's write end closes at the exec, so the child is answered only once the process
  // table shows the program it runs, as a launched application's is.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    ::setpgid(0, group);
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // An ignored signal stays ignored across exec.
    if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    ::execl(path, arg0, "infinity", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  if (pid > 0) {
    ::setpgid(pid, group == 0 ? pid : group);
    char byte;
    while (::read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(exec_pipe[0]);
  return pid;
}

SimulatedDesktop::SimulatedDesktop()
    : counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      raises_(std::make_shared<Raises>()),
      display_counter_(std::make_shared<std::atomic<std::int64_t>>(0)),
      permissions_(simulated_permissions()),
      keyboard_layout_(keyboard_layout_named("us")),
      pasteboard_(simulated_pasteboard()) {}

SimulatedDesktop::~SimulatedDesktop() {
  for (auto& t : launches_) t.join();
  end_processes();
}

void SimulatedDesktop::end_processes() {
  std::lock_guard lock(mu_);
  // Once only: the group's id is free for another group once its last member is collected.
  if (std::exchange(processes_ended_, true)) return;
  if (group_ > 0) ::kill(-group_, SIGKILL);
  for (pid_t pid : std::exchange(children_, {})) (void)pelto::files::wait_child(pid);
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
    auto displays = parse_scene(json{{"displays", doc.value("displays", json::array())},
                                     {"tool_scripts", doc.value("tool_scripts", json::object())}}
                                    .dump());
    if (!displays) return std::unexpected(displays.error());
    d->tool_scripts_ = std::move(displays->tool_scripts);
    d->displays_ = displays->displays.empty() ? default_scene().displays : displays->displays;
    const json faults = doc.value("faults", json::object());
    if (const auto tokens = faults.find("element_tokens"); tokens != faults.end()) {
      d->token_calls_ = tokens->is_boolean() ? (tokens->get<bool>() ? "loaded" : "none")
                                             : tokens->get<std::string>();
      if (d->token_calls_ != "loaded" && d->token_calls_ != "none" &&
          d->token_calls_ != "framework" && d->token_calls_ != "create_only")
        return std::unexpected("unknown element_tokens fault " + d->token_calls_);
    }
    d->tokens_ = d->token_calls_ != "none";
    d->window_numbers_ = faults.value("window_numbers", true);
    d->call_delay_ns_ = faults.value("call_delay_us", std::int64_t{0}) * 1000;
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
        if (auto t = j.find("text_layout"); t != j.end()) {
          Element::TextLayout layout;
          layout.origin = AxPoint{num(t->at("origin").at(0)), num(t->at("origin").at(1))};
          layout.advance = t->value("advance", layout.advance);
          layout.line_height = t->value("line_height", layout.line_height);
          layout.empty_ranges = t->value("empty_ranges", true);
          e->text_layout = layout;
        }
        e->opaque_to_system_wide = j.value("opaque_to_system_wide", false);
        e->shown_on_hover = j.value("shown_on_hover", false);
        for (const auto& k : list_of(j, "dismisses")) e->dismisses.push_back(k.get<std::string>());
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
      if (w.contains("bridge_number"))
        window.bridge_number = w.at("bridge_number").get<std::uint32_t>();
      // Every window can be raised (unless the scene says it cannot), made main, moved,
      // minimized and resized (unless its size is fixed).
      if (w.value("raise", true) && !has_action(window, "AXRaise"))
        window.actions.push_back("AXRaise");
      for (const char* attribute : {"AXMain", "AXPosition", "AXMinimized"})
        window.settable.insert(attribute);
      if (w.value("resizable", true)) window.settable.insert("AXSize");
      window.grid = w.value("grid", 0.0);
      if (auto m = w.find("min_size"); m != w.end())
        window.min_size = AxSize{num(m->at(0)), num(m->at(1))};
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
      app.opens_from = a.value("opens_from", "");
      app.panel_open = app.opens_from.empty() || a.value("open", false);
      if (auto settle = a.find("settle_ms"); settle != a.end()) {
        if (settle->is_object()) {
          for (auto it = settle->begin(); it != settle->end(); ++it)
            app.settle_ms[it.key()] = it.value().get<std::int64_t>();
        } else {
          app.settle_ms[""] = settle->get<std::int64_t>();
        }
      }
      for (auto [field, window] : {std::pair{"focused_window", &app.focused_window},
                                   std::pair{"main_window", &app.main_window}}) {
        const auto f = a.find(field);
        if (f == a.end()) continue;
        const Element* named = f->is_null() ? nullptr : d->find_key(f->get<std::string>());
        if (!f->is_null() && !named)
          return std::unexpected(std::string(field) + " names an unknown element");
        *window = named ? named->id : 0;
      }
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
        Element::Behaviour behaviour{
            b.at("action").get<std::string>(),
            set.at("element").get<std::string>(),
            set.at("attribute").get<std::string>(),
            set.contains("value") ? value_from_json(set.at("value")) : AxValue{},
            std::nullopt,
            std::nullopt};
        if (set.contains("add")) behaviour.add = set.at("add").get<double>();
        if (set.contains("shift")) {
          const json& by = set.at("shift");
          behaviour.shift = AxPoint{num(by.at(0)), num(by.at(1))};
        }
        behaviour.delay_ms = b.value("delay_ms", std::int64_t{0});
        // A late change is kept as the value to set, which a shift does not have.
        if (behaviour.shift && behaviour.delay_ms > 0)
          return std::unexpected("a behaviour cannot shift a point late");
        source->behaviours.push_back(std::move(behaviour));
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
    if (auto error = d->read_workspace_scene(doc, folder); !error.empty())
      return std::unexpected(error);
    if (auto error = d->add_window_server_script(doc.value("window_server", json::object()));
        !error.empty())
      return std::unexpected(error);
    if (auto error = d->add_scripts(doc.value("scripts", json::array())); !error.empty())
      return std::unexpected(error);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("bad scene: ") + e.what());
  }
  return d;
}

std::string SimulatedDesktop::add_scripts(const json& scripts) {
  for (const auto& s : scripts) {
    Script script;
    const std::string key = s.value("element", "*");
    if (key != "*") {
      const Element* e = find_key(key);
      if (!e) return "script names an unknown element " + key;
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
      step.applied = st.value("applied", false);
      step.twin = st.value("twin", false);
      if (st.contains("entry")) step.entry = value_from_json(st.at("entry"));
      if (st.contains("skip")) {
        // Calls that pass through unchanged before the next step applies.
        for (int i = 0, n = st.value("skip", 1); i < n; ++i) script.steps.push_back(Step{});
        continue;
      }
      for (int i = 0, n = st.value("times", 1); i < n; ++i) script.steps.push_back(step);
    }
    scripts_.push_back(std::move(script));
  }
  return {};
}

void SimulatedDesktop::script_calls(const json& scripts) {
  std::lock_guard lock(mu_);
  if (auto error = add_scripts(scripts); !error.empty()) throw std::runtime_error(error);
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

pid_t SimulatedDesktop::pid_of(std::string_view application) {
  take_in_tool_changes();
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

std::vector<std::string> SimulatedDesktop::performed_actions() const {
  std::lock_guard lock(mu_);
  return performed_;
}

void SimulatedDesktop::use_pasteboard(std::shared_ptr<Pasteboard> pasteboard) {
  std::lock_guard lock(mu_);
  pasteboard_ = std::move(pasteboard);
}

std::vector<WindowInfo> SimulatedDesktop::window_list() {
  take_in_tool_changes();
  std::lock_guard lock(mu_);
  apply_due_locked(clock::now().count());
  std::vector<WindowInfo> front, rest;
  for (const auto& a : applications_) {
    if (!a.panel_open) continue;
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
      info.on_screen = !flag_of(w->attributes, "AXMinimized");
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
  // Writing true brings the application to the front.
  root->settable.insert("AXFrontmost");
  root->token = default_token(pid, root->id);
  const std::uint64_t id = root->id;
  elements_[id] = std::move(root);
  return id;
}

}  // namespace pelto::desktop
