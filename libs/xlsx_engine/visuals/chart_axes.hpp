#pragma once
// The axes of a chart part (orientation, roles, scaling, units, labels and
// linked number formats) and the chart-wide axis summaries.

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

struct SeriesNumberFormats {
  std::optional<std::string> value_source;
  std::optional<std::string> value_cache;
  std::optional<std::string> category_source;
  std::optional<std::string> category_cache;
};

SeriesNumberFormats read_series_number_formats(const pugi::xml_node& ser, ChartSources* sources,
                                               const ElementIndex& index);
// A linked numFmt takes the shown data's source format, else its cache format.
std::optional<std::string> axis_number_format(const SeriesNumberFormats& formats,
                                              const pugi::xml_node& num_fmt, bool category_side);
std::optional<double> read_text_size(const pugi::xml_node& element);
std::optional<std::string> read_axis_title_text(const pugi::xml_node& document,
                                                const std::vector<std::string_view>& names,
                                                const ElementIndex& index);
pugi::xml_node find_primary_value_axis(const pugi::xml_node& document, const ElementIndex& index);

// Fills xAxis, yAxis, secondaryYAxis, axisTitles, valueAxis, gridlines and
// categoryAxisFormat; `first_series` are the formats of the chart's first ser.
void read_chart_axes(const pugi::xml_node& document, const SeriesNumberFormats& first_series,
                     const ThemePalette& palette, ChartSources* sources, const ElementIndex& index,
                     ChartSpec& spec);

}  // namespace xlsx_engine
