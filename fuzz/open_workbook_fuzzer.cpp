// Opening a workbook package, then reading every sheet it lists through the request road.
//
// An input that starts with "PK" is the package's ZIP bytes as they are. Any other input holds
// the texts of the worksheet, shared strings, styles and workbook parts, split at NUL bytes,
// packed into a well-formed package (parts left out keep a plain default), so that mutations
// reach the part readers instead of stopping at the archive's checksums.

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "package_support.hpp"

namespace {

using pelto::fuzz::kSheetNs;
using pelto::fuzz::relationship;

// The package around the given part texts.
pelto::fuzz::Entries package_of(std::string_view text) {
  auto parts = pelto::fuzz::split_parts(
      text, {"<worksheet " + std::string(kSheetNs) + "><sheetData/></worksheet>",
             "<sst " + std::string(kSheetNs) + "/>", "<styleSheet " + std::string(kSheetNs) + "/>",
             "<workbook " + std::string(kSheetNs) +
                 R"(><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"});
  return {
      {"[Content_Types].xml", std::string(pelto::fuzz::kContentTypes)},
      {"_rels/.rels",
       pelto::fuzz::relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/_rels/workbook.xml.rels",
       pelto::fuzz::relationships(relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                                  relationship("rId2", "sharedStrings", "sharedStrings.xml") +
                                  relationship("rId3", "styles", "styles.xml"))},
      {"xl/worksheets/sheet1.xml", std::move(parts[0])},
      {"xl/sharedStrings.xml", std::move(parts[1])},
      {"xl/styles.xml", std::move(parts[2])},
      {"xl/workbook.xml", std::move(parts[3])},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

using pelto::fuzz::call;
using pelto::fuzz::request;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pelto::fuzz::as_text(data, size);
  const auto path = pelto::fuzz::scratch_dir() / "input.xlsx";
  if (input.starts_with("PK")) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) pelto::fuzz::fail("cannot write the input file");
  } else {
    pelto::fuzz::write_package(path, package_of(input));
  }

  auto opened = call(request("open", {{"path", path.string()}}));
  if (!opened.contains("result")) return 0;
  const auto& result = opened["result"];
  const auto session = result.value("sessionId", std::string());
  if (session.empty()) pelto::fuzz::fail("an opened workbook has no session id");
  for (const auto& sheet : result.value("sheets", nlohmann::json::array())) {
    const auto sheet_id = sheet.value("id", std::string());
    call(request(
        "read_range",
        {{"sessionId", session},
         {"sheetId", sheet_id},
         {"range", {{"startRow", 0}, {"endRow", 40}, {"startColumn", 0}, {"endColumn", 12}}}}));
    call(request("read_formula_cells", {{"sessionId", session}, {"sheetId", sheet_id}}));
    call(request("read_row_outline", {{"sessionId", session}, {"sheetId", sheet_id}}));
  }
  call(request("find_cells", {{"sessionId", session}, {"query", "a*"}, {"wildcards", true}}));
  const auto closed = call(request("close", {{"sessionId", session}}));
  if (!closed.contains("result")) pelto::fuzz::fail("closing an open session failed");
  return 0;
}
