#pragma once
// The series of a chart part: names, point caches, references, number
// formats, colours, lines, markers, labels and the category groups of a
// two-level category axis; and the trimming of trailing empty points.

#include <array>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/chart_records.hpp"
#include "xlsx_engine/visuals/chart_sources.hpp"
#include "xlsx_engine/visuals/element_index.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kIndexedCacheLimit = 4096;

// Value conventions of chart parts.
bool chart_flag(std::optional<std::string_view> value);
std::optional<std::uint32_t> chart_u32(std::optional<std::string_view> value);
std::optional<std::uint64_t> chart_index(std::optional<std::string_view> value);
std::optional<double> chart_decimal(std::optional<std::string_view> value);
// The texts of every element with this name below the node, joined.
std::string joined_texts(const pugi::xml_node& node, std::string_view name);
// The val attribute of the node's first child with this name.
std::optional<std::string_view> child_val(const pugi::xml_node& node, std::string_view child);

// The element names that have a chart kind.
inline constexpr std::array<std::string_view, 11> kChartKindElements = {
    "barChart",      "bar3DChart", "lineChart",   "line3DChart",  "pieChart",  "pie3DChart",
    "doughnutChart", "areaChart",  "area3DChart", "scatterChart", "radarChart"};

// barChart, lineChart, pieChart, doughnutChart, areaChart, scatterChart,
// radarChart, with the 3D names folded in; none for any other element.
std::optional<std::string_view> chart_kind_from_element(const pugi::xml_node& element);
std::optional<std::string_view> chart_kind_of_name(std::string_view local_name);
// True when any element of the document has the kind.
bool chart_has_kind(const pugi::xml_node& document, std::string_view kind);
// "none", "value", "percent", "category-percent" or "category-value-percent".
std::string data_label_format(const pugi::xml_node& labels);

std::vector<std::optional<std::string>> read_string_cache(const pugi::xml_node& node);
std::vector<std::optional<std::string>> read_string_cache(const pugi::xml_node& node,
                                                          const ElementIndex& index);
std::optional<std::string> read_first_point_text(const pugi::xml_node& tx);
std::optional<std::string> read_ref_formula(const pugi::xml_node& node);
std::optional<std::string> read_format_code(const pugi::xml_node& node);
// The same lookups through the index of the part the node belongs to.
std::optional<std::string> read_ref_formula(const pugi::xml_node& node, const ElementIndex& index);
std::optional<std::string> read_format_code(const pugi::xml_node& node, const ElementIndex& index);
std::optional<std::string> read_v_child_text(const pugi::xml_node& node);

// The series at position k (0-based among the part's ser elements).
ChartSeries read_chart_series(const pugi::xml_node& ser, std::size_t k, const ThemePalette& palette,
                              ChartSources* sources);
ChartSeries read_chart_series(const pugi::xml_node& ser, std::size_t k, const ThemePalette& palette,
                              ChartSources* sources, const ElementIndex& index);
std::optional<std::vector<ChartCategoryGroup>> read_category_groups(const pugi::xml_node& category,
                                                                    const ElementIndex& index);
void trim_trailing_empty_points(std::vector<ChartSeries>& series);

}  // namespace xlsx_engine
