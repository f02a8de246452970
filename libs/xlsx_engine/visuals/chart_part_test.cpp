#include "xlsx_engine/visuals/chart_part.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "xlsx_engine/visuals/chart_axes.hpp"
#include "xlsx_engine/visuals/chart_series.hpp"
#include "xlsx_engine/visuals/test_theme.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {
namespace {

using testing_theme::office_palette;

class Charts : public ::testing::Test {
 protected:
  const pugi::xml_document& parse(const std::string& body) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    const std::string xml = R"(<c:chartSpace xmlns:c="c" xmlns:a="a">)" + body + "</c:chartSpace>";
    EXPECT_TRUE(docs_.back()->load_string(xml.c_str())) << xml;
    return *docs_.back();
  }
  ChartSpec chart(const std::string& body) { return read_chart_part(parse(body), theme_, nullptr); }
  ChartSeries series(const std::string& ser, std::size_t k = 0,
                     const std::string& group = "barChart") {
    const auto& doc = parse("<c:chart><c:plotArea><c:" + group + ">" + ser + "</c:" + group +
                            "></c:plotArea></c:chart>");
    return read_chart_series(first_descendant_named(doc, "ser"), k, theme_, nullptr);
  }
  std::vector<std::unique_ptr<pugi::xml_document>> docs_;
  DrawingTheme theme_ = office_palette();
};

std::string num_cache(const std::string& points, const std::string& count = "") {
  return "<c:numCache><c:formatCode>General</c:formatCode>" +
         (count.empty() ? "" : "<c:ptCount val=\"" + count + "\"/>") + points + "</c:numCache>";
}
std::string pt(const std::string& idx, const std::string& v) {
  return (idx.empty() ? "<c:pt>" : "<c:pt idx=\"" + idx + "\">") + "<c:v>" + v + "</c:v></c:pt>";
}

TEST_F(Charts, SeriesNamesCachesAndBlanks) {
  const ChartSeries unnamed = series("<c:ser><c:idx val=\"7\"/></c:ser>");
  EXPECT_EQ(unnamed.name, "Series1");
  EXPECT_EQ(unnamed.name_ref, std::nullopt);
  EXPECT_EQ(unnamed.color, "#ED7D31");  // idx 7 takes accent2
  const ChartSeries by_ref =
      series("<c:ser><c:tx><c:strRef><c:f>Sheet1!$B$1</c:f></c:strRef></c:tx></c:ser>", 2);
  EXPECT_EQ(by_ref.name, "Series3");
  EXPECT_EQ(by_ref.name_ref, "Sheet1!$B$1");
  EXPECT_EQ(series("<c:ser><c:tx><c:v>Literal</c:v></c:tx></c:ser>").name, "Literal");
  EXPECT_EQ(series("<c:ser><c:tx><c:strRef><c:f>S!A1</c:f><c:strCache>" + pt("0", "Revenue") +
                   "</c:strCache></c:strRef></c:tx></c:ser>")
                .name_ref,
            std::nullopt);
  theme_.colors.clear();
  EXPECT_EQ(series("<c:ser/>").color, std::nullopt);
  theme_ = office_palette();

  const ChartSeries gaps =
      series("<c:ser><c:val><c:numRef><c:f>S!$B$2:$B$6</c:f>" +
             num_cache(pt("0", " 12.5 ") + pt("1", "abc") + pt("3", "1e999"), "5") +
             "</c:numRef></c:val></c:ser>");
  EXPECT_EQ(gaps.values, (std::vector<double>{12.5, 0, 0, 0, 0}));
  EXPECT_EQ(gaps.blanks, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(gaps.values_ref, "S!$B$2:$B$6");
  EXPECT_EQ(gaps.number_format, "General");

  const auto cache = [&](const std::string& points, const std::string& count) {
    return read_string_cache(
        first_descendant_named(parse("<c:val>" + num_cache(points, count) + "</c:val>"), "val"));
  };
  EXPECT_EQ(cache(pt("0", "a") + pt("1", "b") + pt("3", "d"), "5").size(), 5u);
  EXPECT_EQ(cache(pt("0", "a") + pt("3", "d"), "5000").size(), 2u);  // positional above 4,096
  const auto full = cache(pt("0", "a") + pt("4095", "z"), "4096");
  ASSERT_EQ(full.size(), 4096u);
  EXPECT_EQ(full[4095], "z");
  EXPECT_EQ(cache(pt("2", "a") + pt("", "b"), "").size(), 2u);  // a pt without idx
  EXPECT_EQ(cache(pt("0", "a") + pt("0", "b"), "")[0], "b");
}

TEST_F(Charts, SeriesStyleLinesLabelsAndPoints) {
  const ChartSeries s = series(
      R"(<c:ser><c:spPr><a:solidFill><a:srgbClr val="112233"/></a:solidFill><a:ln w="12700"><a:noFill/></a:ln></c:spPr>)"
      R"(<c:explosion val="+25"/><c:dPt><c:idx val="1"/><c:explosion val="10"/><c:spPr><a:solidFill><a:schemeClr val="accent6"/></a:solidFill></c:spPr></c:dPt>)"
      R"(<c:dPt><c:idx val="x"/><c:spPr><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></c:spPr></c:dPt>)"
      R"(<c:dLbls><c:dLbl><c:idx val="2"/><c:delete val="1"/></c:dLbl><c:dLbl><c:idx val="3"/><c:layout><c:manualLayout><c:x val="0.1"/><c:y val="-0.2"/></c:manualLayout></c:layout><c:showVal val="1"/></c:dLbl><c:showVal val="0"/></c:dLbls>)"
      R"(<c:trendline><c:trendlineType val="linear"/></c:trendline><c:marker><c:symbol val="circle"/></c:marker><c:smooth val="0"/></c:ser>)",
      0, "lineChart");
  EXPECT_EQ(s.color, "#112233");
  EXPECT_EQ(s.line_color, "none");
  EXPECT_DOUBLE_EQ(*s.line_width, 1.3333333333333333);
  EXPECT_EQ(s.explosion_pct, 25u);
  ASSERT_TRUE(s.point_colors && s.point_colors->size() == 1);
  EXPECT_EQ((*s.point_colors)[0].color, "#70AD47");
  ASSERT_TRUE(s.point_explosions && s.point_explosions->size() == 1);
  EXPECT_EQ((*s.point_explosions)[0].pct, 10u);
  EXPECT_EQ(s.trendline, "linear");
  EXPECT_EQ(s.marker, "circle");
  EXPECT_EQ(s.smooth, false);
  EXPECT_EQ(s.plot, "lineChart");
  EXPECT_EQ(s.data_labels, "none");
  ASSERT_TRUE(s.point_labels && s.point_labels->size() == 2);
  EXPECT_EQ((*s.point_labels)[0].show_val, false);
  EXPECT_EQ((*s.point_labels)[1].show_val, true);
  EXPECT_EQ((*s.point_labels)[1].offset_y, -0.2);

  const ChartSeries in3d =
      series(R"(<c:ser><c:spPr><a:ln><a:noFill/></a:ln></c:spPr></c:ser>)", 0, "line3DChart");
  EXPECT_EQ(in3d.line_color, std::nullopt);
  EXPECT_EQ(in3d.plot, "lineChart");
  const auto& doc = parse(
      R"(<c:chart><c:plotArea><c:barChart><c:ser/><c:dLbls><c:showVal val="1"/></c:dLbls></c:barChart></c:plotArea></c:chart>)");
  const ChartSeries inherited =
      read_chart_series(first_descendant_named(doc, "ser"), 0, theme_, nullptr);
  EXPECT_EQ(inherited.data_labels, "value");
  EXPECT_EQ(inherited.point_labels, std::nullopt);
  EXPECT_EQ(series("<c:ser/>", 0, "bubbleChart").plot, std::nullopt);
}

TEST_F(Charts, CategoryGroupsAndTrimming) {
  const std::string multi =
      "<c:cat><c:multiLvlStrRef><c:multiLvlStrCache><c:ptCount val=\"4\"/><c:lvl>" + pt("0", "Q1") +
      pt("1", "Q2") + pt("2", "Q1") + pt("3", "Q2") + "</c:lvl><c:lvl>" + pt("2", "2024") +
      pt("0", "2023") + "</c:lvl></c:multiLvlStrCache></c:multiLvlStrRef></c:cat>";
  const ChartSeries grouped = series("<c:ser>" + multi + "</c:ser>");
  EXPECT_EQ(grouped.categories, (std::vector<std::string>{"Q1", "Q2", "Q1", "Q2"}));
  ASSERT_TRUE(grouped.category_groups.has_value());
  ASSERT_EQ(grouped.category_groups->size(), 2u);
  EXPECT_EQ((*grouped.category_groups)[0].label, "2023");
  EXPECT_EQ((*grouped.category_groups)[0].end, 2u);
  EXPECT_EQ((*grouped.category_groups)[1].start, 2u);
  EXPECT_EQ((*grouped.category_groups)[1].end, 4u);

  auto three = [&](bool with_categories) {
    std::vector<ChartSeries> all;
    for (int k = 0; k < 3; ++k) {
      const std::string categories = "<c:cat><c:strRef><c:strCache>" +
                                     pt("0", with_categories ? "a" : "") +
                                     pt("1", with_categories ? "b" : " ") + pt("2", "") +
                                     pt("3", "") + "</c:strCache></c:strRef></c:cat>";
      all.push_back(series("<c:ser>" + categories + "<c:val><c:numRef>" +
                           num_cache(pt("0", "1") + pt("1", "2") + pt("2", "0"), "4") +
                           "</c:numRef></c:val></c:ser>"));
    }
    trim_trailing_empty_points(all);
    return all;
  };
  const auto trimmed = three(true);
  EXPECT_EQ(trimmed[2].values.size(), 2u);
  EXPECT_EQ(trimmed[2].categories.size(), 2u);
  EXPECT_EQ(trimmed[2].blanks, std::nullopt);  // the blank at 3 was cut
  EXPECT_EQ(three(false)[0].values.size(), 4u);
}

TEST_F(Charts, ChartLevelRules) {
  EXPECT_EQ(
      chart(
          "<c:chart><c:plotArea><c:pieChart/><c:lineChart/><c:bar3DChart/></c:plotArea></c:chart>")
          .chart_types,
      (std::vector<std::string>{"barChart", "lineChart", "pieChart"}));
  const ChartSpec bubble =
      chart("<c:chart><c:plotArea><c:bubbleChart><c:ser/></c:bubbleChart></c:plotArea></c:chart>");
  EXPECT_TRUE(bubble.chart_types.empty());
  EXPECT_EQ(bubble.series.size(), 1u);

  const std::string one = "<c:ser><c:tx><c:strRef><c:strCache>" + pt("0", "Revenue") +
                          "</c:strCache></c:strRef></c:tx></c:ser>";
  auto titled = [&](const std::string& title_xml, const std::string& series_xml,
                    const std::string& extra = "") {
    return chart("<c:chart>" + title_xml + extra + "<c:plotArea><c:barChart>" + series_xml +
                 "</c:barChart></c:plotArea></c:chart>")
        .title;
  };
  EXPECT_EQ(titled("<c:title><c:tx><c:rich><a:p><a:r><a:t>Sales "
                   "</a:t></a:r><a:r><a:t>2024</a:t></a:r></a:p></c:rich></c:tx></c:title>",
                   one),
            "Sales 2024");
  EXPECT_EQ(titled("<c:title/>", one), "Revenue");
  EXPECT_EQ(titled("<c:title/>", one + one), "Chart Title");
  EXPECT_EQ(titled("<c:title/>", one, R"(<c:autoTitleDeleted val="1"/>)"), "");
  EXPECT_EQ(titled("", one), "");
  EXPECT_EQ(titled("<c:title/>", "<c:ser/>"), "Chart Title");

  auto legend = [&](const std::string& xml) {
    return chart("<c:chart>" + xml + "</c:chart>").legend;
  };
  EXPECT_EQ(legend(R"(<c:legend><c:legendPos val="r"/></c:legend>)"), "right");
  EXPECT_EQ(legend(R"(<c:legend><c:legendPos val="tr"/></c:legend>)"), "right");
  EXPECT_EQ(legend(R"(<c:legend><c:legendPos/></c:legend>)"), "right");
  EXPECT_EQ(legend(R"(<c:legend><c:legendPos val="b"/></c:legend>)"), "bottom");
  EXPECT_EQ(legend(""), "none");

  auto labels = [&](const std::string& flags) {
    return chart("<c:chart><c:plotArea><c:barChart><c:dLbls>" + flags +
                 "</c:dLbls></c:barChart></c:plotArea></c:chart>")
        .data_labels;
  };
  EXPECT_EQ(labels(R"(<c:showCatName val="1"/><c:showVal val="1"/><c:showPercent val="0"/>)"),
            "value");
  EXPECT_EQ(labels(R"(<c:showCatName val="1"/>)"), "none");
  EXPECT_EQ(labels(R"(<c:showCatName val="1"/><c:showPercent val="1"/>)"), "category-percent");
  EXPECT_EQ(labels(R"(<c:showVal val="1"/><c:showPercent val="true"/>)"), "percent");
  EXPECT_EQ(labels(R"(<c:delete val="1"/><c:showVal val="1"/>)"), "none");

  const ChartSpec from_series = chart(
      R"(<c:chart><c:plotArea><c:barChart><c:ser><c:dLbls><c:numFmt formatCode="0.0%" sourceLinked="0"/><c:txPr><a:p><a:pPr><a:defRPr sz="900" b="1"/></a:pPr></a:p></c:txPr><c:dLblPos val="outEnd"/><c:showVal val="1"/></c:dLbls></c:ser>)"
      R"(<c:dLbls><c:showVal val="0"/></c:dLbls></c:barChart></c:plotArea></c:chart>)");
  EXPECT_EQ(from_series.data_labels, "value");
  EXPECT_EQ(from_series.data_label_position, "outside-end");
  EXPECT_EQ(from_series.data_label_format, "0.0%");
  ASSERT_TRUE(from_series.data_label_style.has_value());
  EXPECT_EQ(from_series.data_label_style->size, 9.0);
  EXPECT_EQ(from_series.data_label_style->bold, true);

  const ChartSpec grouped = chart(
      R"(<c:chart><c:plotArea><c:bar3DChart><c:gapWidth val="80"/></c:bar3DChart><c:barChart><c:grouping val="stacked"/><c:gapWidth val="150"/></c:barChart>)"
      R"(<c:doughnutChart><c:holeSize val="-5"/></c:doughnutChart><c:lineChart><c:grouping val="standard"/><c:marker val="0"/></c:lineChart></c:plotArea><c:dispBlanksAs val="Gap"/></c:chart>)");
  EXPECT_EQ(grouped.grouping, std::nullopt);  // the first bar group has none
  EXPECT_EQ(grouped.gap_width_pct, 150u);
  EXPECT_EQ(grouped.hole_size_pct, std::nullopt);
  EXPECT_EQ(grouped.line_markers, false);
  EXPECT_EQ(grouped.disp_blanks_as, std::nullopt);
  EXPECT_EQ(
      chart(
          R"(<c:chart><c:plotArea><c:barChart><c:grouping val="stacked"/><c:gapWidth val="1e2"/></c:barChart></c:plotArea><c:dispBlanksAs val="gap"/></c:chart>)")
          .grouping,
      "stacked");

  const ChartSpec empty = chart("");
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.legend, "none");
  EXPECT_TRUE(empty.series.empty());
  EXPECT_EQ(empty.x_axis, std::nullopt);
}

std::string axis(const std::string& kind, const std::string& id, const std::string& pos,
                 const std::string& extra = "") {
  return "<c:" + kind + "><c:axId val=\"" + id + "\"/>" +
         (pos.empty() ? "" : "<c:axPos val=\"" + pos + "\"/>") + extra + "</c:" + kind + ">";
}

TEST_F(Charts, AxisRolesFormatsAndUnits) {
  auto roles = [&](const std::string& axes) {
    const ChartSpec spec = chart("<c:chart><c:plotArea>" + axes + "</c:plotArea></c:chart>");
    return std::make_tuple(
        spec.x_axis ? spec.x_axis->position.value_or("?") : "-",
        spec.y_axis ? spec.y_axis->position.value_or("?") : "-",
        spec.secondary_y_axis ? spec.secondary_y_axis->position.value_or("?") : "-");
  };
  EXPECT_EQ(roles(axis("catAx", "1", "b") + axis("valAx", "2", "l")),
            std::make_tuple("b", "l", "-"));
  // A horizontal bar chart: the value axis runs along the bottom.
  const ChartSpec bar =
      chart("<c:chart><c:plotArea>" + axis("catAx", "1", "l") +
            axis("valAx", "2", "b", "<c:majorGridlines/>") + "</c:plotArea></c:chart>");
  EXPECT_TRUE(bar.x_axis->major_gridlines);
  EXPECT_FALSE(bar.y_axis->major_gridlines);
  EXPECT_EQ(roles(axis("catAx", "1", "b") + axis("valAx", "2", "l") + axis("catAx", "3", "b") +
                  axis("valAx", "4", "r")),
            std::make_tuple("b", "l", "r"));
  EXPECT_EQ(roles(axis("catAx", "1", "b") + axis("dateAx", "5", "r") + axis("valAx", "2", "r") +
                  axis("valAx", "4", "r")),
            std::make_tuple("b", "r", "r"));

  const std::string ser =
      "<c:ser><c:xVal><c:numRef><c:numCache><c:formatCode>0.0</c:formatCode></c:numCache></"
      "c:numRef></c:xVal>"
      "<c:yVal><c:numRef><c:numCache><c:formatCode>#,##0</c:formatCode></c:numCache></c:numRef></"
      "c:yVal></c:ser>";
  const ChartSpec scatter =
      chart("<c:chart><c:plotArea><c:scatterChart>" + ser +
            "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:scatterChart>" +
            axis("valAx", "1", "b", R"(<c:numFmt formatCode="General" sourceLinked="1"/>)") +
            axis("valAx", "2", "l", R"(<c:numFmt formatCode="General" sourceLinked="1"/>)") +
            "</c:plotArea></c:chart>");
  EXPECT_EQ(scatter.x_axis->num_fmt, "0.0");
  EXPECT_EQ(scatter.y_axis->num_fmt, "#,##0");

  auto format = [&](const std::string& num_fmt) {
    const ChartSpec spec = chart(
        "<c:chart><c:plotArea><c:barChart><c:ser><c:val><c:numRef><c:numCache><c:formatCode>#,##0</"
        "c:formatCode></c:numCache></c:numRef></c:val></c:ser></c:barChart>" +
        axis("valAx", "2", "l", num_fmt) + "</c:plotArea></c:chart>");
    return spec.y_axis->num_fmt;
  };
  EXPECT_EQ(format(R"(<c:numFmt formatCode="0%" sourceLinked="0"/>)"), "0%");
  EXPECT_EQ(format(R"(<c:numFmt formatCode="General" sourceLinked="1"/>)"), "#,##0");
  EXPECT_EQ(format(R"(<c:numFmt formatCode="General" sourceLinked="0"/>)"), std::nullopt);

  auto units = [&](const std::string& xml) {
    return chart("<c:chart><c:plotArea>" +
                 axis("valAx", "2", "l", "<c:dispUnits>" + xml + "</c:dispUnits>") +
                 "</c:plotArea></c:chart>")
        .y_axis;
  };
  const auto thousands = units(R"(<c:builtInUnit val="thousands"/><c:dispUnitsLbl/>)");
  EXPECT_EQ(thousands->display_unit, 1000.0);
  EXPECT_EQ(thousands->display_unit_label, "Thousands");
  EXPECT_EQ(units(R"(<c:builtInUnit val="thousands"/>)")->display_unit_label, std::nullopt);
  EXPECT_EQ(
      units(
          R"(<c:builtInUnit val="tenThousands"/><c:dispUnitsLbl><c:tx><c:rich><a:p><a:r><a:t>10k</a:t></a:r></a:p></c:rich></c:tx></c:dispUnitsLbl>)")
          ->display_unit_label,
      "10k");
  EXPECT_EQ(units(R"(<c:custUnit val="0"/>)")->display_unit, std::nullopt);
  EXPECT_EQ(units(R"(<c:custUnit val="-4"/>)")->display_unit, std::nullopt);
  EXPECT_EQ(units(R"(<c:custUnit val="250"/>)")->display_unit, 250.0);

  auto hidden = [&](const std::string& xml) {
    return chart("<c:chart><c:plotArea>" + axis("valAx", "2", "l", xml) + "</c:plotArea></c:chart>")
        .y_axis->hidden;
  };
  EXPECT_TRUE(hidden(R"(<c:delete val="true"/>)"));
  EXPECT_FALSE(hidden(R"(<c:delete val="0"/>)"));
  EXPECT_TRUE(hidden("<c:delete/>"));
  EXPECT_FALSE(hidden(""));

  const ChartSpec titled = chart(
      "<c:chart><c:plotArea>" + axis("catAx", "1", "b", "<c:title/>") +
      axis(
          "valAx", "2", "l",
          R"(<c:scaling><c:orientation val="maxMin"/><c:max val="100"/><c:min val="-5"/></c:scaling><c:title><c:tx><c:rich><a:p><a:r><a:rPr sz="1400"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:rPr><a:t>Units</a:t></a:r></a:p></c:rich></c:tx></c:title><c:majorUnit val="20"/>)"
          R"(<c:txPr><a:p><a:pPr><a:defRPr/></a:pPr><a:r><a:rPr sz="1200"/></a:r></a:p></c:txPr>)") +
      "</c:plotArea></c:chart>");
  EXPECT_EQ(titled.x_axis->title, "Axis Title");
  EXPECT_EQ(titled.y_axis->title, "Units");
  EXPECT_EQ(titled.y_axis->title_size, 14.0);
  EXPECT_EQ(titled.y_axis->title_color, "#FF0000");
  EXPECT_EQ(titled.y_axis->label_size, 12.0);
  EXPECT_TRUE(titled.y_axis->reversed);
  EXPECT_EQ(titled.y_axis->major_unit, 20.0);
  ASSERT_TRUE(titled.axis_titles.has_value());
  EXPECT_EQ(titled.axis_titles->category, std::nullopt);
  EXPECT_EQ(titled.axis_titles->value, "Units");
  ASSERT_TRUE(titled.value_axis.has_value());
  EXPECT_EQ(titled.value_axis->min, -5.0);
  EXPECT_EQ(titled.gridlines, false);
}

}  // namespace
}  // namespace xlsx_engine
