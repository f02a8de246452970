#pragma once
// Scenes written in a test: one application with one window holding the given elements, and
// the scripts that make one element's reads fail or its child list grow.

#include <nlohmann/json.hpp>
#include <utility>

namespace tendril::macos {

// An element keyed and titled `title`, with a frame, the children and any further fields.
inline nlohmann::json scene_node(const char* role, const char* title,
                                 nlohmann::json children = nlohmann::json::array(),
                                 const nlohmann::json& extra = {}) {
  nlohmann::json n{{"key", title}, {"role", role}, {"title", title}, {"frame", {10, 10, 40, 20}}};
  if (!children.empty()) n["children"] = std::move(children);
  if (!extra.is_null()) n.merge_patch(extra);
  return n;
}

// "Notes" with window 7 "Untitled" holding `children`, the patch merged in.
inline nlohmann::json window_scene(nlohmann::json children, const nlohmann::json& patch = {}) {
  nlohmann::json doc{{"applications",
                      {{{"name", "Notes"},
                        {"frontmost", true},
                        {"windows",
                         {{{"number", 7},
                           {"title", "Untitled"},
                           {"bounds", {0, 0, 600, 400}},
                           {"tree", {{"children", std::move(children)}}}}}}}}}};
  if (!patch.is_null()) doc.merge_patch(patch);
  return doc;
}

inline nlohmann::json scene_script(const char* key, const char* call, const char* name,
                                   nlohmann::json steps) {
  return nlohmann::json{
      {"scripts",
       {{{"element", key}, {"call", call}, {"name", name}, {"steps", std::move(steps)}}}}};
}

// The element's child list holds `extra` elements more than it lists, for `times` reads.
inline nlohmann::json growing_children(const char* key, int times, int extra = 1) {
  return scene_script(key, "count", "AXChildren", {{{"extra_count", extra}, {"times", times}}});
}

}  // namespace tendril::macos
