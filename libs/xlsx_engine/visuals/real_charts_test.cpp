// Charts written by python3-xlsxwriter from known inputs, and the same
// workbook saved again by LibreOffice, read into ChartSpecs whose kinds,
// titles, legends, labels, axes and series equal the inputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/theme.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/visuals/chart_part.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

constexpr std::string_view kCharts = R"PY(
import sys, xlsxwriter
d = sys.argv[1]
wb = xlsxwriter.Workbook(d + "/charts.xlsx")
data = wb.add_worksheet("Data")
pct = wb.add_format({"num_format": "0.0%"})
data.write_row("A1", ["Item", "Qty", "Price", "Share"])
items = ["a", "b", "c", "d"]
qty = [1, 2, 3, 4]
price = [1500, 2500, 3500, 4500]
share = [0.1, 0.2, 0.3, 0.4]
for i in range(4):
    data.write(i + 1, 0, items[i]); data.write(i + 1, 1, qty[i]); data.write(i + 1, 2, price[i]); data.write(i + 1, 3, share[i], pct)
data.write_row("E1", ["Gappy"]); data.write("E2", 5); data.write("E4", 7); data.write("E5", 8)
sheet = wb.add_worksheet("Charts")
cats = "=Data!$A$2:$A$5"
def place(chart, row):
    sheet.insert_chart(row, 0, chart)

c = wb.add_chart({"type": "column"})
c.add_series({"name": "Qty", "categories": cats, "values": "=Data!$B$2:$B$5",
              "data_labels": {"value": True, "position": "outside_end", "num_format": "0.0"},
              "trendline": {"type": "linear"}})
c.set_title({"name": "Column"}); c.set_legend({"position": "bottom"})
c.set_x_axis({"name": "Items"}); c.set_y_axis({"name": "Count", "min": 0, "max": 10, "major_unit": 2, "major_gridlines": {"visible": True}})
place(c, 0)

c = wb.add_chart({"type": "bar"})
c.add_series({"name": "Price", "categories": cats, "values": "=Data!$C$2:$C$5"})
c.set_title({"name": "Bar"}); c.set_legend({"position": "left"})
c.set_x_axis({"display_units": "thousands", "display_units_visible": True})
c.set_y_axis({"reverse": True})
place(c, 16)

c = wb.add_chart({"type": "area", "subtype": "stacked"})
c.add_series({"name": "Qty", "categories": cats, "values": "=Data!$B$2:$B$5"})
c.add_series({"name": "Qty again", "categories": cats, "values": "=Data!$B$2:$B$5"})
c.set_title({"name": "Stacked"})
place(c, 32)

col = wb.add_chart({"type": "column"})
col.add_series({"name": "Qty", "categories": cats, "values": "=Data!$B$2:$B$5"})
line = wb.add_chart({"type": "line"})
line.add_series({"name": "Price", "categories": cats, "values": "=Data!$C$2:$C$5", "y2_axis": True, "marker": {"type": "none"}})
col.combine(line)
col.set_title({"name": "Combo"})
place(col, 48)

c = wb.add_chart({"type": "pie"})
c.add_series({"name": "Share", "categories": cats, "values": "=Data!$D$2:$D$5",
              "points": [{"fill": {"color": "#FF0000"}}, None, {"fill": {"color": "#00FF00"}}],
              "data_labels": {"percentage": True}})
c.set_title({"name": "Pie"})
place(c, 64)

c = wb.add_chart({"type": "doughnut"})
c.add_series({"name": "Share", "categories": cats, "values": "=Data!$D$2:$D$5"})
c.set_hole_size(60); c.set_title({"name": "Doughnut"})
place(c, 80)

c = wb.add_chart({"type": "scatter", "subtype": "smooth_with_markers"})
c.add_series({"name": "Pairs", "categories": "=Data!$B$2:$B$5", "values": "=Data!$C$2:$C$5",
              "marker": {"type": "diamond"}, "smooth": True})
c.set_title({"name": "Scatter"}); c.set_legend({"none": True})
c.set_x_axis({"visible": False})
place(c, 96)

c = wb.add_chart({"type": "radar"})
c.add_series({"name": "Qty", "categories": cats, "values": "=Data!$B$2:$B$5"})
c.set_title({"name": "Radar"})
place(c, 112)

c = wb.add_chart({"type": "line"})
c.add_series({"name": "Gappy", "categories": cats, "values": "=Data!$E$2:$E$5", "marker": {"type": "none"}})
c.show_blanks_as("span"); c.set_title({"name": "Gaps"})
place(c, 128)
wb.close()
)PY";

// Every chart part of the workbook, by title, read with the workbook's
// theme and the source formats of its Data sheet.
std::map<std::string, ChartSpec> read_charts(const fs::path& book) {
  std::map<std::string, ChartSpec> charts;
  auto archive = Archive::open(book);
  EXPECT_TRUE(archive.has_value());
  if (!archive) return charts;
  DrawingTheme theme;
  if (auto tree = read_optional_part_tree(*archive, "xl/theme/theme1.xml", "theme1.xml");
      tree && *tree) {
    theme = read_theme_colors(**tree);
  }
  std::vector<CellStyle> formats;
  if (auto tree = read_optional_part_tree(*archive, "xl/styles.xml", "styles.xml"); tree && *tree) {
    formats = parse_styles(**tree, theme, StylesOptions{}).styles;
  }
  SourceFormatContext context =
      build_source_format_context({{"Data", "xl/worksheets/sheet1.xml"}}, formats);
  const auto parts = list_chart_parts(*archive);
  warm_source_format_cache(*archive, context, parts);
  ChartSources sources{*archive, context};
  for (const auto& part : parts) {
    auto spec = load_chart_part(*archive, part, theme, &sources);
    EXPECT_TRUE(spec.has_value()) << part;
    if (spec) charts[spec->title] = std::move(*spec);
  }
  return charts;
}

const std::vector<std::string> kItems = {"a", "b", "c", "d"};

// What both writers must keep of the inputs.
void expect_inputs(std::map<std::string, ChartSpec>& charts) {
  for (const char* title :
       {"Column", "Bar", "Stacked", "Combo", "Pie", "Doughnut", "Scatter", "Radar", "Gaps"}) {
    ASSERT_TRUE(charts.contains(title)) << title;
  }
  const ChartSpec& column = charts["Column"];
  EXPECT_EQ(column.chart_types, std::vector<std::string>{"barChart"});
  EXPECT_EQ(column.bar_direction, "col");
  EXPECT_EQ(column.legend, "bottom");
  ASSERT_EQ(column.series.size(), 1u);
  EXPECT_EQ(column.series[0].name, "Qty");
  EXPECT_EQ(column.series[0].categories, kItems);
  EXPECT_EQ(column.series[0].values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(column.series[0].values_ref, "Data!$B$2:$B$5");
  EXPECT_EQ(column.series[0].trendline, "linear");
  EXPECT_EQ(column.data_labels, "value");
  ASSERT_TRUE(column.axis_titles.has_value());
  EXPECT_EQ(column.axis_titles->category, "Items");
  EXPECT_EQ(column.axis_titles->value, "Count");
  ASSERT_TRUE(column.x_axis && column.y_axis);
  EXPECT_EQ(column.x_axis->title, "Items");
  EXPECT_EQ(column.y_axis->min, 0.0);
  EXPECT_EQ(column.y_axis->max, 10.0);
  EXPECT_EQ(column.y_axis->major_unit, 2.0);
  EXPECT_TRUE(column.y_axis->major_gridlines);
  EXPECT_EQ(column.gridlines, true);

  const ChartSpec& bar = charts["Bar"];
  EXPECT_EQ(bar.bar_direction, "bar");
  EXPECT_EQ(bar.legend, "left");
  EXPECT_EQ(bar.series[0].values, (std::vector<double>{1500, 2500, 3500, 4500}));
  // The writers place the axes of horizontal bars differently; either way the value axis
  // shows thousands and the category axis runs backwards.
  ASSERT_TRUE(bar.x_axis && bar.y_axis);
  const ChartAxis& units = bar.x_axis->display_unit ? *bar.x_axis : *bar.y_axis;
  const ChartAxis& categories = bar.x_axis->display_unit ? *bar.y_axis : *bar.x_axis;
  EXPECT_EQ(units.display_unit, 1000.0);
  EXPECT_EQ(units.display_unit_label, "Thousands");
  EXPECT_TRUE(categories.reversed);

  const ChartSpec& stacked = charts["Stacked"];
  EXPECT_EQ(stacked.chart_types, std::vector<std::string>{"areaChart"});
  EXPECT_EQ(stacked.grouping, "stacked");
  EXPECT_EQ(stacked.series.size(), 2u);

  const ChartSpec& combo = charts["Combo"];
  EXPECT_EQ(combo.chart_types, (std::vector<std::string>{"barChart", "lineChart"}));
  ASSERT_EQ(combo.series.size(), 2u);
  EXPECT_EQ(combo.series[0].plot, "barChart");
  EXPECT_EQ(combo.series[1].plot, "lineChart");
  EXPECT_TRUE(combo.secondary_y_axis.has_value());
  EXPECT_EQ(combo.series[1].values, (std::vector<double>{1500, 2500, 3500, 4500}));

  const ChartSpec& pie = charts["Pie"];
  EXPECT_EQ(pie.chart_types, std::vector<std::string>{"pieChart"});
  ASSERT_TRUE(pie.series[0].point_colors.has_value());
  std::map<std::uint32_t, std::string> point_colors;
  for (const auto& p : *pie.series[0].point_colors) point_colors[p.index] = p.color;
  EXPECT_EQ(point_colors[0], "#FF0000");
  EXPECT_EQ(point_colors[2], "#00FF00");
  EXPECT_EQ(pie.series[0].data_labels, "percent");
  EXPECT_EQ(pie.series[0].values, (std::vector<double>{0.1, 0.2, 0.3, 0.4}));

  EXPECT_EQ(charts["Doughnut"].chart_types, std::vector<std::string>{"doughnutChart"});

  const ChartSpec& scatter = charts["Scatter"];
  EXPECT_EQ(scatter.chart_types, std::vector<std::string>{"scatterChart"});
  EXPECT_EQ(scatter.legend, "none");
  EXPECT_EQ(scatter.series[0].smooth, true);
  EXPECT_EQ(scatter.series[0].marker, "diamond");
  EXPECT_EQ(scatter.series[0].categories, (std::vector<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(scatter.x_axis.has_value());
  EXPECT_TRUE(scatter.x_axis->hidden);

  EXPECT_EQ(charts["Radar"].chart_types, std::vector<std::string>{"radarChart"});

  const ChartSpec& gaps = charts["Gaps"];
  EXPECT_EQ(gaps.disp_blanks_as, "span");
  EXPECT_EQ(gaps.series[0].values, (std::vector<double>{5, 0, 7, 8}));
  EXPECT_EQ(gaps.series[0].blanks, std::vector<std::uint64_t>{1});
}

class RealCharts : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    PELTO_REQUIRE_PEER(
        pelto::test::run_command(std::string(kPython) + " -c 'import xlsxwriter' 2>&1").status == 0,
        "python3 with xlsxwriter");
    temp_.write("charts.py", kCharts);
    const auto made =
        pelto::test::run_command(std::string(kPython) + " '" + (temp_ / "charts.py").string() +
                                 "' '" + temp_.path().string() + "' 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
  }
};

TEST_F(RealCharts, XlsxwriterChartsReadAsTheirInputs) {
  auto charts = read_charts(temp_ / "charts.xlsx");
  expect_inputs(charts);
  const ChartSpec& column = charts["Column"];
  EXPECT_EQ(column.data_label_format, "0.0");
  // Horizontal bars: the value axis lies along the bottom, the categories up the side.
  EXPECT_EQ(charts["Bar"].x_axis->display_unit, 1000.0);
  EXPECT_EQ(charts["Pie"].series[0].point_colors->size(), 2u);
  // The cache's own format code comes before the sheet's 0.0%.
  EXPECT_EQ(charts["Pie"].series[0].number_format, "General");
  // LibreOffice writes its own hole size.
  EXPECT_EQ(charts["Doughnut"].hole_size_pct, 60u);
  EXPECT_EQ(charts["Combo"].series[1].marker, "none");
  EXPECT_EQ(charts["Scatter"].scatter_style, "smoothMarker");
}

TEST_F(RealCharts, LibreOfficeResavedChartsKeepTheirInputs) {
  PELTO_REQUIRE_PEER(fs::exists(pelto::test::kSofficePath), "LibreOffice");
  const auto converted = pelto::test::libreoffice_convert(temp_.path(), "xlsx", (temp_ / "out"),
                                                          {(temp_ / "charts.xlsx")});
  ASSERT_TRUE(fs::exists(temp_ / "out" / "charts.xlsx")) << converted.out;
  auto charts = read_charts(temp_ / "out" / "charts.xlsx");
  expect_inputs(charts);
}

}  // namespace
}  // namespace xlsx_engine
