#pragma once
// Where a drawing object sits (its anchor as cells and EMU offsets) and the
// facts that belong to the whole anchor: editAs, alternative text, click
// hyperlink, and a picture's flips, rotation and rotated frame.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/package/package.hpp"

namespace xlsx_engine {

// The first attribute whose local name is "embed" or "id".
std::optional<std::string_view> find_rel_id_attr(const pugi::xml_node& element);

// Strict plain decimals: an optional "+" (or "-" for the signed readers),
// digits only, within range; no trimming.
std::optional<std::uint64_t> read_child_index(const pugi::xml_node& node, std::string_view child);
std::optional<std::int64_t> read_child_offset(const pugi::xml_node& node, std::string_view child);
std::optional<std::int64_t> read_attr_i64(const pugi::xml_node& element, std::string_view name);
std::optional<std::int64_t> parse_plain_i64(std::string_view text);

// The attribute of the element's first child with that local name, as a
// decimal floating-point number.
std::optional<double> read_child_attr_f64(const pugi::xml_node& element, std::string_view child,
                                          std::string_view attribute);

// The from/to cell form, the from/ext form (the object stays in its start
// cell) or the absolute pos/ext form pinned to A1; none without a usable start.
std::optional<DrawingAnchor> read_anchor_position(const pugi::xml_node& anchor);

// The second pass over a finished visual: editAs, altText, hyperlink and,
// for pictures, flips, rotation and frame size.
void read_drawing_anchor(Visual& visual, const pugi::xml_node& anchor,
                         const RelationshipMap& relationships);

}  // namespace xlsx_engine
