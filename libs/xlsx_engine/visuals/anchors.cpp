#include "xlsx_engine/visuals/anchors.hpp"

#include <limits>

#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::optional<std::string_view> child_text(const pugi::xml_node& node, std::string_view child) {
  if (!node) return std::nullopt;
  const pugi::xml_node found = find_child_element(node, child);
  if (!found) return std::nullopt;
  return std::string_view(found.text().get());
}

bool is_true_flag(std::optional<std::string_view> value) {
  return value == std::optional<std::string_view>("true") ||
         value == std::optional<std::string_view>("1");
}

}  // namespace

std::optional<std::string_view> find_rel_id_attr(const pugi::xml_node& element) {
  for (const pugi::xml_attribute& attr : element.attributes()) {
    const std::string_view local = xml_local_name(attr.name());
    if (local == "embed" || local == "id") return std::string_view(attr.value());
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_plain_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMax + 1 - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> read_child_index(const pugi::xml_node& node, std::string_view child) {
  return parse_unsigned_text(child_text(node, child));
}

std::optional<std::int64_t> read_child_offset(const pugi::xml_node& node, std::string_view child) {
  const auto text = child_text(node, child);
  return text ? parse_plain_i64(*text) : std::nullopt;
}

std::optional<std::int64_t> read_attr_i64(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  const auto text = attribute_by_local_name(element, name);
  return text ? parse_plain_i64(*text) : std::nullopt;
}

std::optional<double> read_child_attr_f64(const pugi::xml_node& element, std::string_view child,
                                          std::string_view attribute) {
  if (!element) return std::nullopt;
  const pugi::xml_node found = find_child_element(element, child);
  if (!found) return std::nullopt;
  const auto text = attribute_by_local_name(found, attribute);
  return text ? parse_decimal_double(*text) : std::nullopt;
}

std::optional<DrawingAnchor> read_anchor_position(const pugi::xml_node& anchor) {
  DrawingAnchor out;
  const pugi::xml_node from = find_child_element(anchor, "from");
  if (!from) {
    const pugi::xml_node pos = find_child_element(anchor, "pos");
    const pugi::xml_node ext = find_child_element(anchor, "ext");
    const auto x = read_attr_i64(pos, "x");
    const auto y = read_attr_i64(pos, "y");
    const auto cx = read_attr_i64(ext, "cx");
    const auto cy = read_attr_i64(ext, "cy");
    if (!x || !y || !cx || !cy) return std::nullopt;
    out.from_row_offset = *y;
    out.from_column_offset = *x;
    out.to_row_offset = wrapping_add(*y, *cy);
    out.to_column_offset = wrapping_add(*x, *cx);
    return out;
  }
  const auto row = read_child_index(from, "row");
  const auto column = read_child_index(from, "col");
  if (!row || !column) return std::nullopt;
  out.from_row = *row;
  out.from_column = *column;
  out.from_row_offset = read_child_offset(from, "rowOff").value_or(0);
  out.from_column_offset = read_child_offset(from, "colOff").value_or(0);
  if (const pugi::xml_node to = find_child_element(anchor, "to")) {
    out.to_row = read_child_index(to, "row").value_or(out.from_row + 20);
    out.to_column = read_child_index(to, "col").value_or(out.from_column + 8);
    out.to_row_offset = read_child_offset(to, "rowOff").value_or(0);
    out.to_column_offset = read_child_offset(to, "colOff").value_or(0);
    out.explicit_to = true;
    return out;
  }
  const pugi::xml_node ext = find_child_element(anchor, "ext");
  const auto cx = read_attr_i64(ext, "cx");
  const auto cy = read_attr_i64(ext, "cy");
  if (cx && cy) {
    out.to_row = out.from_row;
    out.to_column = out.from_column;
    out.to_row_offset = wrapping_add(out.from_row_offset, *cy);
    out.to_column_offset = wrapping_add(out.from_column_offset, *cx);
  } else {
    out.to_row = out.from_row + 20;
    out.to_column = out.from_column + 8;
  }
  return out;
}

void read_drawing_anchor(Visual& visual, const pugi::xml_node& anchor,
                         const RelationshipMap& relationships) {
  if (has_local_name(anchor, "twoCellAnchor")) {
    visual.edit_as = std::string(attribute_by_local_name(anchor, "editAs").value_or("twoCell"));
  }
  visual.alt_text.reset();
  visual.hyperlink.reset();
  if (const pugi::xml_node properties = find_in_subtree(anchor, "cNvPr")) {
    if (const auto descr = attribute_by_local_name(properties, "descr"); descr && !descr->empty()) {
      visual.alt_text = std::string(*descr);
    }
    if (const pugi::xml_node click = find_child_element(properties, "hlinkClick")) {
      if (const auto id = find_rel_id_attr(click)) {
        if (auto rel = relationships.find(std::string(*id)); rel != relationships.end()) {
          visual.hyperlink = rel->second.target;
        }
      }
    }
  }
  if (visual.kind != "image") return;
  visual.flip_h = visual.flip_v = false;
  visual.rotation.reset();
  const pugi::xml_node xfrm = find_in_subtree(anchor, "xfrm");
  if (!xfrm) return;
  visual.flip_h = is_true_flag(attribute_by_local_name(xfrm, "flipH"));
  visual.flip_v = is_true_flag(attribute_by_local_name(xfrm, "flipV"));
  const auto rot = attribute_by_local_name(xfrm, "rot");
  const auto degrees = rot ? parse_decimal_double(*rot) : std::nullopt;
  if (!degrees || *degrees / 60000.0 == 0.0) return;
  visual.rotation = *degrees / 60000.0;
  if (const auto cx = read_child_attr_f64(xfrm, "ext", "cx"); cx && *cx > 0)
    visual.frame_width = cx;
  if (const auto cy = read_child_attr_f64(xfrm, "ext", "cy"); cy && *cy > 0)
    visual.frame_height = cy;
}

}  // namespace xlsx_engine
