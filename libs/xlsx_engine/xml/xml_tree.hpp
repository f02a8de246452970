#pragma once
// Small walks over whole-part XML trees. Element and attribute names are
// matched by their local name (the part after the first ":"), never by
// namespace, so a:clrScheme and clrScheme are the same element.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace xlsx_engine {

bool has_local_name(const pugi::xml_node& node, std::string_view name);

// The first attribute in document order whose local name equals `name`
// exactly; none when the element has no such attribute.
std::optional<std::string_view> attribute_by_local_name(const pugi::xml_node& element,
                                                        std::string_view name);

// The first element with this local name among the node's descendants in
// document order (the node itself excluded), or an empty node.
pugi::xml_node first_descendant_named(const pugi::xml_node& node, std::string_view name);

// Every descendant element with this local name, in document order.
std::vector<pugi::xml_node> descendants_named(const pugi::xml_node& node, std::string_view name);

// A drawing anchor element: twoCellAnchor, oneCellAnchor or absoluteAnchor.
bool is_drawing_anchor(const pugi::xml_node& node);

// The descendant elements named pivotField, in document order.
std::vector<pugi::xml_node> collect_pivot_fields(const pugi::xml_node& node);

// One entry per element named bk among the nodes: the i attribute of the
// first rvb element inside it as an unsigned number, or none.
std::vector<std::optional<std::uint64_t>> rich_value_index_of_bk(
    pugi::xml_object_range<pugi::xml_node_iterator> nodes);

// The x and y of every pt element among the descendants, scaled; a pt whose
// x or y is missing or unreadable is passed over.
std::vector<std::pair<double, double>> scaled_path_points(const pugi::xml_node& path,
                                                          double scale_x, double scale_y);

}  // namespace xlsx_engine
