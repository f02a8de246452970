#pragma once
// The flat element lists the rest of the domain works with, made from the accessibility trees
// the bridge reads: the elements of an observation (each with the surface it lies on, a
// window's toolbars before its other children so that they survive the cut), the elements of
// the find command's direct search, the stable id that an element keeps while its role, label
// and approximate place stay, and the find command's matches among recognised texts.
//
// A secure node's value never leaves the node: its elements carry a null value, and neither
// the label nor the stable id is drawn from it.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node_runtime/domains/computer_use/accessibility/ax_element.hpp"

namespace pelto::node_runtime::computer_use {

// The `_surface` name of a surface ("menu_bar_extras"); none for no surface.
std::optional<std::string_view> surface_name(std::optional<tendril::SurfaceKind> surface);

// Appends the node's observation element, then its children's (a window's toolbars first),
// depth first, until `out` holds `max` elements. A node without a surface of its own lies on
// `inherited`.
void ax_provider_candidates(const AxElement& node, std::vector<nlohmann::json>& out,
                            std::size_t max,
                            std::optional<tendril::SurfaceKind> inherited = std::nullopt);

// Appends the node's find element and then its children's, in tree order, until `out` holds
// `max` elements.
void ax_node_candidates(const AxElement& node, std::vector<nlohmann::json>& out, std::size_t max);

// "sid_" and the base-36 FNV-1a hash of "role|label|WxH@XxY", the rectangle (points or pixels,
// left, top, right, bottom) quantised to steps of 10.
std::string base36_element_id(std::string_view role, const std::optional<std::string>& label,
                              const AxBounds& rect);

// {element, confidence (its own, else 0.7), match "ocr-text"} for each recognised text element
// whose label, lower-cased, contains `lower_query`, in order, at most `max`.
std::vector<nlohmann::json> ocr_text_candidates(const nlohmann::json& elements,
                                                std::string_view lower_query, std::size_t max);

}  // namespace pelto::node_runtime::computer_use
