#pragma once
// A chart as the front end draws it: types, title, legend, labels, axes and
// the series with their cached values.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace xlsx_engine {

struct ChartAxisTitles {
  std::optional<std::string> category;
  std::optional<std::string> value;
};

struct ChartValueAxis {
  std::optional<double> min;
  std::optional<double> max;
};

struct ChartAxis {
  std::optional<std::string> title;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> major_unit;
  std::optional<std::string> num_fmt;
  std::optional<std::string> position;
  bool hidden = false;
  bool reversed = false;
  bool major_gridlines = false;
  std::optional<double> display_unit;
  std::optional<std::string> display_unit_label;
  std::optional<std::string> label_color;
  std::optional<double> label_size;
  std::optional<std::string> title_color;
  std::optional<double> title_size;
};

struct ChartTextStyle {
  std::optional<bool> bold;
  std::optional<std::string> color;
  std::optional<double> size;
};

struct ChartPointColor {
  std::uint32_t index = 0;
  std::string color;
};

struct ChartPointExplosion {
  std::uint32_t index = 0;
  std::uint32_t pct = 0;
};

struct ChartCategoryGroup {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string label;
};

struct ChartPointLabel {
  std::uint32_t index = 0;
  std::optional<bool> show_val;
  std::optional<double> offset_x;
  std::optional<double> offset_y;
};

struct ChartSeries {
  std::string name;
  std::optional<std::string> name_ref;
  std::vector<std::string> categories;
  std::optional<std::string> categories_ref;
  std::optional<std::string> category_format;
  std::optional<std::vector<ChartCategoryGroup>> category_groups;
  std::vector<double> values;
  std::optional<std::string> values_ref;
  std::optional<std::string> number_format;
  std::optional<std::vector<std::uint64_t>> blanks;
  std::optional<std::string> color;
  std::optional<std::string> line_color;
  std::optional<double> line_width;
  std::optional<std::string> marker;
  std::optional<bool> smooth;
  std::optional<std::string> plot;
  std::optional<std::string> data_labels;
  std::optional<std::uint32_t> explosion_pct;
  std::optional<std::string> trendline;
  std::optional<std::vector<ChartPointColor>> point_colors;
  std::optional<std::vector<ChartPointExplosion>> point_explosions;
  std::optional<std::vector<ChartPointLabel>> point_labels;
};

struct ChartSpec {
  std::vector<std::string> chart_types;
  std::string title;
  std::optional<ChartTextStyle> title_style;
  std::string legend;
  std::optional<std::string> data_labels;
  std::optional<std::string> data_label_position;
  std::optional<std::string> data_label_format;
  std::optional<ChartTextStyle> data_label_style;
  std::optional<std::string> bar_direction;
  std::optional<std::string> grouping;
  std::optional<std::string> scatter_style;
  std::optional<std::uint32_t> gap_width_pct;
  std::optional<std::uint32_t> hole_size_pct;
  std::optional<bool> line_markers;
  std::optional<bool> gridlines;
  std::optional<std::string> disp_blanks_as;
  std::optional<std::string> category_axis_format;
  std::optional<ChartAxisTitles> axis_titles;
  std::optional<ChartValueAxis> value_axis;
  std::optional<ChartAxis> x_axis;
  std::optional<ChartAxis> y_axis;
  std::optional<ChartAxis> secondary_y_axis;
  std::optional<std::string> chart_area_fill;
  std::optional<std::string> plot_area_fill;
  std::vector<ChartSeries> series;
};

void to_json(nlohmann::json& j, const ChartAxisTitles& v);
void to_json(nlohmann::json& j, const ChartValueAxis& v);
void to_json(nlohmann::json& j, const ChartAxis& v);
void to_json(nlohmann::json& j, const ChartTextStyle& v);
void to_json(nlohmann::json& j, const ChartPointColor& v);
void to_json(nlohmann::json& j, const ChartPointExplosion& v);
void to_json(nlohmann::json& j, const ChartCategoryGroup& v);
void to_json(nlohmann::json& j, const ChartPointLabel& v);
void to_json(nlohmann::json& j, const ChartSeries& v);
void to_json(nlohmann::json& j, const ChartSpec& v);

}  // namespace xlsx_engine
