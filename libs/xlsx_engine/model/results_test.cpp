#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "xlsx_engine/model/result_builders.hpp"

namespace xlsx_engine {
namespace {

template <class T>
std::string dump_ok(const EngineResult<T>& r) {
  EXPECT_TRUE(r.has_value());
  return r ? pelto::json::dump(*r) : std::string();
}

TEST(Results, OpenResultKeysAndPresence) {
  OpenResult open;
  open.session_id = "s-1";
  open.name = "book.xlsx";
  open.entry_count = 9;
  open.theme_colors = std::vector<std::string>{"#FFFFFF"};
  open.theme_fonts = ThemeFonts{"Cambria", "Calibri", std::nullopt};
  EXPECT_EQ(dump_ok(build_response<OpenResult>(open)),
            R"({"activeTab":0,"definedNames":[],"dxfStyles":[],"entryCount":9,"name":"book.xlsx",)"
            R"("sessionId":"s-1","sheets":[],"styles":[],"themeColors":["#FFFFFF"],)"
            R"("themeFonts":{"major":"Cambria","minor":"Calibri"},"visuals":[]})");

  open.date1904 = true;
  open.theme_colors = std::vector<std::string>{};  // an empty list is no theme colours
  open.workbook_protection = WorkbookProtectionInfo{true, false};
  open.short_date_format = "yyyy-mm-dd";
  open.normal_font_name = "Calibri";
  const auto j = *build_response<OpenResult>(open);
  EXPECT_EQ(j.at("date1904"), true);
  EXPECT_FALSE(j.contains("themeColors"));
  EXPECT_EQ(pelto::json::dump(j.at("workbookProtection")),
            R"({"hasPassword":false,"lockStructure":true})");
  EXPECT_EQ(j.at("shortDateFormat"), "yyyy-mm-dd");
  EXPECT_EQ(j.at("normalFontName"), "Calibri");
}

TEST(Results, ReadRangeWritesEverySheetKey) {
  ReadRangeResult r;
  r.row_breaks = {4};
  r.rows = {RowProperty{0, {}, false, false, {}, false, {}}};
  EXPECT_EQ(dump_ok(build_response<ReadRangeResult>(r)),
            R"({"autoFilter":null,"autoFilterColumns":[],"cells":[],"colBreaks":[],)"
            R"("conditionalRules":[],"dataValidations":[],"hyperlinks":[],)"
            R"("indexedThroughRow":null,"indexingComplete":false,"merges":[],"pageSetup":null,)"
            R"("protectedRanges":[],"rowBreaks":[4],"rows":[{"hidden":false,"row":0}],)"
            R"("sheetProtection":null})");
  r.indexed_through_row = 255;
  r.auto_filter = CellRange{0, 9, 0, 3};
  const auto j = *build_response<ReadRangeResult>(r);
  EXPECT_EQ(j.at("indexedThroughRow"), 255);
  EXPECT_EQ(pelto::json::dump(j.at("autoFilter")),
            R"({"endColumn":3,"endRow":9,"startColumn":0,"startRow":0})");
}

TEST(Results, SmallResults) {
  FindCellsResult find;
  find.complete = true;
  FindMatch match;
  match.sheet_id = "s1";
  match.row = 1;
  match.value = CellValue{2.0};
  match.value_text = "2";
  find.matches = {match, FindMatch{"s1", 2, 0, std::nullopt, std::nullopt, "=A1"}};
  EXPECT_EQ(
      dump_ok(build_response<FindCellsResult>(find)),
      R"({"complete":true,"indexingComplete":false,"matches":[)"
      R"({"column":0,"row":1,"sheetId":"s1","value":2.0,"valueText":"2"},)"
      R"({"column":0,"formulaText":"=A1","row":2,"sheetId":"s1","value":null,"valueText":null}]})");
  find.next_cursor = FindNextCursor{"s2", 3, 4};
  EXPECT_EQ(pelto::json::dump(build_response<FindCellsResult>(find)->at("nextCursor")),
            R"({"column":4,"row":3,"sheetId":"s2"})");

  ReadRowOutlineResult outline;
  outline.rows = {RowOutlineEntry{3, 1, false, false}, RowOutlineEntry{4, 2, true, true}};
  EXPECT_EQ(dump_ok(build_response<ReadRowOutlineResult>(outline)),
            R"({"indexingComplete":false,"rows":[{"level":1,"row":3},)"
            R"({"collapsed":true,"hidden":true,"level":2,"row":4}]})");

  ReadFormulaCellsResult formulas;
  formulas.shared_groups = {
      SharedFormulaGroup{2, 0, 0, "=A1", std::nullopt,
                         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {2, 0}}},
      SharedFormulaGroup{5, 0, 2, "=A1+B1", CellRange{0, 2, 2, 2}, std::nullopt}};
  EXPECT_EQ(dump_ok(build_response<ReadFormulaCellsResult>(formulas)),
            R"({"cells":[],"indexingComplete":false,"sharedGroups":[)"
            R"({"cells":[[1,0],[2,0]],"column":0,"formula":"=A1","row":0,"si":2},)"
            R"({"column":2,"formula":"=A1+B1","range":{"endColumn":2,"endRow":2,)"
            R"("startColumn":2,"startRow":0},"row":0,"si":5}],"truncated":false})");

  EXPECT_EQ(dump_ok(build_close_response({})), R"({"closed":true})");
  EXPECT_EQ(dump_ok(build_response<ReadMediaResult>(ReadMediaResult{"AAEC", "image/png"})),
            R"({"base64":"AAEC","mediaType":"image/png"})");
  EXPECT_EQ(
      dump_ok(build_list_response<std::string>(std::vector<std::string>{"xl/a.xml"}, "matches")),
      R"({"matches":["xl/a.xml"]})");
  EXPECT_EQ(dump_ok(build_list_response<ExtractedEntry>(
                std::vector<ExtractedEntry>{{"xl/a.xml", "/tmp/entry-0.bin"}}, "entries")),
            R"({"entries":[{"name":"xl/a.xml","path":"/tmp/entry-0.bin"}]})");
  EXPECT_EQ(dump_ok(build_response<ConvertWorkbookResult>(ConvertWorkbookResult{2, 10})),
            R"({"cells":10,"sheets":2})");
  EXPECT_EQ(dump_ok(build_response<SaveArchiveResult>(
                SaveArchiveResult{{}, {ManifestEntry{"a", 1, 2, 3}}})),
            R"({"afterEntries":[{"compressedSize":1,"crc32":3,"name":"a","uncompressedSize":2}],)"
            R"("beforeEntries":[]})");
  EXPECT_EQ(dump_ok(build_list_response<ManifestEntry>(std::vector<ManifestEntry>{}, "entries")),
            R"({"entries":[]})");
}

TEST(Results, ExternalLinkUsageCachedValues) {
  const auto cell = [](CachedValue v) { return LinkUsageCell{"S", 0, 1, std::move(v)}; };
  ExternalLinkUsage usage{
      1,
      {cell({CachedValue::Kind::Number, 5.0, "", false}),
       cell({CachedValue::Kind::Text, 0, "x", false}), cell({CachedValue::Kind::Bool, 0, "", true}),
       cell({CachedValue::Kind::Error, 0, "#REF!", false}),
       cell({CachedValue::Kind::Missing, 0, "", false})}};
  const auto j =
      *build_list_response<ExternalLinkUsage>(std::vector<ExternalLinkUsage>{usage}, "links");
  std::vector<std::string> values;
  for (const auto& c : j.at("links").at(0).at("cells"))
    values.push_back(pelto::json::dump(c.at("value")));
  EXPECT_EQ(values, (std::vector<std::string>{
                        R"({"kind":"number","value":5.0})", R"({"kind":"text","value":"x"})",
                        R"({"kind":"bool","value":true})", R"({"kind":"error","value":"#REF!"})",
                        R"({"kind":"missing"})"}));
  EXPECT_EQ(pelto::json::dump(j.at("links").at(0).at("cells").at(0)),
            R"({"column":1,"row":0,"sheet":"S","value":{"kind":"number","value":5.0}})");
}

TEST(Results, RecalcAndLinkResults) {
  RecalcCellsResult recalc;
  recalc.cached = true;
  EXPECT_EQ(dump_ok(build_response<RecalcCellsResult>(recalc)), R"({"cached":true,"cells":[]})");
  recalc.audit_skipped = true;
  recalc.stale = std::vector<RecalcCell>{};
  EXPECT_EQ(dump_ok(build_response<RecalcCellsResult>(recalc)),
            R"({"auditSkipped":"date1904","cached":true,"cells":[],"stale":[]})");

  UpdateExternalLinksResult update;
  update.cells = {UpdatedLinkCell{"S", 1, 2, "3", std::nullopt, std::nullopt, "[1]S!A1"},
                  UpdatedLinkCell{"S", 1, 3, "x", 4.0, ValueKind::Text, "[1]S!B1"}};
  EXPECT_EQ(dump_ok(build_response<UpdateExternalLinksResult>(update)),
            R"({"cells":[{"column":2,"formatted":"3","formula":"[1]S!A1","number":null,"row":1,)"
            R"("sheet":"S"},{"column":3,"formatted":"x","formula":"[1]S!B1","kind":"text",)"
            R"("number":4.0,"row":1,"sheet":"S"}],"links":[]})");
  EXPECT_EQ(dump_ok(build_list_response<ExternalLinkInfo>(
                std::vector<ExternalLinkInfo>{
                    ExternalLinkInfo{0, "book2.xlsx", {}, "/tmp/book2.xlsx", true}},
                "links")),
            R"({"links":[{"index":0,"rawTarget":"book2.xlsx","reachable":true,"sheetNames":[],)"
            R"("source":"/tmp/book2.xlsx"}]})");
}

TEST(Results, HandlerErrorsPassThrough) {
  const EngineError error = EngineError::workbook("xl/workbook.xml is missing.");
  EXPECT_EQ(build_response<OpenResult>(std::unexpected(error)).error(), error);
  EXPECT_EQ(build_close_response(std::unexpected(EngineError::cancelled())).error(),
            EngineError::cancelled());
  EXPECT_EQ(
      build_response<ReadRangeResult>(std::unexpected(EngineError::invalid_request("x"))).error(),
      EngineError::invalid_request("x"));
}

}  // namespace
}  // namespace xlsx_engine
