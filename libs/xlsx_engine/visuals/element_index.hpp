#pragma once
// An index of a parsed part's elements by local name and document order, so
// that "the first X below this node" costs a lookup instead of a walk. Chart
// parts hold tens of thousands of cached points; the point elements (pt and
// v) are not indexed and are walked by the few readers that want them.

#include <cstdint>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xlsx_engine {

class ElementIndex {
 public:
  explicit ElementIndex(const pugi::xml_node& root);

  // The first element named `name` strictly below `node`, in document order.
  pugi::xml_node first_below(const pugi::xml_node& node, std::string_view name) const;
  std::vector<pugi::xml_node> all_below(const pugi::xml_node& node, std::string_view name) const;
  // The element's place in document order; elements come before their descendants.
  std::uint32_t position(const pugi::xml_node& node) const;
  bool indexed(const pugi::xml_node& node) const;

 private:
  struct Entry {
    std::uint32_t position;
    pugi::xml_node node;
  };
  // [position, end of subtree) of each indexed node.
  std::unordered_map<const void*, std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::unordered_map<std::string_view, std::vector<Entry>> by_name_;
};

}  // namespace xlsx_engine
