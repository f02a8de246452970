#pragma once
// A chart part as the ChartSpec of a chart visual: kinds, title, legend,
// chart-level labels, grouping, gaps, markers, blanks, fills and text
// styles, with the series and axes.

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/chart_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/visuals/chart_sources.hpp"
#include "xlsx_engine/visuals/element_index.hpp"
#include "xlsx_engine/visuals/shapes.hpp"

namespace xlsx_engine {

class Archive;

// Never fails: whatever the part lacks is left out.
ChartSpec read_chart_part(const pugi::xml_node& document, const DrawingTheme& theme,
                          ChartSources* sources);

pugi::xml_node find_chart_data_labels(const pugi::xml_node& document, const ElementIndex& index);
std::optional<ChartTextStyle> read_text_style(const pugi::xml_node& element,
                                              const ThemePalette& palette);
std::optional<std::uint32_t> read_first_element_u32(const pugi::xml_node& document,
                                                    const ElementIndex& index,
                                                    std::string_view element,
                                                    std::string_view child);

// The entries named xl/charts/chart*.xml (ASCII case and "\" ignored), in archive order.
std::vector<std::string> list_chart_parts(Archive& archive);

// The part read within the metadata part limit and parsed; "Workbook is
// missing {}." when absent.
EngineResult<ChartSpec> load_chart_part(Archive& archive, std::string_view path,
                                        const DrawingTheme& theme, ChartSources* sources);

}  // namespace xlsx_engine
