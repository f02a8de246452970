#include "xlsx_engine/visuals/element_index.hpp"

#include <algorithm>

#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {

namespace {

bool is_point_element(std::string_view local) { return local == "pt" || local == "v"; }

}  // namespace

ElementIndex::ElementIndex(const pugi::xml_node& root) {
  std::uint32_t counter = 0;
  std::vector<pugi::xml_node> open;
  spans_[root.internal_object()] = {counter++, 0};
  open.push_back(root);
  pugi::xml_node current = root.first_child();
  while (!open.empty()) {
    if (current) {
      if (current.type() == pugi::node_element) {
        const std::string_view local = xml_local_name(current.name());
        const std::uint32_t at = counter++;
        if (!is_point_element(local)) {
          by_name_[local].push_back(Entry{at, current});
          spans_[current.internal_object()] = {at, 0};
          open.push_back(current);
          current = current.first_child();
          continue;
        }
        // Points are not indexed, but they keep their place in the order of the rest.
        for (pugi::xml_node inner = current.first_child(); inner; inner = inner.next_sibling()) {
          if (inner.type() == pugi::node_element) ++counter;
        }
      }
      current = current.next_sibling();
      continue;
    }
    const pugi::xml_node done = open.back();
    open.pop_back();
    spans_[done.internal_object()].second = counter;
    current = open.empty() ? pugi::xml_node{} : done.next_sibling();
  }
}

bool ElementIndex::indexed(const pugi::xml_node& node) const {
  return spans_.contains(node.internal_object());
}

std::uint32_t ElementIndex::position(const pugi::xml_node& node) const {
  const auto span = spans_.find(node.internal_object());
  return span == spans_.end() ? UINT32_MAX : span->second.first;
}

pugi::xml_node ElementIndex::first_below(const pugi::xml_node& node, std::string_view name) const {
  if (!node) return {};
  const auto span = spans_.find(node.internal_object());
  if (span == spans_.end()) return first_descendant_named(node, name);
  const auto list = by_name_.find(name);
  if (list == by_name_.end()) return {};
  const auto& entries = list->second;
  const auto it = std::upper_bound(entries.begin(), entries.end(), span->second.first,
                                   [](std::uint32_t p, const Entry& e) { return p < e.position; });
  if (it == entries.end() || it->position >= span->second.second) return {};
  return it->node;
}

std::vector<pugi::xml_node> ElementIndex::all_below(const pugi::xml_node& node,
                                                    std::string_view name) const {
  if (!node) return {};
  const auto span = spans_.find(node.internal_object());
  if (span == spans_.end()) return descendants_named(node, name);
  std::vector<pugi::xml_node> out;
  const auto list = by_name_.find(name);
  if (list == by_name_.end()) return out;
  const auto& entries = list->second;
  auto it = std::upper_bound(entries.begin(), entries.end(), span->second.first,
                             [](std::uint32_t p, const Entry& e) { return p < e.position; });
  for (; it != entries.end() && it->position < span->second.second; ++it) out.push_back(it->node);
  return out;
}

}  // namespace xlsx_engine
