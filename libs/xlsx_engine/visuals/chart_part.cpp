#include "xlsx_engine/visuals/chart_part.hpp"

#include <fmt/format.h>

#include <array>

#include "common/encoding/ascii.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/visuals/chart_axes.hpp"
#include "xlsx_engine/visuals/chart_series.hpp"
#include "xlsx_engine/visuals/colors.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::array<std::string_view, 7> kKindOrder = {
    "barChart",  "lineChart",    "pieChart",  "doughnutChart",
    "areaChart", "scatterChart", "radarChart"};

bool series_name_is_read(const pugi::xml_node& ser) {
  const pugi::xml_node tx = find_child_element(ser, "tx");
  return tx && read_first_point_text(tx).has_value();
}

// The first element in document order among those with any of the names.
template <class Names>
pugi::xml_node first_of(const pugi::xml_node& document, const ElementIndex& index,
                        const Names& names) {
  pugi::xml_node first;
  std::uint32_t at = UINT32_MAX;
  for (std::string_view name : names) {
    const pugi::xml_node found = index.first_below(document, name);
    if (found && index.position(found) < at) {
      first = found;
      at = index.position(found);
    }
  }
  return first;
}

pugi::xml_node first_kind_element(const pugi::xml_node& document, const ElementIndex& index) {
  return first_of(document, index, kChartKindElements);
}

bool has_kind(const pugi::xml_node& document, const ElementIndex& index, std::string_view kind) {
  for (std::string_view name : kChartKindElements) {
    if (chart_kind_of_name(name) == kind && index.first_below(document, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<ChartTextStyle> read_text_style(const pugi::xml_node& element,
                                              const ThemePalette& palette) {
  const pugi::xml_node text = find_child_element(element, "txPr");
  if (!text) return std::nullopt;
  const pugi::xml_node run = first_descendant_named(text, "defRPr");
  if (!run) return std::nullopt;
  ChartTextStyle style;
  if (const auto sz = chart_decimal(attribute_by_local_name(run, "sz"))) style.size = *sz / 100.0;
  if (const auto b = attribute_by_local_name(run, "b")) style.bold = chart_flag(b);
  style.color = read_fill_color(run, palette);
  return style;
}

pugi::xml_node find_chart_data_labels(const pugi::xml_node& document, const ElementIndex& index) {
  const pugi::xml_node group = first_kind_element(document, index);
  const pugi::xml_node a = group ? find_child_element(group, "dLbls") : pugi::xml_node{};
  const pugi::xml_node first_ser = index.first_below(document, "ser");
  const pugi::xml_node b = first_ser ? find_child_element(first_ser, "dLbls") : pugi::xml_node{};
  if (!a) return b;
  if (b && data_label_format(a) == "none" && data_label_format(b) != "none") return b;
  return a;
}

std::optional<std::uint32_t> read_first_element_u32(const pugi::xml_node& document,
                                                    const ElementIndex& index,
                                                    std::string_view element,
                                                    std::string_view child) {
  const pugi::xml_node found = index.first_below(document, element);
  return found ? chart_u32(child_val(found, child)) : std::nullopt;
}

ChartSpec read_chart_part(const pugi::xml_node& document, const DrawingTheme& theme,
                          ChartSources* sources) {
  ChartSpec spec;
  const ElementIndex index(document);
  for (std::string_view kind : kKindOrder) {
    if (has_kind(document, index, kind)) spec.chart_types.emplace_back(kind);
  }
  const pugi::xml_node chart = index.first_below(document, "chart");
  const pugi::xml_node title = chart ? find_child_element(chart, "title") : pugi::xml_node{};
  std::string title_text;
  if (title) {
    title_text = joined_texts(title, "t");
    if (title_text.empty()) title_text = joined_texts(title, "v");
  }
  const bool auto_title_deleted = chart && chart_flag(child_val(chart, "autoTitleDeleted"));
  if (const pugi::xml_node direction = index.first_below(document, "barDir")) {
    if (const auto val = attribute_by_local_name(direction, "val")) {
      spec.bar_direction = std::string(*val);
    }
  }

  const auto series_elements = index.all_below(document, "ser");
  for (std::size_t k = 0; k < series_elements.size(); ++k) {
    spec.series.push_back(read_chart_series(series_elements[k], k, theme, sources, index));
  }
  trim_trailing_empty_points(spec.series);
  const SeriesNumberFormats first_formats = read_series_number_formats(
      series_elements.empty() ? pugi::xml_node{} : series_elements.front(), sources, index);

  if (!title_text.empty()) {
    spec.title = std::move(title_text);
  } else if (!title || auto_title_deleted) {
    spec.title.clear();
  } else if (spec.series.size() == 1 && series_name_is_read(series_elements.front())) {
    spec.title = spec.series.front().name;
  } else {
    spec.title = "Chart Title";
  }

  read_chart_axes(document, first_formats, theme, sources, index, spec);

  const pugi::xml_node root = document.type() == pugi::node_document
                                  ? document.find_child([](const pugi::xml_node& n) {
                                      return n.type() == pugi::node_element;
                                    })
                                  : document;
  if (const pugi::xml_node area = find_child_element(root, "spPr")) {
    spec.chart_area_fill = read_shape_fill(area, theme);
  }
  if (const pugi::xml_node plot =
          chart ? find_child_element(chart, "plotArea") : pugi::xml_node{}) {
    if (const pugi::xml_node fill = find_child_element(plot, "spPr")) {
      spec.plot_area_fill = read_shape_fill(fill, theme);
    }
  }
  if (title) spec.title_style = read_text_style(title, theme);
  const pugi::xml_node labels = find_chart_data_labels(document, index);
  if (labels) spec.data_label_style = read_text_style(labels, theme);

  if (const pugi::xml_node legend = index.first_below(document, "legend")) {
    const auto position = child_val(legend, "legendPos");
    spec.legend = position == "b"   ? "bottom"
                  : position == "t" ? "top"
                  : position == "l" ? "left"
                                    : "right";
  } else {
    spec.legend = "none";
  }
  if (labels) {
    spec.data_labels = data_label_format(labels);
    const auto position = child_val(labels, "dLblPos");
    if (position == "outEnd") {
      spec.data_label_position = "outside-end";
    } else if (position == "inEnd") {
      spec.data_label_position = "inside-end";
    } else if (position == "ctr") {
      spec.data_label_position = "center";
    }
    spec.data_label_format =
        axis_number_format(first_formats, find_child_element(labels, "numFmt"), false);
  }

  constexpr std::array<std::string_view, 6> kGroupedElements = {
      "barChart", "bar3DChart", "lineChart", "line3DChart", "areaChart", "area3DChart"};
  const pugi::xml_node grouped = first_of(document, index, kGroupedElements);
  if (grouped) {
    const auto grouping = child_val(grouped, "grouping");
    if (grouping == "clustered" || grouping == "stacked" || grouping == "percentStacked" ||
        grouping == "standard") {
      spec.grouping = std::string(*grouping);
    }
  }
  spec.gap_width_pct = read_first_element_u32(document, index, "barChart", "gapWidth");
  spec.hole_size_pct = read_first_element_u32(document, index, "doughnutChart", "holeSize");
  if (const pugi::xml_node scatter = index.first_below(document, "scatterStyle")) {
    if (const auto val = attribute_by_local_name(scatter, "val"))
      spec.scatter_style = std::string(*val);
  }
  constexpr std::array<std::string_view, 2> kLineElements = {"lineChart", "line3DChart"};
  const pugi::xml_node line_chart = first_of(document, index, kLineElements);
  if (line_chart) {
    if (const pugi::xml_node marker = find_child_element(line_chart, "marker")) {
      const auto val = attribute_by_local_name(marker, "val");
      spec.line_markers = !(val == "false" || val == "0");
    }
  }
  if (chart) {
    const auto blanks = child_val(chart, "dispBlanksAs");
    if (blanks == "zero" || blanks == "span" || blanks == "gap")
      spec.disp_blanks_as = std::string(*blanks);
  }
  return spec;
}

std::vector<std::string> list_chart_parts(Archive& archive) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < archive.entry_count(); ++i) {
    auto name = archive.entry_name(i);
    if (!name) continue;
    std::string key = pelto::encoding::ascii_lower(*name);
    std::replace(key.begin(), key.end(), '\\', '/');
    constexpr std::string_view kPrefix = "xl/charts/chart";
    constexpr std::string_view kSuffix = ".xml";
    if (key.size() <= kPrefix.size() + kSuffix.size() || !key.starts_with(kPrefix) ||
        !key.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view middle =
        std::string_view(key).substr(kPrefix.size(), key.size() - kPrefix.size() - kSuffix.size());
    if (middle.find('/') != std::string_view::npos) continue;
    parts.push_back(std::move(*name));
  }
  return parts;
}

EngineResult<ChartSpec> load_chart_part(Archive& archive, std::string_view path,
                                        const DrawingTheme& theme, ChartSources* sources) {
  auto text = read_optional_metadata_part(archive, path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    return std::unexpected(EngineError::workbook(fmt::format("Workbook is missing {}.", path)));
  }
  auto doc = parse_xml_part(**text, path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_chart_part(**doc, theme, sources);
}

}  // namespace xlsx_engine
