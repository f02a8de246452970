#include "xlsx_engine/sheet/pivot_tables.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/session/test_workbook.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_workbook;
using testing_package::open_package;

std::string pivot(const std::string& root_attrs, const std::string& body) {
  return R"(<pivotTableDefinition xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" name="P" )" +
         root_attrs + ">" + body + "</pivotTableDefinition>";
}

// Two row fields: the first in outline form, the second tabular.
constexpr const char* kFields =
    R"(<pivotFields count="3"><pivotField axis="axisRow"/><pivotField axis="axisRow" outline="0"/><pivotField dataField="1"/></pivotFields>)";

class PivotParts : public pelto::test::TempDirTest {
 protected:
  EngineResult<std::vector<PivotRecord>> read(Entries parts, const std::string& sheet_rels) {
    parts.emplace_back("xl/worksheets/sheet1.xml", worksheet("<sheetData/>"));
    parts.emplace_back("xl/worksheets/_rels/sheet1.xml.rels", sheet_rels);
    auto archive = open_package(temp_, parts, "book" + std::to_string(++books_) + ".xlsx");
    EXPECT_TRUE(archive.has_value());
    return read_pivot_tables(*archive, "xl/worksheets/sheet1.xml");
  }
  int books_ = 0;
};

TEST_F(PivotParts, ReadsLocationTotalsStyleRowKindsAndCache) {
  auto records = read(
      {{"xl/pivotTables/pivotTable2.xml",
        pivot(
            R"(rowGrandTotals="0")",
            R"(<location ref="$A$3:$C$20" firstHeaderRow="1" firstDataRow="0" firstDataCol="+2"/>)" +
                std::string(kFields) +
                R"(<rowFields count="2"><field x="0"/><field x="1"/></rowFields>)"
                R"(<rowItems><i/><i r="1"/><i t="default"/><i t="sum" r="1"/><i t="grand"/><i t="blank"/><i r="x"/></rowItems>)"
                R"(<pivotTableStyleInfo name="PivotStyleLight16" showRowStripes="1" showColStripes="true"/>)")},
       {"xl/pivotTables/_rels/pivotTable2.xml.rels",
        relationships(
            {{"rId1", "pivotCacheDefinition", "../pivotCache/pivotCacheDefinition1.xml"}})},
       {"xl/pivotTables/pivotTable1.xml",
        pivot(
            "",
            R"(<location ref="E1:F4" firstDataRow="-1" firstDataCol=""/>)"
            R"(<pivotFields count="2"><pivotField axis="axisRow" outline="0"/><pivotField/></pivotFields>)"
            R"(<rowFields count="2"><field x="-2"/><field x="0"/></rowFields>)"
            R"(<rowItems><i/><i r="1"/></rowItems>)")},
       {"xl/pivotTables/pivotTable3.xml", pivot("", R"(<location firstDataRow="1"/>)")}},
      relationships({{"rId3", "pivotTable", "../pivotTables/pivotTable2.xml"},
                     {"rId1", "pivotTable", "../pivotTables/pivotTable1.xml"},
                     {"rId4", "pivotTable", "../pivotTables/pivotTable3.xml"},
                     {"rId2", "pivotTable", "../pivotTables/missing.xml"}}));
  ASSERT_TRUE(records.has_value()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  const PivotRecord& first = (*records)[0];
  EXPECT_EQ(first.path, "xl/pivotTables/pivotTable2.xml");
  EXPECT_EQ(first.cache_path, "xl/pivotCache/pivotCacheDefinition1.xml");
  EXPECT_EQ(first.location_ref, "$A$3:$C$20");
  EXPECT_EQ(first.first_data_row, 0u);
  EXPECT_EQ(first.first_data_col, 2u);
  EXPECT_FALSE(first.row_grand_totals);
  // Field 0 in outline form heads a subtotal block; the last field's lines are data.
  EXPECT_EQ(first.row_kinds, "sdttgbs");
  EXPECT_EQ(first.style_name, "PivotStyleLight16");
  EXPECT_TRUE(first.row_stripes);
  EXPECT_TRUE(first.column_stripes);

  const PivotRecord& second = (*records)[1];
  EXPECT_EQ(second.cache_path, std::nullopt);
  EXPECT_EQ(second.first_data_row, 1u);
  EXPECT_EQ(second.first_data_col, 1u);
  EXPECT_TRUE(second.row_grand_totals);
  // x -2 counts as outline form; field 1 (x 0) is tabular.
  EXPECT_EQ(second.row_kinds, "sd");
  EXPECT_EQ(second.style_name, std::nullopt);
  EXPECT_FALSE(second.row_stripes);

  const auto infos = resolve_pivot_styles(*records, {});
  EXPECT_TRUE(infos[0].styled);
  EXPECT_FALSE(infos[1].styled);
}

TEST_F(PivotParts, FaultsOfExistingPartsFail) {
  auto malformed = read({{"xl/pivotTables/pivotTable1.xml", "<pivotTableDefinition><location>"}},
                        relationships({{"rId1", "pivotTable", "../pivotTables/pivotTable1.xml"}}));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message.rfind("Invalid XML in xl/pivotTables/pivotTable1.xml: ", 0),
            0u)
      << malformed.error().message;
  auto escaping = read({}, relationships({{"rId1", "pivotTable", "../../../p.xml"}}));
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().message, "OOXML relationship escapes the package.");
  auto bad_cache =
      read({{"xl/pivotTables/pivotTable1.xml", pivot("", R"(<location ref="A1"/>)")},
            {"xl/pivotTables/_rels/pivotTable1.xml.rels",
             relationships({{"rId1", "pivotCacheDefinition", "http://example.com/x"}})}},
           relationships({{"rId1", "pivotTable", "../pivotTables/pivotTable1.xml"}}));
  ASSERT_FALSE(bad_cache.has_value());
  EXPECT_EQ(bad_cache.error().message, "OOXML relationship target is malformed or unsafe.");
}

}  // namespace
}  // namespace xlsx_engine
