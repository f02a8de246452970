#include "xlsx_engine/model/chart_records.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const ChartAxisTitles& v) {
  Object(j).present("category", v.category).present("value", v.value);
}

void to_json(nlohmann::json& j, const ChartValueAxis& v) {
  Object(j).present("max", v.max).present("min", v.min);
}

void to_json(nlohmann::json& j, const ChartAxis& v) {
  Object(j)
      .present("displayUnit", v.display_unit)
      .present("displayUnitLabel", v.display_unit_label)
      .always("hidden", v.hidden)
      .present("labelColor", v.label_color)
      .present("labelSize", v.label_size)
      .always("majorGridlines", v.major_gridlines)
      .present("majorUnit", v.major_unit)
      .present("max", v.max)
      .present("min", v.min)
      .present("numFmt", v.num_fmt)
      .present("position", v.position)
      .always("reversed", v.reversed)
      .present("title", v.title)
      .present("titleColor", v.title_color)
      .present("titleSize", v.title_size);
}

void to_json(nlohmann::json& j, const ChartTextStyle& v) {
  Object(j).present("bold", v.bold).present("color", v.color).present("size", v.size);
}

void to_json(nlohmann::json& j, const ChartPointColor& v) {
  Object(j).always("color", v.color).always("index", v.index);
}

void to_json(nlohmann::json& j, const ChartPointExplosion& v) {
  Object(j).always("index", v.index).always("pct", v.pct);
}

void to_json(nlohmann::json& j, const ChartCategoryGroup& v) {
  Object(j).always("end", v.end).always("label", v.label).always("start", v.start);
}

void to_json(nlohmann::json& j, const ChartPointLabel& v) {
  Object(j)
      .always("index", v.index)
      .present("offsetX", v.offset_x)
      .present("offsetY", v.offset_y)
      .present("showVal", v.show_val);
}

void to_json(nlohmann::json& j, const ChartSeries& v) {
  Object(j)
      .present("blanks", v.blanks)
      .always("categories", v.categories)
      .present("categoriesRef", v.categories_ref)
      .present("categoryFormat", v.category_format)
      .present("categoryGroups", v.category_groups)
      .present("color", v.color)
      .present("dataLabels", v.data_labels)
      .present("explosionPct", v.explosion_pct)
      .present("lineColor", v.line_color)
      .present("lineWidth", v.line_width)
      .present("marker", v.marker)
      .always("name", v.name)
      .present("nameRef", v.name_ref)
      .present("numberFormat", v.number_format)
      .present("plot", v.plot)
      .present("pointColors", v.point_colors)
      .present("pointExplosions", v.point_explosions)
      .present("pointLabels", v.point_labels)
      .present("smooth", v.smooth)
      .present("trendline", v.trendline)
      .always("values", v.values)
      .present("valuesRef", v.values_ref);
}

void to_json(nlohmann::json& j, const ChartSpec& v) {
  Object(j)
      .present("axisTitles", v.axis_titles)
      .present("barDirection", v.bar_direction)
      .present("categoryAxisFormat", v.category_axis_format)
      .present("chartAreaFill", v.chart_area_fill)
      .always("chartTypes", v.chart_types)
      .present("dataLabelFormat", v.data_label_format)
      .present("dataLabelPosition", v.data_label_position)
      .present("dataLabelStyle", v.data_label_style)
      .present("dataLabels", v.data_labels)
      .present("dispBlanksAs", v.disp_blanks_as)
      .present("gapWidthPct", v.gap_width_pct)
      .present("gridlines", v.gridlines)
      .present("grouping", v.grouping)
      .present("holeSizePct", v.hole_size_pct)
      .always("legend", v.legend)
      .present("lineMarkers", v.line_markers)
      .present("plotAreaFill", v.plot_area_fill)
      .present("scatterStyle", v.scatter_style)
      .present("secondaryYAxis", v.secondary_y_axis)
      .always("series", v.series)
      .always("title", v.title)
      .present("titleStyle", v.title_style)
      .present("valueAxis", v.value_axis)
      .present("xAxis", v.x_axis)
      .present("yAxis", v.y_axis);
}

}  // namespace xlsx_engine
