#pragma once
// Searches of drawing trees: "the first X in an element" takes the element
// itself or its first descendant in document order whose local name is X.

#include <pugixml.hpp>
#include <string_view>

#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {

template <class Match>
pugi::xml_node find_in_subtree_if(const pugi::xml_node& root, Match&& match) {
  if (!root) return {};
  pugi::xml_node node = root;
  while (true) {
    if (node.type() == pugi::node_element && match(node)) return node;
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      continue;
    }
    while (node != root && !node.next_sibling()) node = node.parent();
    if (node == root) return {};
    node = node.next_sibling();
  }
}

inline pugi::xml_node find_in_subtree(const pugi::xml_node& root, std::string_view name) {
  return find_in_subtree_if(
      root, [name](const pugi::xml_node& node) { return has_local_name(node, name); });
}

}  // namespace xlsx_engine
