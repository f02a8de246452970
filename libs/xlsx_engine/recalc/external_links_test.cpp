#include "xlsx_engine/recalc/external_links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "xlsx_engine/package/external_links.hpp"
#include "xlsx_engine/recalc/test_books.hpp"

namespace xlsx_engine {
namespace {

using namespace testing_recalc;
using nlohmann::json;

struct Link {
  std::string rel_id;  // empty: the externalReference names an id the workbook does not have
  std::string target;
  std::vector<std::string> sheets;
};

// A workbook of the sheets whose externalReferences are the links, in order.
testing_package::Entries linked_book(const std::vector<TestSheet>& sheets,
                                     const std::vector<Link>& links) {
  auto entries = book_entries(sheets);
  std::string refs = "<externalReferences>", rels;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto n = std::to_string(i + 1);
    const auto id = links[i].rel_id.empty() ? "rIdMissing" + n : links[i].rel_id;
    refs += "<externalReference r:id=\"" + id + "\"/>";
    if (links[i].rel_id.empty()) continue;
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + kOfficeRel +
            "/externalLink\" Target=\"externalLinks/externalLink" + n + ".xml\"/>";
    std::string names;
    for (const auto& s : links[i].sheets) names += "<sheetName val=\"" + s + "\"/>";
    entries.emplace_back("xl/externalLinks/externalLink" + n + ".xml",
                         std::string("<externalLink xmlns=\"") + kMain +
                             "\"><externalBook xmlns:r=\"" + kOfficeRel +
                             "\" r:id=\"rId1\"><sheetNames>" + names +
                             "</sheetNames></externalBook></externalLink>");
    entries.emplace_back("xl/externalLinks/_rels/externalLink" + n + ".xml.rels",
                         std::string("<Relationships xmlns=\"") + kRels +
                             "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRel +
                             "/externalLinkPath\" Target=\"" + links[i].target +
                             "\" TargetMode=\"External\"/></Relationships>");
  }
  for (auto& [name, text] : entries) {
    if (name == "xl/workbook.xml")
      text.replace(text.find("</sheets>"), 9, "</sheets>" + refs + "</externalReferences>");
    if (name == "xl/_rels/workbook.xml.rels") text.insert(text.find("</Relationships>"), rels);
  }
  return entries;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExternalLinksTest : public ::testing::Test {
 protected:
  std::string write(const std::string& file, const testing_package::Entries& entries) {
    return testing_package::write_package(dir_, file, entries).string();
  }
  json command(const std::string& name, const std::string& path) {
    return engine_.request({{"command", name}, {"path", path}});
  }

  pelto::test::TempDir dir_;
  RecalcEngine engine_;
};

TEST_F(ExternalLinksTest, SourcesAreDerivedFromTheLinkTargets) {
  struct Case {
    const char* target;
    const char* workbook;
    std::optional<std::string> source;
  } cases[] = {
      {"file:///C:/Data/Book%201.xlsx", "/w/x/a.xlsx", "C:/Data/Book 1.xlsx"},
      {"file:///Users/a/b.xlsx", "/w/x/a.xlsx", "/Users/a/b.xlsx"},
      {"file://server/share/dir/b%20c.xlsx", "/w/x/a.xlsx", "\\\\server\\share\\dir\\b c.xlsx"},
      {"file://server", "/w/x/a.xlsx", std::nullopt},
      {"//server/share/b.xlsx", "/w/x/a.xlsx", "\\\\server\\share\\b.xlsx"},
      {"https://example.com/b.xlsx", "/w/x/a.xlsx", std::nullopt},
      {" ../other/./b.xlsx ", "/w/x/a.xlsx", "/w/other/b.xlsx"},
      {"b.xlsx", "a.xlsx", std::nullopt},
      {"C:\\Data\\b.xlsx", "/w/a.xlsx", "C:\\Data\\b.xlsx"},
      {"/abs/b.xlsx", "/w/a.xlsx", "/abs/b.xlsx"},
      {"file:///tmp/a%00b.xlsx", "/w/a.xlsx", std::string("/tmp/a\0b.xlsx", 13)},
      {"file:///tmp/100%.xlsx", "/w/a.xlsx", "/tmp/100%.xlsx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(external_link_source(c.target, c.workbook), c.source) << c.target;
  for (const auto* local : {"/tmp/b.xlsx", "rel/b.xlsx"}) EXPECT_TRUE(is_host_local_source(local));
  for (const auto* foreign : {"C:/Data/Book 1.xlsx", "c:x", "\\\\host\\share\\b.xlsx", ""})
    EXPECT_FALSE(is_host_local_source(foreign)) << foreign;
}

TEST_F(ExternalLinksTest, WindowsAndNulSourcesAreNeverLookedUp) {
  // Files planted where a lookup on this host would find them.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directories("C:/Data");
  dir_.write("C:/Data/Book 1.xlsx", "planted");
  dir_.write("C:/Data/Book%201.xlsx", "planted");
  dir_.write("a", "planted");
  const auto path =
      write("book.xlsx", linked_book({{"Sheet1", fml("A1", "[1]Sheet1!A1", "1")}},
                                     {{"rId10", "file:///C:/Data/Book%201.xlsx", {}},
                                      {"rId11", "C:/Data/Book%201.xlsx", {}},
                                      {"rId12", "file://" + (dir_ / "a%00b.xlsx").string(), {}}}));
  auto reply = command("read_external_links", path);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(reply["ok"]) << reply;
  ASSERT_EQ(reply["result"].size(), 3u);
  EXPECT_EQ(reply["result"][0]["source"], "C:/Data/Book 1.xlsx");
  for (const auto& link : reply["result"]) EXPECT_FALSE(link["reachable"]) << link;
}

TEST_F(ExternalLinksTest, LinksAreListedWithTheirIndicesAndSheets) {
  const auto path = write(
      "book.xlsx", linked_book({{"Sheet1", num("A1", "1")}},
                               {{"", "", {}}, {"rId10", "../src/b.xlsx", {"Prices", "Q&amp;A"}}}));
  auto list = command("list_external_links", path);
  ASSERT_TRUE(list["ok"]) << list;
  const auto source = (dir_.path().parent_path() / "src/b.xlsx").string();
  EXPECT_EQ(list["result"], (json{{"links",
                                   {{{"index", 2},
                                     {"rawTarget", "../src/b.xlsx"},
                                     {"sheetNames", {"Prices", "Q&A"}},
                                     {"source", source}}}}}));
  auto read = command("read_external_links", path);
  ASSERT_TRUE(read["ok"]) << read;
  EXPECT_EQ(read["result"][0]["index"], 2);
  EXPECT_EQ(read["result"][0]["reachable"], false);

  // Without links, without a workbook, and not a package.
  const auto plain = write("plain.xlsx", book_entries({{"Sheet1", num("A1", "1")}}));
  for (const auto& file : {plain, (dir_ / "none.xlsx").string()}) {
    EXPECT_EQ(command("list_external_links", file)["result"], (json{{"links", json::array()}}));
    EXPECT_EQ(command("read_external_links", file)["result"], json::array());
    EXPECT_EQ(command("read_external_link_usage", file)["result"],
              (json{{"links", json::array()}}));
  }
  EXPECT_EQ(error_of(command("update_external_links", (dir_ / "none.xlsx").string())).substr(0, 9),
            "io_error:");
  dir_.write("text.xlsx", "not a zip");
  for (const auto* name : {"list_external_links", "read_external_links", "read_external_link_usage",
                           "update_external_links"})
    EXPECT_TRUE(
        error_of(command(name, (dir_ / "text.xlsx").string())).starts_with("workbook_error"))
        << name;
}

TEST_F(ExternalLinksTest, UsageFindsTheCellsOfEachLink) {
  const std::string cells =
      fml("A1", "[1]Sheet1!A1+[2]Data!B2", "3") + fml("A2", "SUM([1]Sheet1!A1,[1]Sheet1!A2)", "4") +
      "<c r=\"A3\" t=\"s\"><f>[2]Data!A1</f><v>3</v></c>" +
      "<c r=\"B1\"><f t=\"shared\" si=\"0\" ref=\"B1:B2\">'[1]My Sheet'!A1*2</f><v>8</v></c>" +
      "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>9</v></c>" + fml("C1", "\"x[1]\"&[3]", "", "str") +
      fml("C2", "[2]Data!A1=1", "1", "b") + fml("C3", "[2]Data!A9", "#REF!", "e") +
      fml("C4", "[2]Data!A8", "hi", "str");
  const auto plain = write("plain.xlsx", book_entries({{"Sheet1", cells}}));
  const auto prefixed = write("prefixed.xlsx", book_entries({{"Sheet1", cells, "x"}}));
  auto cell = [](const char* sheet, int row, int col, json value) {
    return json{{"sheet", sheet}, {"row", row}, {"column", col}, {"value", value}};
  };
  const json want = {{"links",
                      {{{"index", 1},
                        {"cells",
                         {cell("Sheet1", 0, 0, {{"kind", "number"}, {"value", 3}}),
                          cell("Sheet1", 0, 1, {{"kind", "number"}, {"value", 8}}),
                          cell("Sheet1", 1, 0, {{"kind", "number"}, {"value", 4}}),
                          cell("Sheet1", 1, 1, {{"kind", "number"}, {"value", 9}})}}},
                       {{"index", 2},
                        {"cells",
                         {cell("Sheet1", 0, 0, {{"kind", "number"}, {"value", 3}}),
                          cell("Sheet1", 1, 2, {{"kind", "bool"}, {"value", true}}),
                          cell("Sheet1", 2, 0, {{"kind", "number"}, {"value", 3}}),
                          cell("Sheet1", 2, 2, {{"kind", "error"}, {"value", "#REF!"}}),
                          cell("Sheet1", 3, 2, {{"kind", "text"}, {"value", "hi"}})}}}}}};
  for (const auto& path : {plain, prefixed}) {
    auto reply = command("read_external_link_usage", path);
    ASSERT_TRUE(reply["ok"]) << reply;
    EXPECT_EQ(reply["result"], want) << path;
  }
}

TEST_F(ExternalLinksTest, UpdateRecomputesFromReachableSources) {
  // The linked workbook: a 2x2 block, a formula, an error and a text.
  const auto source = write(
      "source.xlsx",
      book_entries({{"Sheet1", num("A1", "10") + num("B1", "20") + num("A2", "30") +
                                   num("B2", "40") + fml("C1", "A1*2", "0") +
                                   "<c r=\"D1\" t=\"e\"><v>#N/A</v></c>" + str("D2", "say \"hi\"")},
                    {"Other", num("A1", "1")}}));
  const auto fifo = (dir_ / "fifo.xlsx").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto path = write(
      "book.xlsx",
      linked_book(
          {{"Sheet1",
            fml("A1", "[1]Sheet1!A1*2", "5") + fml("A2", "SUM([1]sheet1!$A$1:B2)", "1") +
                fml("A3", "INDEX([1]Sheet1!A1:B2,2,1)+ROWS([1]Sheet1!A1:B2)", "1") +
                fml("A4", "SUM([1]Sheet1!A:A)", "1") + fml("A5", "[1]Sheet1!D1", "7") +
                fml("A6", "[2]Sheet1!A1", "11") + fml("A7", "SUM([1]Sheet1!A1:Z3000)", "12") +
                fml("A8", "[1]Sheet1!C1+[1]Other!A1", "1") + fml("A9", "A1+1", "6") +
                fml("B1", "[1]Sheet1!D2&\"!\"", "x", "str") + fml("B2", "[3]Sheet1!A1", "13") +
                fml("B3", "[4]Sheet1!A1", "14") + fml("B4", "SUM([1]Sheet1!2:2)", "1")}},
          {{"rId10", "source.xlsx", {"Sheet1", "Other"}},
           {"rId11", "missing.xlsx", {"Sheet1"}},
           {"rId12", fifo, {"Sheet1"}},
           {"rId13", "/dev/zero", {"Sheet1"}}}));
  const auto before = file_bytes(path);
  auto reply = command("update_external_links", path);
  ASSERT_TRUE(reply["ok"]) << reply;
  EXPECT_EQ(file_bytes(path), before);
  const auto& result = reply["result"];
  ASSERT_EQ(result["links"].size(), 4u);
  EXPECT_TRUE(result["links"][0]["reachable"]);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(result["links"][i]["reachable"]) << result["links"][i];
  std::vector<std::string> got;
  for (const auto& c : result["cells"])
    got.push_back(std::to_string(c["row"].get<int>()) + "," +
                  std::to_string(c["column"].get<int>()) + " " + c["formatted"].get<std::string>() +
                  " " + c["formula"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "0,0 20 [1]Sheet1!A1*2", "0,1 say \"hi\"! [1]Sheet1!D2&\"!\"",
                     "1,0 100 SUM([1]sheet1!$A$1:B2)", "1,1 13 [3]Sheet1!A1",
                     "2,0 32 INDEX([1]Sheet1!A1:B2,2,1)+ROWS([1]Sheet1!A1:B2)",
                     "2,1 14 [4]Sheet1!A1", "3,0 40 SUM([1]Sheet1!A:A)",
                     "3,1 70 SUM([1]Sheet1!2:2)", "4,0 7 [1]Sheet1!D1", "5,0 11 [2]Sheet1!A1",
                     "6,0 12 SUM([1]Sheet1!A1:Z3000)", "7,0 21 [1]Sheet1!C1+[1]Other!A1"}));
  EXPECT_EQ(result["cells"][0]["number"], 20);
  EXPECT_EQ(result["cells"][0]["kind"], "number");
  EXPECT_EQ(result["cells"][1]["number"], nullptr);
  EXPECT_EQ(result["cells"][1]["kind"], "text");
  (void)source;
}

}  // namespace
}  // namespace xlsx_engine
