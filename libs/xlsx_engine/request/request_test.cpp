#include "xlsx_engine/request/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xlsx_engine {
namespace {

struct Refused {
  const char* text;
  const char* fault;  // a piece the reader's description must hold
};

TEST(RequestReader, RefusesMalformedRequests) {
  const std::vector<Refused> cases = {
      {R"([1,2])", "invalid type: sequence"},
      {R"(42)", "invalid type: integer `42`"},
      {"", "parse error"},
      {"   ", "parse error"},
      {R"({"version":1,"requestId":"a","command":"close","sessionId":"s"} x)", "parse error"},
      {R"({"version":300,"requestId":"a","command":"close","sessionId":"s"})",
       "invalid value: integer `300`, expected u8"},
      {R"({"version":"1","requestId":"a","command":"close","sessionId":"s"})",
       "invalid type: string \"1\", expected u8"},
      {R"({"version":1.5,"requestId":"a","command":"close","sessionId":"s"})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"version":1.0,"requestId":"a","command":"close","sessionId":"s"})",
       "invalid type: floating point `1.0`"},
      {R"({"version":-1,"requestId":"a","command":"close","sessionId":"s"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"version":256,"requestId":"a","command":"close","sessionId":"s"})", "expected u8"},
      {R"({"version":1,"version":1,"requestId":"a","command":"close","sessionId":"s"})",
       "duplicate field `version`"},
      {R"({"version":1,"requestId":"a","requestId":"b","command":"close","sessionId":"s"})",
       "duplicate field `requestId`"},
      {R"({"requestId":"a"})", "missing field `version`"},
      {R"({"version":1})", "missing field `requestId`"},
      {R"({"version":1,"requestId":7,"command":"close","sessionId":"s"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"version":1,"requestId":"a"})", "missing field `command`"},
      {R"({"version":1,"requestId":"a","command":"close","command":"close","sessionId":"s"})",
       "duplicate field `command`"},
      {R"({"version":1,"requestId":"a","command":"Open","path":"/x"})",
       "unknown variant `Open`, expected one of `open`, `read_range`"},
      {R"({"version":1,"requestId":"a","command":"explode"})", "unknown variant `explode`"},
      {R"({"version":1,"requestId":"a","command":18})", "variant index 0 <= i < 18"},
      {R"({"version":1,"requestId":"a","command":null})", "invalid type: null"},
      {R"({"version":1,"requestId":"a","command":"read_range","sessionId":"s","sheetId":"t","range":[0,1,2]})",
       "invalid length 3, expected struct CellRange with 4 elements"},
      {R"({"version":1,"requestId":"a","command":"read_range","sessionId":"s","sheetId":"t","range":[0,1,2,3,4]})",
       "invalid length 5"},
      {R"({"version":1,"requestId":"a","command":"read_range","sessionId":"s","sheetId":"t","range":{"startRow":0,"endRow":1,"startColumn":0}})",
       "missing field `endColumn`"},
      {R"({"version":1,"requestId":"a","command":"save_archive","sourcePath":"a","targetPath":"b","replacements":[],"removals":null,"additions":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"version":1,"requestId":"a","command":"save_archive","sourcePath":"a","targetPath":"b","replacements":[],"additions":[]})",
       "missing field `removals`"},
      {R"({"version":1,"requestId":"a","command":"open","path":"a","path":"b"})",
       "duplicate field `path`"},
      {R"({"version":1,"requestId":"a","command":"open","path":"a","locale":null})",
       "invalid type: null, expected a string"},
      {R"({"version":1,"requestId":"a","command":"find_cells","sessionId":"s","query":"q","limit":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":1,"requestId":"a","command":"find_cells","sessionId":"s","query":"q","lookIn":"Formulas"})",
       "unknown variant `Formulas`, expected one of `values`, `formulas`, `formulas_only`, `both`"},
      {R"({"version":1,"requestId":"a","command":"find_cells","sessionId":"s","query":"q","lookIn":1})",
       "invalid type: integer `1`"},
      {R"({"version":1,"requestId":"a","command":"find_cells","sessionId":"s","query":"q","lookIn":{"both":1}})",
       "invalid type: integer `1`"},
      {R"({"version":1,"requestId":"a","command":"recalc_cells","path":"p","edits":[{"sheet":"S","row":4294967296,"column":0,"input":"1"}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"requestId":"a","command":"close","SessionId":"s"})",
       "missing field `sessionId`"},
      {R"({"version":1,"requestId":"a","command":"read_formula_cells","sessionId":"s"})",
       "missing field `sheetId`"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.fault), std::string::npos)
        << c.text << "\n  gave: " << r.error().message;
  }
}

TEST(RequestReader, MissingVersionIsReportedBeforeMissingRequestId) {
  auto r = deserialize_request(R"({"path":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `version`");
}

TEST(RequestReader, FaultsAreMetInTextOrderThenTrailingTextLast) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A missing or unknown command is reported before the text that trails the request.
      {R"({"version":1,"requestId":"a"} x)", "missing field `command`"},
      {R"({"version":1,"requestId":"a","command":"nope"}})", "unknown variant `nope`"},
      // Envelope keys are checked as they are read, before later syntax faults.
      {R"({"version":300,"requestId":"a",)", "invalid value: integer `300`, expected u8"},
      {R"({"requestId":5,"version":)", "invalid type: integer `5`, expected a string"},
      {R"({"version":1,"version":)", "duplicate field `version`"},
      {R"({"version":{"a":1},)", "invalid type: map, expected u8"},
      {R"({"x":[1,2,,"version":1})", "syntax error"},
      {R"({"version":1,"requestId":"a","command":"close","sessionId":"s"} x)",
       "expected end of input"},
      {R"({"version":1,"requestId":"a","command":"close","sessionId":"s"}{})",
       "expected end of input"},
  };
  for (const auto& [text, fault] : cases) {
    auto r = deserialize_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message.find(fault), std::string::npos)
        << text << "\n  gave: " << r.error().message;
  }
  // A nested key named like an envelope key is the command's business only.
  auto nested = deserialize_request(
      R"({"extra":{"version":"x","requestId":[]},"version":1,"requestId":"r","command":"close","sessionId":"s"})");
  ASSERT_TRUE(nested) << nested.error().message;
  EXPECT_TRUE(deserialize_request(
      "\n\t {\"version\":1,\"requestId\":\"r\",\"command\":\"close\",\"sessionId\":\"s\"} \r\n"));
}

TEST(RequestReader, ReadsCloseInAnyKeyOrder) {
  for (
      const char* text : {
          R"({"version":1,"requestId":"r1","command":"close","sessionId":"s1"})",
          R"({"sessionId":"s1","command":"close","requestId":"r1","version":1})",
          R"(  {"command":"close","version":1,"sessionId":"s1","requestId":"r1"} )",
          R"({"version":1,"requestId":"r1","command":2,"sessionId":"s1","range":[1,2],"extra":{"a":[null]}})",
      }) {
    auto r = deserialize_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->request_id, "r1");
    ASSERT_EQ(r->command.index(), 2u) << text;
    EXPECT_EQ(std::get<CloseCommand>(r->command).session_id, "s1");
  }
}

TEST(RequestReader, FillsDefaults) {
  auto open =
      deserialize_request(R"({"version":1,"requestId":"r","command":"open","path":"/a.xlsx"})");
  ASSERT_TRUE(open);
  const auto& o = std::get<OpenCommand>(open->command);
  EXPECT_EQ(o.path, "/a.xlsx");
  EXPECT_EQ(o.locale, "zh");
  EXPECT_FALSE(o.short_date_format);

  auto open_null = deserialize_request(
      R"({"version":1,"requestId":"r","command":"open","path":"p","shortDateFormat":null,"locale":"en"})");
  ASSERT_TRUE(open_null);
  EXPECT_FALSE(std::get<OpenCommand>(open_null->command).short_date_format);
  EXPECT_EQ(std::get<OpenCommand>(open_null->command).locale, "en");

  auto find = deserialize_request(
      R"({"version":1,"requestId":"r","command":"find_cells","sessionId":"s","query":"q"})");
  ASSERT_TRUE(find);
  const auto& f = std::get<FindCellsCommand>(find->command);
  EXPECT_FALSE(f.sheet_id);
  EXPECT_FALSE(f.match_case);
  EXPECT_FALSE(f.match_entire_cell);
  EXPECT_FALSE(f.wildcards);
  EXPECT_EQ(f.look_in, LookIn::Formulas);
  EXPECT_FALSE(f.resume_at);
  EXPECT_EQ(f.limit, 100000u);

  auto recalc =
      deserialize_request(R"({"version":1,"requestId":"r","command":"recalc_cells","path":"p"})");
  ASSERT_TRUE(recalc);
  const auto& rc = std::get<RecalcCellsCommand>(recalc->command);
  EXPECT_TRUE(rc.edits.empty());
  EXPECT_TRUE(rc.reads.empty());
  EXPECT_FALSE(rc.report_stale);

  auto save = deserialize_request(
      R"({"version":1,"requestId":"r","command":"save_archive","sourcePath":"a","targetPath":"b","replacements":[],"removals":[],"additions":[]})");
  ASSERT_TRUE(save);
  EXPECT_TRUE(std::get<SaveArchiveCommand>(save->command).stream_patches.empty());
}

TEST(RequestReader, ReadsSubRecordsInObjectAndArrayForms) {
  auto range = deserialize_request(
      R"({"version":1,"requestId":"r","command":"read_range","sessionId":"s","sheetId":"t","range":[0,9,0,3]})");
  ASSERT_TRUE(range);
  EXPECT_EQ(std::get<ReadRangeCommand>(range->command).range, (CellRange{0, 9, 0, 3}));

  auto object_range = deserialize_request(
      R"({"version":1,"requestId":"r","command":"read_range","sessionId":"s","sheetId":"t","range":{"endColumn":3,"startColumn":1,"endRow":9,"startRow":2,"extra":true}})");
  ASSERT_TRUE(object_range);
  EXPECT_EQ(std::get<ReadRangeCommand>(object_range->command).range, (CellRange{2, 9, 1, 3}));

  auto find = deserialize_request(
      R"({"version":1,"requestId":"r","command":5,"sessionId":"s","sheetId":null,"query":"q","matchCase":true,"lookIn":{"both":null},"resumeAt":["sheet2",4,5],"limit":0})");
  ASSERT_TRUE(find) << find.error().message;
  const auto& f = std::get<FindCellsCommand>(find->command);
  EXPECT_TRUE(f.match_case);
  EXPECT_EQ(f.look_in, LookIn::Both);
  EXPECT_EQ(f.resume_at, (FindCursor{"sheet2", 4, 5}));
  EXPECT_EQ(f.limit, 0u);

  auto empty_object_variant = deserialize_request(
      R"({"version":1,"requestId":"r","command":"find_cells","sessionId":"s","query":"q","lookIn":{"formulas_only":{}}})");
  ASSERT_TRUE(empty_object_variant);
  EXPECT_EQ(std::get<FindCellsCommand>(empty_object_variant->command).look_in,
            LookIn::FormulasOnly);

  auto save = deserialize_request(
      R"({"version":1,"requestId":"r","command":"save_archive","sourcePath":"a","targetPath":"b","replacements":[["xl/a.xml","/tmp/a"]],"removals":["x"],"additions":[{"contentPath":"/tmp/b","name":"xl/b.xml"}],"streamPatches":[{"name":"xl/worksheets/sheet1.xml","patchPath":"/tmp/p"}]})");
  ASSERT_TRUE(save) << save.error().message;
  const auto& s = std::get<SaveArchiveCommand>(save->command);
  EXPECT_EQ(s.replacements, (std::vector<EntryContent>{{"xl/a.xml", "/tmp/a"}}));
  EXPECT_EQ(s.removals, (std::vector<std::string>{"x"}));
  EXPECT_EQ(s.additions, (std::vector<EntryContent>{{"xl/b.xml", "/tmp/b"}}));
  EXPECT_EQ(s.stream_patches,
            (std::vector<StreamPatchEntry>{{"xl/worksheets/sheet1.xml", "/tmp/p"}}));

  auto recalc = deserialize_request(
      R"({"version":1,"requestId":"r","command":"recalc_cells","path":"p","edits":[["Sheet1",4294967295,2,"=A1"]],"reads":[{"sheet":"Sheet1","range":[0,1,0,1]}],"reportStale":true})");
  ASSERT_TRUE(recalc) << recalc.error().message;
  const auto& rc = std::get<RecalcCellsCommand>(recalc->command);
  EXPECT_EQ(rc.edits, (std::vector<RecalcEdit>{{"Sheet1", 4294967295u, 2, "=A1"}}));
  EXPECT_EQ(rc.reads, (std::vector<RecalcRead>{{"Sheet1", CellRange{0, 1, 0, 1}}}));
  EXPECT_TRUE(rc.report_stale);
}

TEST(RequestReader, EveryCommandReadsByNameAndPosition) {
  // The least request of each command, in command order.
  const std::vector<std::string> keys = {
      R"("path":"p")",
      R"("sessionId":"s","sheetId":"t","range":[0,0,0,0])",
      R"("sessionId":"s")",
      R"("sessionId":"s","visualId":"v")",
      R"("sessionId":"s","sheetId":"t")",
      R"("sessionId":"s","query":"q")",
      R"("sessionId":"s","sheetId":"t")",
      R"("targetRequestId":"x")",
      R"("path":"p")",
      R"("path":"p","entries":["a"],"outputDir":"o")",
      R"("path":"p","entries":[],"needle":"n")",
      R"("path":"p","targetPath":"t")",
      R"("sourcePath":"a","targetPath":"b","replacements":[],"removals":[],"additions":[])",
      R"("path":"p")",
      R"("path":"p")",
      R"("path":"p")",
      R"("path":"p")",
      R"("path":"p")",
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (const std::string& command :
         {"\"" + std::string(kCommandNames[i]) + "\"", std::to_string(i)}) {
      std::string text =
          R"({"version":1,"requestId":"r","command":)" + command + "," + keys[i] + "}";
      auto r = deserialize_request(text);
      ASSERT_TRUE(r) << text << ": " << r.error().message;
      EXPECT_EQ(r->command.index(), i) << text;
      EXPECT_EQ(command_name(r->command), kCommandNames[i]);
    }
  }
}

}  // namespace
}  // namespace xlsx_engine
