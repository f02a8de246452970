#include "xlsx_engine/visuals/chart_axes.hpp"

#include <algorithm>
#include <array>

#include "xlsx_engine/visuals/chart_series.hpp"
#include "xlsx_engine/visuals/colors.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

struct DisplayUnit {
  std::string_view name;
  double divisor;
  std::string_view label;
};

constexpr std::array<DisplayUnit, 9> kDisplayUnits = {{
    {"hundreds", 1e2, "Hundreds"},
    {"thousands", 1e3, "Thousands"},
    {"tenThousands", 1e4, "x 10000"},
    {"hundredThousands", 1e5, "x 100000"},
    {"millions", 1e6, "Millions"},
    {"tenMillions", 1e7, "x 10000000"},
    {"hundredMillions", 1e8, "x 100000000"},
    {"billions", 1e9, "Billions"},
    {"trillions", 1e12, "Trillions"},
}};

const DisplayUnit* display_unit_from_name(std::optional<std::string_view> name) {
  for (const auto& unit : kDisplayUnits) {
    if (name == std::optional<std::string_view>(unit.name)) return &unit;
  }
  return nullptr;
}

bool is_run_properties(const pugi::xml_node& node) {
  return has_local_name(node, "defRPr") || has_local_name(node, "rPr");
}

struct ReadAxis {
  ChartAxis axis;
  std::string_view element;  // catAx, dateAx or valAx
  bool horizontal = false;
  bool left = false;
};

// The formats of the first series of the chart group that uses this axis.
SeriesNumberFormats axis_formats(const pugi::xml_node& document, const pugi::xml_node& axis,
                                 const SeriesNumberFormats& first_series, ChartSources* sources,
                                 const ElementIndex& index) {
  const auto id = child_val(axis, "axId");
  if (!id) return first_series;
  const pugi::xml_node first_ser = index.first_below(document, "ser");
  pugi::xml_node group;
  std::uint32_t group_position = UINT32_MAX;
  for (std::string_view kind : kChartKindElements) {
    for (const auto& node : index.all_below(document, kind)) {
      if (index.position(node) >= group_position) break;
      for (const auto& ax_id : index.all_below(node, "axId")) {
        if (attribute_by_local_name(ax_id, "val") == id) {
          group = node;
          group_position = index.position(node);
          break;
        }
      }
    }
  }
  const pugi::xml_node ser = group ? index.first_below(group, "ser") : pugi::xml_node{};
  if (!ser || ser == first_ser) return first_series;
  return read_series_number_formats(ser, sources, index);
}

ReadAxis read_axis(const pugi::xml_node& document, const pugi::xml_node& element,
                   bool has_category_axes, const SeriesNumberFormats& first_series,
                   const ThemePalette& palette, ChartSources* sources, const ElementIndex& index) {
  ReadAxis out;
  out.element = xml_local_name(element.name());
  const auto position = child_val(element, "axPos");
  if (position == "b" || position == "t") {
    out.horizontal = true;
  } else if (position == "l" || position == "r") {
    out.horizontal = false;
  } else {
    out.horizontal = out.element != "valAx";
  }
  out.left = position == "l";
  if (position == "b" || position == "l" || position == "r" || position == "t") {
    out.axis.position = std::string(*position);
  }
  ChartAxis& a = out.axis;
  const SeriesNumberFormats formats = axis_formats(document, element, first_series, sources, index);
  if (const pugi::xml_node scaling = find_child_element(element, "scaling")) {
    a.min = chart_decimal(child_val(scaling, "min"));
    a.max = chart_decimal(child_val(scaling, "max"));
    a.reversed = child_val(scaling, "orientation") == "maxMin";
  }
  a.major_unit = chart_decimal(child_val(element, "majorUnit"));
  const bool category_side = out.element != "valAx" || (out.horizontal && !has_category_axes);
  if (auto format =
          axis_number_format(formats, find_child_element(element, "numFmt"), category_side);
      format && !format->empty() && *format != "General") {
    a.num_fmt = std::move(format);
  }
  a.major_gridlines = static_cast<bool>(find_child_element(element, "majorGridlines"));
  if (const pugi::xml_node deleted = find_child_element(element, "delete")) {
    const auto val = attribute_by_local_name(deleted, "val");
    a.hidden = !(val == "false" || val == "0");
  }
  if (const pugi::xml_node text = find_child_element(element, "txPr")) {
    a.label_size = read_text_size(text);
    if (const pugi::xml_node run = first_descendant_named(text, "defRPr")) {
      a.label_color = read_fill_color(run, palette);
    }
  }
  if (const pugi::xml_node title = find_child_element(element, "title")) {
    std::string text = joined_texts(title, "t");
    if (text.empty()) text = joined_texts(title, "v");
    a.title = text.empty() ? "Axis Title" : text;
    a.title_size = read_text_size(title);
    find_in_subtree_if(title, [&](const pugi::xml_node& node) {
      if (node == title || !is_run_properties(node)) return false;
      a.title_color = read_fill_color(node, palette);
      return a.title_color.has_value();
    });
  }
  if (const pugi::xml_node units = find_child_element(element, "dispUnits")) {
    const DisplayUnit* unit = display_unit_from_name(child_val(units, "builtInUnit"));
    if (unit) {
      a.display_unit = unit->divisor;
    } else if (const auto custom = chart_decimal(child_val(units, "custUnit"));
               custom && *custom > 0) {
      a.display_unit = custom;
    }
    if (a.display_unit) {
      if (const pugi::xml_node label = find_child_element(units, "dispUnitsLbl")) {
        std::string text = joined_texts(label, "t");
        if (!text.empty()) {
          a.display_unit_label = std::move(text);
        } else if (unit) {
          a.display_unit_label = std::string(unit->label);
        }
      }
    }
  }
  return out;
}

}  // namespace

SeriesNumberFormats read_series_number_formats(const pugi::xml_node& ser, ChartSources* sources,
                                               const ElementIndex& index) {
  SeriesNumberFormats out;
  if (!ser) return out;
  pugi::xml_node value = find_child_element(ser, "val");
  if (!value) value = find_child_element(ser, "yVal");
  pugi::xml_node category = find_child_element(ser, "cat");
  if (!category) category = find_child_element(ser, "xVal");
  if (value) {
    if (const auto ref = read_ref_formula(value, index); ref && sources) {
      out.value_source = read_source_cell_formats(*sources, *ref);
    }
    out.value_cache = read_format_code(value, index);
  }
  if (category) {
    if (const pugi::xml_node num_ref = index.first_below(category, "numRef")) {
      if (const auto ref = read_ref_formula(num_ref, index); ref && sources) {
        out.category_source = read_source_cell_formats(*sources, *ref);
      }
    }
    out.category_cache = read_format_code(category, index);
  }
  return out;
}

std::optional<std::string> axis_number_format(const SeriesNumberFormats& formats,
                                              const pugi::xml_node& num_fmt, bool category_side) {
  if (!num_fmt) return std::nullopt;
  const auto code = attribute_by_local_name(num_fmt, "formatCode");
  std::optional<std::string> f =
      code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  if (chart_flag(attribute_by_local_name(num_fmt, "sourceLinked"))) {
    const auto& source = category_side ? formats.category_source : formats.value_source;
    const auto& cache = category_side ? formats.category_cache : formats.value_cache;
    if (source) return source;
    if (cache) return cache;
  }
  return f;
}

std::optional<double> read_text_size(const pugi::xml_node& element) {
  if (!element) return std::nullopt;
  std::optional<double> size;
  find_in_subtree_if(element, [&](const pugi::xml_node& node) {
    if (node == element || !is_run_properties(node)) return false;
    const auto sz = attribute_by_local_name(node, "sz");
    if (!sz) return false;
    if (const auto value = chart_decimal(sz)) size = *value / 100.0;
    return true;
  });
  return size;
}

std::optional<std::string> read_axis_title_text(const pugi::xml_node& document,
                                                const std::vector<std::string_view>& names,
                                                const ElementIndex& index) {
  for (std::string_view name : names) {
    const pugi::xml_node axis = index.first_below(document, name);
    if (!axis) continue;
    const pugi::xml_node title = find_child_element(axis, "title");
    if (!title) return std::nullopt;
    std::string text = joined_texts(title, "t");
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

pugi::xml_node find_primary_value_axis(const pugi::xml_node& document, const ElementIndex& index) {
  const auto axes = index.all_below(document, "valAx");
  for (const auto& axis : axes) {
    if (child_val(axis, "axPos") == "l") return axis;
  }
  return axes.empty() ? pugi::xml_node{} : axes.front();
}

void read_chart_axes(const pugi::xml_node& document, const SeriesNumberFormats& first_series,
                     const ThemePalette& palette, ChartSources* sources, const ElementIndex& index,
                     ChartSpec& spec) {
  std::vector<pugi::xml_node> elements;
  for (std::string_view name : {"catAx", "dateAx", "valAx"}) {
    for (const auto& node : index.all_below(document, name)) elements.push_back(node);
  }
  std::sort(elements.begin(), elements.end(),
            [&](const pugi::xml_node& a, const pugi::xml_node& b) {
              return index.position(a) < index.position(b);
            });
  const pugi::xml_node category_axis = [&] {
    pugi::xml_node first;
    for (const auto& node : elements) {
      if (!has_local_name(node, "valAx")) {
        first = node;
        break;
      }
    }
    return first;
  }();
  const bool has_category_axes = static_cast<bool>(category_axis);
  std::vector<ReadAxis> left, other;
  for (const auto& element : elements) {
    ReadAxis axis =
        read_axis(document, element, has_category_axes, first_series, palette, sources, index);
    if (axis.horizontal) {
      if (!spec.x_axis) spec.x_axis = std::move(axis.axis);
    } else {
      (axis.left ? left : other).push_back(std::move(axis));
    }
  }
  std::size_t next_other = 0;
  auto next_value_axis = [&]() -> std::optional<ChartAxis> {
    while (next_other < other.size()) {
      ReadAxis& candidate = other[next_other++];
      if (candidate.element == "valAx") return std::move(candidate.axis);
    }
    return std::nullopt;
  };
  if (!left.empty()) {
    spec.y_axis = std::move(left.front().axis);
  } else {
    spec.y_axis = next_value_axis();
  }
  spec.secondary_y_axis = next_value_axis();

  ChartAxisTitles titles{read_axis_title_text(document, {"catAx", "dateAx"}, index),
                         read_axis_title_text(document, {"valAx"}, index)};
  if (titles.category || titles.value) spec.axis_titles = std::move(titles);
  if (const pugi::xml_node primary = find_primary_value_axis(document, index)) {
    spec.gridlines = static_cast<bool>(find_child_element(primary, "majorGridlines"));
    const pugi::xml_node scaling = find_child_element(primary, "scaling");
    ChartValueAxis range{chart_decimal(child_val(scaling, "min")),
                         chart_decimal(child_val(scaling, "max"))};
    if (range.min || range.max) spec.value_axis = range;
  }
  if (category_axis) {
    spec.category_axis_format =
        axis_number_format(first_series, find_child_element(category_axis, "numFmt"), true);
  }
}

}  // namespace xlsx_engine
