#pragma once
// Test-only: workbooks of a few kilobytes that cost far more to read than their size, built at
// test time: one long shared string shown by every cell of a grid, one shared formula of many
// references over a grid, one cell of endless text, and OpenDocument cells repeated across
// rows and columns.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "xlsx_engine/package/libzip.hpp"

namespace xlsx_engine::costly_packages {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries deflated into a package at `path`; false when it cannot be written.
inline bool write_zip(const std::filesystem::path& path, const Entries& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  bool added = true;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    added = added && src && zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) >= 0;
  }
  return zip_close(z) == 0 && added;
}

inline constexpr const char* kMainNs =
    R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A one-sheet package ("Sheet1") of the sheet data given and, when not empty, the shared strings.
inline Entries one_sheet_book(const std::string& sheet_data,
                              const std::string& shared_strings = "") {
  Entries e;
  e.emplace_back(
      "[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/></Types>)");
  e.emplace_back(
      "_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  e.emplace_back(
      "xl/workbook.xml",
      fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><workbook {}><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)",
          kMainNs));
  e.emplace_back(
      "xl/_rels/workbook.xml.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)");
  e.emplace_back(
      "xl/worksheets/sheet1.xml",
      fmt::format(
          R"(<?xml version="1.0" encoding="UTF-8"?><worksheet {}><sheetData>{}</sheetData></worksheet>)",
          kMainNs, sheet_data));
  if (!shared_strings.empty()) {
    e.emplace_back("xl/sharedStrings.xml",
                   fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><sst {}>{}</sst>)", kMainNs,
                               shared_strings));
  }
  return e;
}

// "A1" of a 0-based row and column.
inline std::string a1(std::uint64_t row, std::uint64_t column) {
  std::string letters;
  for (std::uint64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters + std::to_string(row + 1);
}

// `rows` x `columns` cells that all show shared string 0, `chars` letters a.
inline Entries one_string_grid(std::uint64_t rows, std::uint64_t columns, std::size_t chars) {
  std::string data;
  for (std::uint64_t r = 0; r < rows; ++r) {
    data += fmt::format(R"(<row r="{}">)", r + 1);
    for (std::uint64_t c = 0; c < columns; ++c) {
      data += fmt::format(R"(<c r="{}" t="s"><v>0</v></c>)", a1(r, c));
    }
    data += "</row>";
  }
  return one_sheet_book(data, "<si><t>" + std::string(chars, 'a') + "</t></si>");
}

// The sum of `references` relative cells, all below and to the right of the grid, so that the
// formula moves to every cell of it; as written at A1, or moved down and right by an offset.
inline std::string many_references(std::size_t references, std::uint64_t down = 0,
                                   std::uint64_t right = 0) {
  std::string text;
  for (std::size_t k = 0; k < references; ++k) {
    if (k) text += '+';
    text += a1(400 + down + k / 1000, 400 + right + k % 1000);
  }
  return text;
}

// A1 anchors a shared formula declared over the whole sheet; every other cell of the
// `rows` x `columns` grid is a member, each with a cached 0.
inline Entries shared_formula_grid(std::uint64_t rows, std::uint64_t columns,
                                   std::size_t references) {
  std::string data;
  for (std::uint64_t r = 0; r < rows; ++r) {
    data += fmt::format(R"(<row r="{}">)", r + 1);
    for (std::uint64_t c = 0; c < columns; ++c) {
      if (r == 0 && c == 0) {
        data += R"(<c r="A1"><f t="shared" ref="A1:XFD1048576" si="0">)" +
                many_references(references) + "</f><v>0</v></c>";
      } else {
        data += fmt::format(R"(<c r="{}"><f t="shared" si="0"/><v>0</v></c>)", a1(r, c));
      }
    }
    data += "</row>";
  }
  return one_sheet_book(data);
}

// One inline string cell of `chars` letters x.
inline Entries one_long_cell(std::size_t chars) {
  return one_sheet_book(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + std::string(chars, 'x') +
                        "</t></is></c></row>");
}

inline constexpr std::string_view kOdsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)";
inline constexpr std::string_view kOdsTail =
    "</office:spreadsheet></office:body></office:document-content>";

// An OpenDocument spreadsheet of `tables` tables, each one row repeated `rows` times of one cell
// repeated across `columns` columns: `chars` spaces and an x, or the number 1 for none.
inline Entries ods_of_repeats(std::size_t tables, std::uint64_t rows, std::uint64_t columns,
                              std::size_t chars) {
  std::string content(kOdsHead);
  const std::string cell =
      chars
          ? fmt::format(
                R"(office:value-type="string"><text:p><text:s text:c="{}"/>x</text:p></table:table-cell>)",
                chars)
          : std::string(R"(office:value-type="float" office:value="1"/>)");
  for (std::size_t t = 0; t < tables; ++t) {
    content += fmt::format(
        R"(<table:table table:name="T{}"><table:table-row table:number-rows-repeated="{}"><table:table-cell table:number-columns-repeated="{}" {}</table:table-row></table:table>)",
        t + 1, rows, columns, cell);
  }
  content += kOdsTail;
  return {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}};
}

}  // namespace xlsx_engine::costly_packages
