#include "node_runtime/domains/computer_use/observe/grounding/ax_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/encoding/ascii.hpp"

namespace pelto::node_runtime::computer_use {

namespace {

using nlohmann::json;

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Pixels when the read scaled the node, else its points.
const AxBounds& rect_of(const AxElement& node) {
  return node.scaled_bounds ? *node.scaled_bounds : node.bounds;
}

const std::optional<std::string>& shown_value(const AxElement& node) {
  static const std::optional<std::string> kNone;
  return node.is_secure ? kNone : node.value;
}

std::optional<std::string> label_of(const AxElement& node) {
  if (node.title) return node.title;
  if (node.description) return node.description;
  return shown_value(node);
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The members an observation element and a find element share.
json element_core(const AxElement& node) {
  const auto label = label_of(node);
  json actions = json::array();
  if (node.is_clickable) {
    actions.push_back("press");
    actions.push_back("click");
  }
  if (node.is_editable) {
    actions.push_back("setValue");
    actions.push_back("type");
    actions.push_back("focus");
  }
  return {{"id", fmt::format("accessibility:{}:{}", node.role, node.path)},
          {"stableId", base36_element_id(node.role, label, rect_of(node))},
          {"path", node.path},
          {"source", "accessibility"},
          {"role", node.role},
          {"label", text_or_null(label)},
          {"value", text_or_null(shown_value(node))},
          {"enabled", node.is_enabled},
          {"actions", std::move(actions)},
          {"confidence", node.is_enabled ? 0.96 : 0.35}};
}

json extent_bounds(const AxBounds& r) {
  return {{"x", number_or_null(r.left)},
          {"y", number_or_null(r.top)},
          {"width", number_or_null(std::max(r.right - r.left, 0.0))},
          {"height", number_or_null(std::max(r.bottom - r.top, 0.0))}};
}

bool is_window(std::string_view role) { return role == "AXWindow" || role == "window"; }
bool is_toolbar(std::string_view role) { return role == "AXToolbar" || role == "toolbar"; }

// 10 x round(v / 10), halves away from zero; a value past any screen saturates, and one that
// is not a number counts as 0.
std::int64_t quantised(double v) {
  const double steps = std::round(v / 10);
  if (std::isnan(steps)) return 0;
  constexpr double kLimit = 9e17;
  return static_cast<std::int64_t>(std::clamp(steps, -kLimit, kLimit)) * 10;
}

}  // namespace

std::optional<std::string_view> surface_name(std::optional<tendril::SurfaceKind> surface) {
  if (!surface) return std::nullopt;
  const auto code = static_cast<std::size_t>(*surface);
  return code < tendril::kSurfaceKindCount ? tendril::surface_kind_stored_name(*surface)
                                           : std::string_view("window");
}

void ax_provider_candidates(const AxElement& node, std::vector<json>& out, std::size_t max,
                            std::optional<tendril::SurfaceKind> inherited) {
  if (out.size() >= max) return;
  const auto surface = node.surface ? node.surface : inherited;
  json element = element_core(node);
  element["bounds"] = extent_bounds(rect_of(node));
  if (const auto name = surface_name(surface)) element["_surface"] = *name;
  out.push_back(std::move(element));
  if (is_window(node.role)) {
    for (const auto& child : node.children) {
      if (out.size() >= max) return;
      if (is_toolbar(child.role)) ax_provider_candidates(child, out, max, surface);
    }
    for (const auto& child : node.children) {
      if (out.size() >= max) return;
      if (!is_toolbar(child.role)) ax_provider_candidates(child, out, max, surface);
    }
    return;
  }
  for (const auto& child : node.children) {
    if (out.size() >= max) return;
    ax_provider_candidates(child, out, max, surface);
  }
}

void ax_node_candidates(const AxElement& node, std::vector<json>& out, std::size_t max) {
  if (out.size() >= max) return;
  json element = element_core(node);
  const AxBounds& r = rect_of(node);
  json bounds = extent_bounds(r);
  bounds["left"] = number_or_null(r.left);
  bounds["top"] = number_or_null(r.top);
  bounds["right"] = number_or_null(r.right);
  bounds["bottom"] = number_or_null(r.bottom);
  element["bounds"] = std::move(bounds);
  element["title"] = text_or_null(node.title);
  element["description"] = text_or_null(node.description);
  out.push_back(std::move(element));
  for (const auto& child : node.children) {
    if (out.size() >= max) return;
    ax_node_candidates(child, out, max);
  }
}

std::string base36_element_id(std::string_view role, const std::optional<std::string>& label,
                              const AxBounds& rect) {
  const std::string text = fmt::format("{}|{}|{}x{}@{}x{}", role, label.value_or(""),
                                       quantised(std::max(rect.right - rect.left, 0.0)),
                                       quantised(std::max(rect.bottom - rect.top, 0.0)),
                                       quantised(rect.left), quantised(rect.top));
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  char digits[16];
  std::size_t n = 0;
  do {
    digits[n++] = kDigits[hash % 36];
    hash /= 36;
  } while (hash != 0);
  std::string id = "sid_";
  while (n > 0) id += digits[--n];
  return id;
}

std::vector<json> ocr_text_candidates(const json& elements, std::string_view lower_query,
                                      std::size_t max) {
  std::vector<json> out;
  if (!elements.is_array()) return out;
  for (const auto& element : elements) {
    if (out.size() >= max) break;
    if (!element.is_object()) continue;
    const auto label = element.find("label");
    if (label == element.end() || !label->is_string()) continue;
    if (encoding::ascii_lower(label->get_ref<const std::string&>()).find(lower_query) ==
        std::string::npos)
      continue;
    out.push_back(match_candidate_json(element, 0.7, "ocr-text"));
  }
  return out;
}

}  // namespace pelto::node_runtime::computer_use
