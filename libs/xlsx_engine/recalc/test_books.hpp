#pragma once
// Test-only: small xlsx packages written by hand, and an engine whose
// recalculation services the test can inspect.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/engine/engine.hpp"
#include "xlsx_engine/engine/handlers.hpp"
#include "xlsx_engine/parts/test_package.hpp"
#include "xlsx_engine/recalc/recalc_cells.hpp"

namespace xlsx_engine::testing_recalc {

inline constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRels = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kOfficeRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct TestSheet {
  TestSheet(std::string n, std::string c, std::string p = "")
      : name(std::move(n)), cells(std::move(c)), prefix(std::move(p)) {}
  std::string name;
  std::string cells;   // the c elements of one row, or whole rows
  std::string prefix;  // namespace prefix of the worksheet's elements ("" or "x")
};

inline std::string worksheet_xml(const TestSheet& sheet) {
  const std::string p = sheet.prefix.empty() ? "" : sheet.prefix + ":";
  const std::string decl = sheet.prefix.empty() ? "xmlns" : "xmlns:" + sheet.prefix;
  std::string cells = sheet.cells;
  if (!sheet.prefix.empty()) {
    // <c ...> -> <x:c ...>, <f> -> <x:f>, <v> -> <x:v>
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out.push_back(cells[i]);
      if (cells[i] == '<') {
        if (i + 1 < cells.size() && cells[i + 1] == '/') {
          out.push_back('/');
          ++i;
        }
        out += p;
      }
    }
    cells = out;
  }
  std::string body = cells.find("row") == std::string::npos
                         ? "<" + p + "row r=\"1\">" + cells + "</" + p + "row>"
                         : cells;
  return "<" + p + "worksheet " + decl + "=\"" + kMain + "\"><" + p + "sheetData>" + body + "</" +
         p + "sheetData></" + p + "worksheet>";
}

inline testing_package::Entries book_entries(const std::vector<TestSheet>& sheets,
                                             bool date1904 = false,
                                             const std::string& defined_names = "") {
  testing_package::Entries entries;
  entries.emplace_back("_rels/.rels",
                       std::string("<Relationships xmlns=\"") + kRels +
                           "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRel +
                           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  std::string workbook = std::string("<workbook xmlns=\"") + kMain + "\" xmlns:r=\"" + kOfficeRel +
                         "\">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>";
  std::string rels = std::string("<Relationships xmlns=\"") + kRels + "\">";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto n = std::to_string(i + 1);
    std::string name;
    for (char c : sheets[i].name) name += c == '\'' ? std::string("&apos;") : std::string(1, c);
    workbook += "<sheet name=\"" + name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kOfficeRel +
            "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    entries.emplace_back("xl/worksheets/sheet" + n + ".xml", worksheet_xml(sheets[i]));
  }
  workbook += "</sheets>";
  if (!defined_names.empty()) workbook += "<definedNames>" + defined_names + "</definedNames>";
  workbook += "</workbook>";
  entries.emplace_back("xl/workbook.xml", workbook);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
  return entries;
}

inline std::string num(const std::string& ref, const std::string& v) {
  return "<c r=\"" + ref + "\"><v>" + v + "</v></c>";
}
inline std::string str(const std::string& ref, const std::string& v) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + v + "</t></is></c>";
}
// A formula cell with its cached value; `type` is the cell's t attribute ("" for a number).
inline std::string fml(const std::string& ref, const std::string& formula, const std::string& v,
                       const std::string& type = "") {
  std::string f;
  for (char c : formula) {
    if (c == '&')
      f += "&amp;";
    else if (c == '<')
      f += "&lt;";
    else if (c == '>')
      f += "&gt;";
    else
      f.push_back(c);
  }
  return "<c r=\"" + ref + "\"" + (type.empty() ? "" : " t=\"" + type + "\"") + "><f>" + f +
         "</f>" + (v.empty() ? "" : "<v>" + v + "</v>") + "</c>";
}

// An engine with the real recalculation services, reachable for their counters.
struct RecalcEngine {
  EngineConversionServices* services = new EngineConversionServices;
  EngineState state{std::unique_ptr<ConversionServices>(services)};
  RecalcEngine() { install_workbook_handlers(state); }

  nlohmann::json request(const nlohmann::json& body) {
    nlohmann::json r = body;
    r["version"] = 1;
    if (!r.contains("requestId")) r["requestId"] = "r";
    auto reply = xlsx_engine_request(state, r.dump());
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }

  nlohmann::json recalc(const std::string& path, nlohmann::json edits = nlohmann::json::array(),
                        nlohmann::json reads = nlohmann::json::array(), bool stale = false) {
    nlohmann::json body{
        {"command", "recalc_cells"}, {"path", path}, {"edits", edits}, {"reads", reads}};
    if (stale) body["reportStale"] = true;
    return request(body);
  }
};

inline nlohmann::json edit(const std::string& sheet, int row, int col, const std::string& input) {
  return {{"sheet", sheet}, {"row", row}, {"column", col}, {"input", input}};
}
inline nlohmann::json read(const std::string& sheet, std::uint64_t r1, std::uint64_t r2,
                           std::uint64_t c1, std::uint64_t c2) {
  return {{"sheet", sheet},
          {"range", {{"startRow", r1}, {"endRow", r2}, {"startColumn", c1}, {"endColumn", c2}}}};
}

// The reply's error message, or "" for a success.
inline std::string error_of(const nlohmann::json& reply) {
  if (reply.value("ok", false)) return "";
  return reply["error"]["code"].get<std::string>() + ": " +
         reply["error"]["message"].get<std::string>();
}

}  // namespace xlsx_engine::testing_recalc
