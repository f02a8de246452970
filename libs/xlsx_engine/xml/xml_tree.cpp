#include "xlsx_engine/xml/xml_tree.hpp"

#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

bool has_local_name(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && xml_local_name(node.name()) == name;
}

std::optional<std::string_view> attribute_by_local_name(const pugi::xml_node& element,
                                                        std::string_view name) {
  for (const pugi::xml_attribute& attr : element.attributes()) {
    if (xml_local_name(attr.name()) == name) return std::string_view(attr.value());
  }
  return std::nullopt;
}

namespace {

// Iterative pre-order walk (deep trees must not exhaust the stack); the visit
// returns false to stop.
template <class Visit>
void walk_descendants(const pugi::xml_node& node, Visit&& visit) {
  pugi::xml_node current = node.first_child();
  while (current) {
    if (!visit(current)) return;
    if (current.first_child()) {
      current = current.first_child();
      continue;
    }
    while (current && current != node && !current.next_sibling()) current = current.parent();
    if (!current || current == node) return;
    current = current.next_sibling();
  }
}

template <class Visit>
void for_each_descendant(const pugi::xml_node& node, Visit&& visit) {
  walk_descendants(node, [&](const pugi::xml_node& n) {
    visit(n);
    return true;
  });
}

}  // namespace

pugi::xml_node first_descendant_named(const pugi::xml_node& node, std::string_view name) {
  pugi::xml_node found;
  walk_descendants(node, [&](const pugi::xml_node& n) {
    if (!has_local_name(n, name)) return true;
    found = n;
    return false;
  });
  return found;
}

bool is_drawing_anchor(const pugi::xml_node& node) {
  return has_local_name(node, "twoCellAnchor") || has_local_name(node, "oneCellAnchor") ||
         has_local_name(node, "absoluteAnchor");
}

std::vector<pugi::xml_node> descendants_named(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for_each_descendant(node, [&](const pugi::xml_node& n) {
    if (has_local_name(n, name)) found.push_back(n);
  });
  return found;
}

std::vector<pugi::xml_node> collect_pivot_fields(const pugi::xml_node& node) {
  return descendants_named(node, "pivotField");
}

std::vector<std::optional<std::uint64_t>> rich_value_index_of_bk(
    pugi::xml_object_range<pugi::xml_node_iterator> nodes) {
  std::vector<std::optional<std::uint64_t>> out;
  for (const pugi::xml_node& node : nodes) {
    if (!has_local_name(node, "bk")) continue;
    const pugi::xml_node rvb = first_descendant_named(node, "rvb");
    out.push_back(rvb ? parse_unsigned_text(attribute_by_local_name(rvb, "i")) : std::nullopt);
  }
  return out;
}

std::vector<std::pair<double, double>> scaled_path_points(const pugi::xml_node& path,
                                                          double scale_x, double scale_y) {
  std::vector<std::pair<double, double>> points;
  for_each_descendant(path, [&](const pugi::xml_node& n) {
    if (!has_local_name(n, "pt")) return;
    const auto x_text = attribute_by_local_name(n, "x");
    const auto y_text = attribute_by_local_name(n, "y");
    if (!x_text || !y_text) return;
    const auto x = parse_decimal_double(*x_text);
    const auto y = parse_decimal_double(*y_text);
    if (!x || !y) return;
    points.emplace_back(*x * scale_x, *y * scale_y);
  });
  return points;
}

}  // namespace xlsx_engine
