#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json/json.hpp"
#include "xlsx_engine/model/archive_records.hpp"
#include "xlsx_engine/model/chart_records.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/model/rule_records.hpp"
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/model/workbook_records.hpp"

namespace xlsx_engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
std::string text(const T& record) {
  nlohmann::json j;
  to_json(j, record);
  return pelto::json::dump(j);
}

template <class T>
nlohmann::json tree(const T& record) {
  nlohmann::json j;
  to_json(j, record);
  return j;
}

TEST(Records, GoldenMinimalObjects) {
  EXPECT_EQ(text(CellStyle{}),
            R"({"bold":false,"diagonalDown":false,"diagonalUp":false,"italic":false,)"
            R"("strikethrough":false,"underline":false,"wrapText":false})");

  ConditionalRule rule;
  rule.rule_type = "expression";
  rule.priority = 1;
  EXPECT_EQ(text(rule),
            R"({"bottom":false,"cfvos":[],"colors":[],"formulas":[],"iconReverse":false,)"
            R"("percent":false,"priority":1,"ranges":[],"ruleType":"expression",)"
            R"("showValue":false,"stopIfTrue":false})");

  ChartSpec chart;
  chart.legend = "r";
  EXPECT_EQ(text(chart), R"({"chartTypes":[],"legend":"r","series":[],"title":""})");

  SheetInfo sheet;
  sheet.id = "sheet1";
  sheet.name = "Sheet1";
  EXPECT_EQ(text(sheet),
            R"({"baseColumnWidth":null,"columnCount":0,"columnWidths":[],"comments":[],)"
            R"("defaultColumnWidth":null,"defaultRowHeight":null,"defaultRowHeightFixed":false,)"
            R"("freeze":null,"hasScopedDefinedNames":false,"hidden":false,"id":"sheet1",)"
            R"("name":"Sheet1","pivotRanges":[],"pivotTables":[],"rightToLeft":false,)"
            R"("rowCount":0,"showFormulas":false,"showGridLines":false,)"
            R"("showRowColHeaders":false,"sourceXmlBytes":0,"tabColor":null,"tables":[]})");

  Visual picture;
  picture.id = "v1";
  picture.sheet_id = "sheet1";
  picture.kind = "picture";
  picture.media_path = "xl/media/image1.png";
  picture.media_type = "image/png";
  picture.anchor.from_column_offset = -5;
  EXPECT_EQ(text(picture),
            R"({"anchor":{"fromColumn":0,"fromColumnOffset":-5,"fromRow":0,"fromRowOffset":0,)"
            R"("toColumn":0,"toColumnOffset":0,"toRow":0,"toRowOffset":0},"id":"v1",)"
            R"("kind":"picture","mediaPath":"xl/media/image1.png","mediaType":"image/png",)"
            R"("sheetId":"sheet1"})");

  CommentInfo comment{1, 2, "Ann", "Hi", std::nullopt, std::nullopt};
  EXPECT_EQ(text(comment), R"({"author":"Ann","column":2,"row":1,"text":"Hi"})");

  EXPECT_EQ(text(ManifestEntry{"xl/workbook.xml", 10, 20, 7}),
            R"({"compressedSize":10,"crc32":7,"name":"xl/workbook.xml","uncompressedSize":20})");

  RecalcCell recalc{"Sheet1", 3, 4, "abc", std::nullopt, std::nullopt, false, true};
  EXPECT_EQ(text(recalc),
            R"({"column":4,"formatted":"abc","isError":false,"isFormula":true,"row":3,)"
            R"("sheet":"Sheet1"})");
}

// One row per presence rule: the key, and its written value or none when the
// key must be left out.
TEST(Records, PresenceRules) {
  CellStyle shrink;
  shrink.shrink_to_fit = true;
  CellStyle locked_false;
  locked_false.locked = false;
  CellStyle nan_size;
  nan_size.font_size = kNaN;
  nan_size.fill_color_tint = kInf;
  CellStyle aligned;
  aligned.vert_align = "superscript";
  aligned.vertical_alignment = "center";
  aligned.border_top = CellBorder{"thin", std::nullopt};
  aligned.border_vertical = CellBorder{"thick", "#000000"};

  SheetInfo above;
  above.outline_summary_below = false;
  above.outline_level_row = 2;
  above.zoom_scale = 85;
  above.very_hidden = true;
  above.freeze = FreezeInfo{1, 2};

  TableInfo one_total;
  one_total.totals_row_count = 1;
  one_total.columns = {"A"};
  PivotTableInfo pivot;
  pivot.first_data_col = 0;
  pivot.first_data_row = 0;
  PivotTableInfo styled_pivot;
  styled_pivot.styled = true;
  styled_pivot.first_data_row = 2;
  styled_pivot.cache_path = "xl/pivotCache/pivotCacheDefinition1.xml";
  styled_pivot.style.header_bold = false;
  styled_pivot.row_kinds = "dt";

  ConditionalRule bar;
  bar.priority = -3;
  bar.negative_same_as_positive = false;
  bar.gradient = true;
  bar.dxf_index = 0;
  CfvoInfo cfvo{"num", std::nullopt, false};

  AutoFilterColumn or_filters;
  or_filters.customs = CustomFilters{false, {{std::nullopt, "5"}}};
  AutoFilterColumn and_filters;
  and_filters.customs = CustomFilters{true, {{"greaterThan", "5"}}};
  and_filters.values = std::vector<std::string>{};

  SheetProtectionInfo no_password{true, false, std::nullopt, {}};
  SheetProtectionInfo legacy{true, true, LegacyPassword{"CC1A"}, {}};
  SheetProtectionInfo modern{true, true, ModernPassword{"SHA-512", "h", "s", 100000}, {}};

  PageSetupInfo empty_setup;
  PageSetupInfo margins_setup;
  margins_setup.margins = PageMargins{0.7, 0.7, 0.75, 0.75, 0.3, kNaN};
  margins_setup.fit_to_page = true;

  ExternalLinkInfo unresolved{1, "[1]", {"Data"}, std::nullopt, false};
  RecalcCell number_cell{"S", 0, 0, "", kInf, true, false, false};

  Visual visual;
  visual.paragraphs = std::vector<TextParagraph>{};
  visual.opacity = kNaN;
  visual.crop = ImageCrop{0.1, kInf, 0, 0};
  DrawingAnchor explicit_anchor;
  explicit_anchor.explicit_to = true;
  TextRun plain_run{"x", false, false, false, std::nullopt, std::nullopt, std::nullopt};

  ChartSeries series;
  series.values = {1.0, kNaN, 3.0};
  series.point_colors = std::vector<ChartPointColor>{};
  ChartSpec chart;
  chart.gridlines = false;
  ChartAxis axis;

  const struct {
    const char* label;
    nlohmann::json object;
    const char* key;
    std::optional<const char*> written;
  } rows[] = {
      {"shrinkToFit false", tree(CellStyle{}), "shrinkToFit", std::nullopt},
      {"shrinkToFit true", tree(shrink), "shrinkToFit", "true"},
      {"locked false", tree(locked_false), "locked", "false"},
      {"locked absent", tree(CellStyle{}), "locked", std::nullopt},
      {"font size NaN", tree(nan_size), "fontSize", "null"},
      {"tint infinite", tree(nan_size), "fillColorTint", "null"},
      {"border without colour", tree(aligned), "borderTop", R"({"style":"thin"})"},
      {"inner borders never written", tree(aligned), "borderVertical", std::nullopt},
      {"defined name without scope", tree(DefinedNameInfo{"N", "A1", std::nullopt}), "sheetIndex",
       std::nullopt},
      {"defined name with scope", tree(DefinedNameInfo{"N", "A1", 2}), "sheetIndex", "2"},
      {"theme fonts without ea", tree(ThemeFonts{"a", "b", std::nullopt}), "minorEa", std::nullopt},
      {"summary below default", tree(SheetInfo{}), "outlineSummaryBelow", std::nullopt},
      {"summary above", tree(above), "outlineSummaryBelow", "false"},
      {"summary right default", tree(above), "outlineSummaryRight", std::nullopt},
      {"outline level row", tree(above), "outlineLevelRow", "2"},
      {"outline level col zero", tree(above), "outlineLevelCol", std::nullopt},
      {"very hidden", tree(above), "veryHidden", "true"},
      {"zoom", tree(above), "zoomScale", "85"},
      {"freeze", tree(above), "freeze", R"({"frozenColumns":2,"frozenRows":1})"},
      {"no totals row", tree(TableInfo{}), "totalsRowCount", std::nullopt},
      {"one totals row", tree(one_total), "totalsRowCount", "1"},
      {"no column names", tree(TableInfo{}), "columns", std::nullopt},
      {"column names", tree(one_total), "columns", R"(["A"])"},
      {"filter inactive", tree(TableInfo{}), "filterActive", std::nullopt},
      {"pivot first data row 0", tree(pivot), "firstDataRow", std::nullopt},
      {"pivot first data col 0", tree(pivot), "firstDataCol", "0"},
      {"pivot without cache", tree(pivot), "cachePath", "null"},
      {"pivot no row kinds", tree(pivot), "rowKinds", std::nullopt},
      {"pivot row kinds", tree(styled_pivot), "rowKinds", R"("dt")"},
      {"pivot styled", tree(styled_pivot), "styled", "true"},
      {"pivot unstyled", tree(pivot), "styled", std::nullopt},
      {"pivot style bold false", tree(styled_pivot), "headerBold", "false"},
      {"pivot style absent", tree(styled_pivot), "headerFill", std::nullopt},
      {"rule negative priority", tree(bar), "priority", "-3"},
      {"negativeSameAsPositive false", tree(bar), "negativeSameAsPositive", "false"},
      {"negativeSameAsPositive absent", tree(ConditionalRule{}), "negativeSameAsPositive",
       std::nullopt},
      {"gradient absent", tree(ConditionalRule{}), "gradient", std::nullopt},
      {"dxfIndex zero", tree(bar), "dxfIndex", "0"},
      {"gte false", tree(cfvo), "gte", "false"},
      {"cfvo without value", tree(cfvo), "value", std::nullopt},
      {"customs not and", tree(or_filters), "customs", R"({"filters":[{"val":"5"}]})"},
      {"customs and", tree(and_filters), "customs",
       R"({"and":true,"filters":[{"operator":"greaterThan","val":"5"}]})"},
      {"filter values empty list", tree(and_filters), "values", "[]"},
      {"filter values absent", tree(or_filters), "values", std::nullopt},
      {"blank false", tree(or_filters), "blank", std::nullopt},
      {"protection without password", tree(no_password), "password", std::nullopt},
      {"legacy password", tree(legacy), "password", R"({"legacy":"CC1A"})"},
      {"modern password", tree(modern), "password",
       R"({"algorithmName":"SHA-512","hashValue":"h","saltValue":"s","spinCount":100000})"},
      {"page setup margins", tree(margins_setup), "margins",
       R"({"bottom":0.75,"footer":null,"header":0.3,"left":0.7,"right":0.7,"top":0.75})"},
      {"page setup fit", tree(margins_setup), "fitToPage", "true"},
      {"page setup no pictures", tree(margins_setup), "headerFooterPictures", std::nullopt},
      {"unresolved link source", tree(unresolved), "source", "null"},
      {"unresolved link reachable", tree(unresolved), "reachable", "false"},
      {"recalc infinite number", tree(number_cell), "number", "null"},
      {"recalc boolean", tree(number_cell), "boolean", "true"},
      {"visual empty paragraphs", tree(visual), "paragraphs", "[]"},
      {"visual no paragraphs", tree(Visual{}), "paragraphs", std::nullopt},
      {"visual flipH false", tree(visual), "flipH", std::nullopt},
      {"visual opacity NaN", tree(visual), "opacity", "null"},
      {"visual crop", tree(visual), "crop", R"({"bottom":0.0,"left":0.1,"right":0.0,"top":null})"},
      {"anchor explicitTo", tree(explicit_anchor), "explicitTo", "true"},
      {"anchor not explicit", tree(DrawingAnchor{}), "explicitTo", std::nullopt},
      {"run not bold", tree(plain_run), "bold", std::nullopt},
      {"series values keep length", tree(series), "values", "[1.0,null,3.0]"},
      {"series empty point colours", tree(series), "pointColors", "[]"},
      {"series no point labels", tree(series), "pointLabels", std::nullopt},
      {"chart gridlines false", tree(chart), "gridlines", "false"},
      {"chart gridlines absent", tree(ChartSpec{}), "gridlines", std::nullopt},
      {"axis hidden", tree(axis), "hidden", "false"},
      {"axis reversed", tree(axis), "reversed", "false"},
      {"axis major gridlines", tree(axis), "majorGridlines", "false"},
  };
  for (const auto& row : rows) {
    const auto it = row.object.find(row.key);
    if (!row.written) {
      EXPECT_EQ(it, row.object.end()) << row.label;
    } else {
      ASSERT_NE(it, row.object.end()) << row.label;
      EXPECT_EQ(pelto::json::dump(*it), *row.written) << row.label;
    }
  }
  EXPECT_EQ(text(empty_setup), "{}");
}

TEST(Records, KeysComeInByteOrder) {
  // vertAlign sorts before verticalAlignment, upper-case A before lower-case i.
  CellStyle style;
  style.vert_align = "baseline";
  style.vertical_alignment = "top";
  const std::string s = text(style);
  EXPECT_LT(s.find("\"vertAlign\""), s.find("\"verticalAlignment\""));

  DrawingAnchor anchor{1, 2, -3, -4, 5, 6, 7, 8, true};
  EXPECT_EQ(text(anchor),
            R"({"explicitTo":true,"fromColumn":2,"fromColumnOffset":-4,"fromRow":1,)"
            R"("fromRowOffset":-3,"toColumn":6,"toColumnOffset":8,"toRow":5,"toRowOffset":7})");

  const char* kinds[] = {"\"number\"", "\"text\"", "\"boolean\"", "\"error\"", "null"};
  const ValueKind values[] = {ValueKind::Number, ValueKind::Text, ValueKind::Boolean,
                              ValueKind::Error, ValueKind::Other};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text(values[i]), kinds[i]);
}

}  // namespace
}  // namespace xlsx_engine
