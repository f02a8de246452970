#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/encoding/ascii.hpp"
#include "common/json/json.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;

bool has_state(const tendril::SnapshotNode& node, std::string_view state) {
  return std::find(node.states.begin(), node.states.end(), state) != node.states.end();
}

double extent(double v) { return std::isnan(v) ? 0.0 : std::max(v, 0.0); }

AxBounds node_bounds(const tendril::SnapshotNode& node) {
  if (!node.bounds) return {};
  const auto& r = *node.bounds;
  return {r.x, r.y, r.x + extent(r.width), r.y + extent(r.height)};
}

std::optional<AxBounds> scaled(const AxBounds& b, double scale) {
  if (bounds_scale(scale) == 1.0) return std::nullopt;
  // std::round takes halves away from zero.
  return AxBounds{std::round(b.left * scale), std::round(b.top * scale),
                  std::round(b.right * scale), std::round(b.bottom * scale)};
}

AxElement element_of(const tendril::SnapshotNode& node, const std::string& path, double scale) {
  AxElement e;
  e.role = node.role;
  e.title = node.name;
  e.description = node.description;
  e.is_secure = has_state(node, "secure");
  if (!e.is_secure) e.value = node.value;
  e.bounds = node_bounds(node);
  e.scaled_bounds = scaled(e.bounds, scale);
  const bool has_ref = node.ref_id.has_value();
  e.is_editable = has_ref && (node.role == "combobox" || node.role == "textfield") &&
                  !has_state(node, "readonly");
  e.is_clickable = has_ref && !e.is_editable;
  e.is_enabled = !has_state(node, "disabled");
  e.path = has_ref ? *node.ref_id : "n:" + path;
  return e;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string lower_or_empty(const std::optional<std::string>& text) {
  return text ? encoding::ascii_lower(*text) : std::string();
}

void search(const tendril::SnapshotNode& node, const std::string& path, const ElementFilter& filter,
            std::vector<AxElement>& out, double scale) {
  if (out.size() >= kElementSearchLimit) return;
  // A secure field's text is never a search key, so it cannot be probed a guess at a time.
  const bool secure = has_state(node, "secure");
  const std::string value = secure ? std::string() : lower_or_empty(node.value);
  bool pass = true;
  if (filter.role)
    pass = contains(normalize_role_name(node.role), normalize_role_name(*filter.role));
  if (pass && filter.label) {
    const std::string label = encoding::ascii_lower(*filter.label);
    pass = contains(lower_or_empty(node.name), label) ||
           contains(lower_or_empty(node.description), label) || (!secure && contains(value, label));
  }
  if (pass && filter.value) pass = !secure && contains(value, encoding::ascii_lower(*filter.value));
  if (pass) out.push_back(element_of(node, path, scale));
  for (std::size_t i = 0; i < node.children.size() && out.size() < kElementSearchLimit; ++i)
    search(node.children[i], path + "." + std::to_string(i), filter, out, scale);
}

json bounds_json(const AxBounds& b) {
  return {{"left", b.left}, {"top", b.top}, {"right", b.right}, {"bottom", b.bottom}};
}

void append_bounds(std::string& out, const AxBounds& b) {
  out += "{\"bottom\":";
  pelto::json::append_number(out, b.bottom);
  out += ",\"left\":";
  pelto::json::append_number(out, b.left);
  out += ",\"right\":";
  pelto::json::append_number(out, b.right);
  out += ",\"top\":";
  pelto::json::append_number(out, b.top);
  out.push_back('}');
}

void append_text_member(std::string& out, std::string_view key, const std::string& text) {
  out += key;
  pelto::json::append_string(out, text);
}

void append_flag_member(std::string& out, std::string_view key, bool flag) {
  out += key;
  out += flag ? "true" : "false";
}

// A member that is a text, else none.
std::optional<std::string> text_member(const json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string normalize_role_name(std::string_view text) {
  std::string role = encoding::ascii_lower(encoding::trim_ascii_space(text));
  if (role.size() >= 2 && role.starts_with("ax")) role.erase(0, 2);
  static constexpr std::pair<std::string_view, std::string_view> kSynonyms[] = {
      {"edit", "textfield"},
      {"entry", "textfield"},
      {"textbox", "textfield"},
      {"textarea", "textfield"},
      {"searchbox", "textfield"},
      {"searchfield", "textfield"},
      {"passwordtext", "textfield"},
      {"securetextfield", "textfield"},
      {"radio", "radiobutton"},
      {"radiobutton", "radiobutton"},
      {"radio button", "radiobutton"},
      {"tabitem", "tab"},
      {"page tab", "tab"},
      {"radiotab", "tab"},
      {"checkbox", "checkbox"},
      {"check box", "checkbox"},
      {"gridcell", "cell"},
      {"dataitem", "cell"},
      {"table cell", "cell"},
      {"listitem", "listitem"},
      {"list item", "listitem"},
      {"hyperlink", "link"},
      {"menu item", "menuitem"},
      {"menubaritem", "menuitem"},
      {"pushbutton", "button"},
      {"push button", "button"},
      {"togglebutton", "button"},
      {"popupbutton", "menubutton"},
      {"menubarbutton", "menubutton"},
  };
  for (const auto& [from, to] : kSynonyms) {
    if (role == from) return std::string(to);
  }
  return role;
}

double bounds_scale(double scale) { return std::abs(scale - 1.0) > 0.001 ? scale : 1.0; }

AxElement build_ax_element_tree(const tendril::SnapshotNode& node, const std::string& path,
                                double scale) {
  AxElement e = element_of(node, path, scale);
  e.children.reserve(node.children.size());
  for (std::size_t i = 0; i < node.children.size(); ++i)
    e.children.push_back(
        build_ax_element_tree(node.children[i], path + "." + std::to_string(i), scale));
  return e;
}

void search_ax_elements(const tendril::SnapshotNode& node, const std::string& path,
                        const ElementFilter& filter, std::vector<AxElement>& out, double scale) {
  search(node, path, filter, out, scale);
}

json ax_element_json(const AxElement& e) {
  json out = {{"role", e.role},
              {"bounds", bounds_json(e.bounds)},
              {"isClickable", e.is_clickable},
              {"isEditable", e.is_editable},
              {"isEnabled", e.is_enabled},
              {"isSecure", e.is_secure},
              {"path", e.path}};
  if (e.title) out["title"] = *e.title;
  if (e.value && !e.is_secure) out["value"] = *e.value;
  if (e.description) out["description"] = *e.description;
  if (e.scaled_bounds) out["scaledBounds"] = bounds_json(*e.scaled_bounds);
  if (!e.children.empty()) {
    json children = json::array();
    for (const AxElement& child : e.children) children.push_back(ax_element_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

void append_ax_element_json(std::string& out, const AxElement& e) {
  // The members of ax_element_json in the byte order of their keys.
  out += "{\"bounds\":";
  append_bounds(out, e.bounds);
  if (!e.children.empty()) {
    out += ",\"children\":[";
    for (std::size_t i = 0; i < e.children.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_ax_element_json(out, e.children[i]);
    }
    out.push_back(']');
  }
  if (e.description) append_text_member(out, ",\"description\":", *e.description);
  append_flag_member(out, ",\"isClickable\":", e.is_clickable);
  append_flag_member(out, ",\"isEditable\":", e.is_editable);
  append_flag_member(out, ",\"isEnabled\":", e.is_enabled);
  append_flag_member(out, ",\"isSecure\":", e.is_secure);
  append_text_member(out, ",\"path\":", e.path);
  append_text_member(out, ",\"role\":", e.role);
  if (e.scaled_bounds) {
    out += ",\"scaledBounds\":";
    append_bounds(out, *e.scaled_bounds);
  }
  if (e.title) append_text_member(out, ",\"title\":", *e.title);
  if (e.value && !e.is_secure) append_text_member(out, ",\"value\":", *e.value);
  out.push_back('}');
}

std::optional<AxBounds> candidate_bounds(const json& element) {
  auto it = element.find("bounds");
  if (it == element.end() || !it->is_object()) return std::nullopt;
  double v[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto m = it->find(keys[i]);
    if (m == it->end() || !m->is_number()) return std::nullopt;
    v[i] = m->get<double>();
  }
  return AxBounds{v[0], v[1], v[0] + v[2], v[1] + v[3]};
}

std::optional<LocatorMatch> match_element_locator(const ElementLocator& locator,
                                                  const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto found = [&](std::string mode, double confidence) {
    return std::optional<LocatorMatch>(
        LocatorMatch{element, candidate_bounds(element), std::move(mode), confidence});
  };
  if (locator.id) {
    const auto stable = text_member(element, "stableId").value_or("");
    if (stable == *locator.id) return found("stable-id", 1.0);
    if (text_member(element, "id").value_or("") == *locator.id ||
        text_member(element, "path").value_or("") == *locator.id)
      return found("id", 1.0);
    return std::nullopt;
  }
  const std::string label = lower_or_empty(text_member(element, "label"));
  const std::string role = normalize_role_name(text_member(element, "role").value_or(""));
  const std::string value = lower_or_empty(text_member(element, "value"));
  if (locator.role && !contains(role, *locator.role)) return std::nullopt;
  if (locator.value && !contains(value, *locator.value)) return std::nullopt;
  if (!locator.label) return found("filter-only", 0.55);
  const std::string& want = *locator.label;
  if (locator.exact) return label == want ? found("exact-label", 0.98) : std::nullopt;
  if (label == want) return found("exact-label", 0.95);
  if (contains(label, want)) return found("contains-label", 0.78);
  if (!value.empty() && contains(value, want)) return found("contains-value", 0.62);
  return std::nullopt;
}

json match_candidate_json(const json& element, double fallback, std::string_view match) {
  auto it = element.find("confidence");
  return {{"element", element},
          {"confidence", it != element.end() ? *it : json(fallback)},
          {"match", match}};
}

json grounding_candidates_json(const std::vector<json>& elements) {
  json out = json::array();
  for (const json& e : elements) out.push_back(match_candidate_json(e, 0.8, "accessibility-text"));
  return out;
}

std::optional<json> CandidateById::next() {
  while (found_ < limit_ && cursor_ < elements_.size()) {
    const json& e = elements_[cursor_++];
    if (!e.is_object()) continue;
    const auto id = text_member(e, "id");
    const bool hit = text_member(e, "path") == target_ || id == target_ ||
                     (id && parse_accessibility_element_id(*id) == target_);
    if (!hit) continue;
    ++found_;
    return match_candidate_json(e, 0.9, "id-suffix");
  }
  return std::nullopt;
}

std::vector<json> find_candidates_by_id(const std::vector<json>& elements,
                                        const std::string& target_id, std::size_t limit) {
  std::vector<json> out;
  CandidateById walk(elements, target_id, limit);
  while (auto hit = walk.next()) out.push_back(std::move(*hit));
  return out;
}

std::optional<std::string> parse_accessibility_element_id(std::string_view text) {
  constexpr std::string_view kPrefix = "accessibility:";
  if (text.size() <= 13 || !text.starts_with(kPrefix)) return std::nullopt;
  const auto rest = text.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(colon + 1));
}

}  // namespace pelto::node_runtime::computer_use
