#pragma once
// Test-only: the parts of a small workbook package, to be written with
// testing_package::write_package.

#include <string>
#include <utility>
#include <vector>

#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine::testing_workbook {

using testing_package::Entries;

inline constexpr const char* kSheetNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

struct TestSheet {
  std::string name;
  std::string xml;                                               // the whole worksheet part
  std::vector<std::pair<std::string, std::string>> extra_parts;  // name, text
  std::string rels;  // the worksheet's relationships part, when not empty
};

struct TestRelationship {
  std::string id;
  std::string type;  // the last segment of the officeDocument type, "table" for tables
  std::string target;
};

// A relationships part holding the relationships in this order.
inline std::string relationships(const std::vector<TestRelationship>& rels) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& rel : rels) {
    const std::string type = rel.type.find('/') == std::string::npos
                                 ? "http://schemas.openxmlformats.org/officeDocument/2006/"
                                   "relationships/" +
                                       rel.type
                                 : rel.type;
    out +=
        "<Relationship Id=\"" + rel.id + "\" Type=\"" + type + "\" Target=\"" + rel.target + "\"/>";
  }
  return out + "</Relationships>";
}

inline std::string worksheet(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><worksheet )") + kSheetNs + ">" +
         body + "</worksheet>";
}

inline Entries workbook_entries(const std::vector<TestSheet>& sheets,
                                const std::string& defined_names = "") {
  Entries e;
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)";
  e.emplace_back("[Content_Types].xml", types);
  e.emplace_back(
      "_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  std::string wb =
      std::string(R"(<?xml version="1.0" encoding="UTF-8"?><workbook )") + kSheetNs + "><sheets>";
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const auto n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels +=
        "<Relationship Id=\"rId" + n +
        "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
        "Target=\"worksheets/sheet" +
        n + ".xml\"/>";
    e.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].xml);
    if (!sheets[i].rels.empty())
      e.emplace_back("xl/worksheets/_rels/sheet" + n + ".xml.rels", sheets[i].rels);
    for (const auto& part : sheets[i].extra_parts) e.push_back(part);
  }
  wb += "</sheets>";
  if (!defined_names.empty()) wb += "<definedNames>" + defined_names + "</definedNames>";
  wb += "</workbook>";
  rels += "</Relationships>";
  e.emplace_back("xl/workbook.xml", wb);
  e.emplace_back("xl/_rels/workbook.xml.rels", rels);
  return e;
}

inline TestSheet simple_sheet(const std::string& name) {
  return TestSheet{
      name,
      worksheet(
          R"(<dimension ref="A1:B2"/><sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row></sheetData>)"),
      {},
      {}};
}

}  // namespace xlsx_engine::testing_workbook
