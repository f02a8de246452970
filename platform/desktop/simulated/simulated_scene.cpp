// The simulated desktop read from its scene, one section at a time: the displays and faults, the
// applications with their element graphs and windows, the windows of a scene in the tools' form,
// the behaviours and links that name elements by key once every element exists, and the front;
// the input, workspace and window-server sections are read by their faces' files, and the scripts
// here, as script_calls adds more of them later.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/desktop/simulated/simulated_desktop.hpp"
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

// Each section answers empty, or why the scene cannot be read; what the document does not hold
// throws, and parse reports it as a bad scene.
struct SimulatedDesktop::SceneReader {
  SimulatedDesktop& d;
  const json& doc;
  const std::filesystem::path& folder;

  // A link names its target by key, which may come later in the document.
  struct PendingLink {
    std::uint64_t element;
    std::string attribute, key;
  };
  std::vector<PendingLink> links;

  // What a root takes when the scene names none: a window's role, title and bounds, a menu's
  // role.
  struct RootDefaults {
    const char* role = nullptr;
    const std::string* title = nullptr;
    const json* frame = nullptr;
  };

  std::string read();

  std::string displays();
  std::string faults();
  std::string input();
  std::string process_group();
  std::string applications();
  std::string tool_windows();
  std::string behaviours();
  std::string resolve_links();
  std::string front();
  std::string workspace();
  std::string window_server();
  std::string scripts();

  std::string application(const json& a);
  std::uint64_t element(const json& top, pid_t pid, std::uint64_t parent,
                        const RootDefaults& defaults);
  void fill(Element& e, const json& j, const json* frame);
  void window(Application& app, const json& w, const json& tree);
  bool start(Application& app, const std::string& key);
};

std::string SimulatedDesktop::SceneReader::read() {
  using Section = std::string (SceneReader::*)();
  // In this order: the applications' processes join the group, behaviours and links name
  // elements every application has made, and the front and the workspace name applications.
  for (const Section section :
       {&SceneReader::displays, &SceneReader::faults, &SceneReader::input,
        &SceneReader::process_group, &SceneReader::applications, &SceneReader::tool_windows,
        &SceneReader::behaviours, &SceneReader::resolve_links, &SceneReader::front,
        &SceneReader::workspace, &SceneReader::window_server, &SceneReader::scripts}) {
    if (auto error = (this->*section)(); !error.empty()) return error;
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::displays() {
  auto displays = parse_scene(json{{"displays", doc.value("displays", json::array())},
                                   {"tool_scripts", doc.value("tool_scripts", json::object())}}
                                  .dump());
  if (!displays) return displays.error();
  d.tool_scripts_ = std::move(displays->tool_scripts);
  d.displays_ = displays->displays.empty() ? default_scene().displays : displays->displays;
  return {};
}

std::string SimulatedDesktop::SceneReader::faults() {
  const json faults = doc.value("faults", json::object());
  if (const auto tokens = faults.find("element_tokens"); tokens != faults.end()) {
    d.token_calls_ = tokens->is_boolean() ? (tokens->get<bool>() ? "loaded" : "none")
                                          : tokens->get<std::string>();
    if (d.token_calls_ != "loaded" && d.token_calls_ != "none" && d.token_calls_ != "framework" &&
        d.token_calls_ != "create_only")
      return "unknown element_tokens fault " + d.token_calls_;
  }
  d.tokens_ = d.token_calls_ != "none";
  d.window_numbers_ = faults.value("window_numbers", true);
  d.call_delay_ns_ = faults.value("call_delay_us", std::int64_t{0}) * 1000;
  d.trusted_ = faults.value("trusted", true);
  if (faults.contains("display_image")) {
    auto fault = display_fault_named(faults.at("display_image").get<std::string>());
    if (!fault) return fault.error();
    d.display_fault_ = *fault;
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::input() {
  d.parse_input(doc);
  return {};
}

std::string SimulatedDesktop::SceneReader::process_group() {
  d.group_ = spawn_child(0, {});
  if (d.group_ <= 0) return "cannot start the scene's process group";
  d.children_.push_back(d.group_);
  return {};
}

std::string SimulatedDesktop::SceneReader::applications() {
  for (const auto& a : list_of(doc, "applications")) {
    if (auto error = application(a); !error.empty()) return error;
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::application(const json& a) {
  auto entries = d.workspace_entries(a);
  if (!entries) return entries.error();
  if (entries->size() != 1) {
    // Repeated entries stand for many applications in the workspace's list and no more.
    for (auto& app : *entries) {
      if (!start(app, app.name)) return "cannot start the process of " + app.name;
      d.applications_.push_back(std::move(app));
    }
    return {};
  }
  Application app = std::move(entries->front());
  if (!start(app, a.value("key", app.name))) return "cannot start the process of " + app.name;
  if (app.element == 0) {
    d.applications_.push_back(std::move(app));
    return {};
  }
  Element* root = d.find(app.element);
  if (a.contains("renderer")) {
    app.renderer_attribute = a.at("renderer").get<std::string>();
    root->attributes[app.renderer_attribute] = {false};
    root->settable.insert(app.renderer_attribute);
  }
  for (const auto& w : list_of(a, "windows")) {
    static const json kNoTree = json::object();
    const auto tree = w.find("tree");
    window(app, w, tree != w.end() ? *tree : kNoTree);
  }
  auto top_level = [&](const char* field, const char* role) -> std::uint64_t {
    if (!a.contains(field)) return 0;
    return element(a.at(field), app.pid, app.element, {role});
  };
  app.menu_bar = top_level("menubar", "AXMenuBar");
  app.extras_menu_bar = top_level("extras", "AXMenuBar");
  for (const auto& m : list_of(a, "menus"))
    app.menus.push_back(element(m, app.pid, app.element, {"AXMenu"}));
  if (a.value("frontmost", false)) d.frontmost_ = app.pid;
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
    const Element* named = f->is_null() ? nullptr : d.find_key(f->get<std::string>());
    if (!f->is_null() && !named) return std::string(field) + " names an unknown element";
    *window = named ? named->id : 0;
  }
  d.applications_.push_back(std::move(app));
  return {};
}

// Reads one element and its subtree, with the defaults for a root that names none; answers its
// id. The subtree is read from the document in place and without recursion, so a deep scene
// needs neither copies nor a deep stack.
std::uint64_t SimulatedDesktop::SceneReader::element(const json& top, pid_t pid,
                                                     std::uint64_t parent,
                                                     const RootDefaults& defaults) {
  std::vector<std::pair<const json*, std::uint64_t>> pending{{&top, parent}};
  std::uint64_t top_id = 0;
  while (!pending.empty()) {
    const auto [node, parent_id] = pending.back();
    pending.pop_back();
    const json& j = *node;
    auto e = std::make_unique<Element>();
    e->id = d.next_id_++;
    e->pid = pid;
    e->parent = parent_id;
    e->key = j.value("key", "");
    const json* frame = j.contains("frame") ? &j.at("frame") : nullptr;
    if (top_id == 0) {
      if (defaults.role && !j.contains("role")) e->attributes["AXRole"] = {to_utf16(defaults.role)};
      if (defaults.title && !j.contains("title"))
        e->attributes["AXTitle"] = {to_utf16(*defaults.title)};
      if (!frame) frame = defaults.frame;
    }
    fill(*e, j, frame);
    const std::uint64_t id = e->id;
    d.elements_[id] = std::move(e);
    if (top_id == 0)
      top_id = id;
    else
      d.elements_[parent_id]->children.push_back(id);
    // Taken last first, so elements are numbered and listed in document order.
    const json& children = list_of(j, "children");
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(&*it, id);
  }
  return top_id;
}

// The element's own fields: its texts and value, its flags, its frame, the attributes named
// outright, its text layout, what it shows and hides, its links, what may be set and performed
// on it, and its token.
void SimulatedDesktop::SceneReader::fill(Element& e, const json& j, const json* frame) {
  const std::pair<const char*, const char*> texts[] = {{"role", "AXRole"},
                                                       {"subrole", "AXSubrole"},
                                                       {"title", "AXTitle"},
                                                       {"description", "AXDescription"},
                                                       {"identifier", "AXIdentifier"},
                                                       {"dom_identifier", "AXDOMIdentifier"},
                                                       {"placeholder", "AXPlaceholderValue"},
                                                       {"role_description", "AXRoleDescription"}};
  for (const auto& [field, attribute] : texts) {
    if (j.contains(field)) e.attributes[attribute] = {to_utf16(j.at(field).get<std::string>())};
  }
  if (j.contains("value")) e.attributes["AXValue"] = value_from_json(j.at("value"));
  const std::pair<const char*, const char*> flags[] = {{"enabled", "AXEnabled"},
                                                       {"focused", "AXFocused"},
                                                       {"selected", "AXSelected"},
                                                       {"expanded", "AXExpanded"},
                                                       {"hidden", "AXHidden"}};
  e.attributes["AXEnabled"] = {true};
  for (const auto& [field, attribute] : flags) {
    if (j.contains(field)) e.attributes[attribute] = {j.at(field).get<bool>()};
  }
  if (frame) {
    const auto& f = *frame;
    e.attributes["AXPosition"] = {AxPoint{num(f.at(0)), num(f.at(1))}};
    e.attributes["AXSize"] = {AxSize{num(f.at(2)), num(f.at(3))}};
  }
  if (auto a = j.find("attributes"); a != j.end()) {
    for (auto it = a->begin(); it != a->end(); ++it)
      e.attributes[it.key()] = value_from_json(it.value());
  }
  if (auto t = j.find("text_layout"); t != j.end()) {
    Element::TextLayout layout;
    layout.origin = AxPoint{num(t->at("origin").at(0)), num(t->at("origin").at(1))};
    layout.advance = t->value("advance", layout.advance);
    layout.line_height = t->value("line_height", layout.line_height);
    layout.empty_ranges = t->value("empty_ranges", true);
    e.text_layout = layout;
  }
  e.opaque_to_system_wide = j.value("opaque_to_system_wide", false);
  e.shown_on_hover = j.value("shown_on_hover", false);
  for (const auto& k : list_of(j, "dismisses")) e.dismisses.push_back(k.get<std::string>());
  e.font_size = j.value("font_size", kDefaultFontPoints);
  e.clear_text = j.value("clear_text", false);
  if (auto l = j.find("links"); l != j.end()) {
    for (auto it = l->begin(); it != l->end(); ++it)
      links.push_back({e.id, it.key(), it.value().get<std::string>()});
  }
  for (const auto& s : list_of(j, "settable")) e.settable.insert(s.get<std::string>());
  for (const auto& a : list_of(j, "actions")) e.actions.push_back(a.get<std::string>());
  e.token = default_token(e.pid, e.id);
  if (j.contains("token")) {
    const auto hex = j.at("token").get<std::string>();
    e.token.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      e.token.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
}

// A window of the scene and the tree under it, with how it is drawn.
void SimulatedDesktop::SceneReader::window(Application& app, const json& w, const json& tree) {
  const std::string title = w.value("title", "");
  const std::uint64_t id =
      element(tree, app.pid, app.element,
              {"AXWindow", &title, w.contains("bounds") ? &w.at("bounds") : nullptr});
  Element& window = *d.elements_[id];
  window.window_number = w.at("number").get<std::uint32_t>();
  if (w.contains("bridge_number"))
    window.bridge_number = w.at("bridge_number").get<std::uint32_t>();
  // Every window can be raised (unless the scene says it cannot), made main, moved,
  // minimized and resized (unless its size is fixed).
  if (w.value("raise", true) && !has_action(window, "AXRaise")) window.actions.push_back("AXRaise");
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
}

bool SimulatedDesktop::SceneReader::start(Application& app, const std::string& key) {
  if (!app.has_process) return true;
  app.pid = spawn_child(d.group_, app.executable);
  if (app.pid <= 0) return false;
  d.children_.push_back(app.pid);
  app.element = d.add_application_element(app.pid, app.name, key);
  if (app.launch_date_from_process) app.launch_date = process_start(app.pid);
  return true;
}

// A scene in the tools' form lists windows with their owners' names: each owner becomes an
// application, each element a child of its window.
std::string SimulatedDesktop::SceneReader::tool_windows() {
  for (const auto& w : list_of(doc, "windows")) {
    const std::string owner = w.value("owner", "");
    auto app = std::find_if(d.applications_.begin(), d.applications_.end(),
                            [&](const Application& a) { return a.name == owner; });
    if (app == d.applications_.end()) {
      Application added;
      added.name = owner;
      d.read_workspace_fields(added, json::object());
      if (!start(added, owner)) return "cannot start the process of " + owner;
      d.applications_.push_back(std::move(added));
      app = std::prev(d.applications_.end());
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
    window(*app, w, tree);
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::behaviours() {
  for (const auto& a : list_of(doc, "applications")) {
    for (const auto& b : list_of(a, "behaviours")) {
      Element* source = d.find_key(b.at("element").get<std::string>());
      if (!source) return "behaviour names an unknown element";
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
      if (behaviour.shift && behaviour.delay_ms > 0) return "a behaviour cannot shift a point late";
      source->behaviours.push_back(std::move(behaviour));
    }
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::resolve_links() {
  for (const auto& link : links) {
    const Element* target = d.find_key(link.key);
    if (!target) return "link names an unknown element " + link.key;
    d.elements_[link.element]->links[link.attribute] = target->id;
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::front() {
  if (doc.contains("frontmost")) {
    const pid_t pid = d.pid_of(doc.at("frontmost").get<std::string>());
    if (pid > 0) d.frontmost_ = pid;
  }
  return {};
}

std::string SimulatedDesktop::SceneReader::workspace() {
  return d.read_workspace_scene(doc, folder);
}

std::string SimulatedDesktop::SceneReader::window_server() {
  return d.add_window_server_script(doc.value("window_server", json::object()));
}

std::string SimulatedDesktop::SceneReader::scripts() {
  return d.add_scripts(doc.value("scripts", json::array()));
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
    SceneReader reader{*d, doc, folder, {}};
    if (auto error = reader.read(); !error.empty()) return std::unexpected(error);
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

}  // namespace pelto::desktop
