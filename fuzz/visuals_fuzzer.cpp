// The drawing readers of open: a sheet's drawing part (pictures, shapes, groups, frames), the
// chart it shows and the sheet's legacy VML drawing for its embedded objects. The input holds
// the drawing, the chart, the VML and the worksheet (with its drawing, legacyDrawing and
// oleObject elements), cut at NUL bytes; parts it leaves out keep a small default. The workbook
// opens or fails with an error reply, and never poisons the engine.

#include <cstdint>
#include <string>

#include "engine_support.hpp"
#include "package_support.hpp"

namespace {

using pelto::fuzz::kSheetNs;
using pelto::fuzz::relationship;
using pelto::fuzz::relationships;

constexpr std::string_view kDrawingNs =
    R"(xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart")";

pelto::fuzz::Entries package_of(std::string_view text) {
  auto parts = pelto::fuzz::split_parts(
      text, {"<xdr:wsDr " + std::string(kDrawingNs) + "/>",
             R"(<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart"/>)",
             R"(<xml xmlns:v="urn:schemas-microsoft-com:vml"/>)",
             "<worksheet " + std::string(kSheetNs) +
                 R"(><sheetData/><drawing r:id="rId1"/><legacyDrawing r:id="rId2"/></worksheet>)"});
  return {
      {"[Content_Types].xml", std::string(pelto::fuzz::kContentTypes)},
      {"_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml",
       "<workbook " + std::string(kSheetNs) +
           R"(><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       relationships(relationship("rId1", "worksheet", "worksheets/sheet1.xml"))},
      {"xl/worksheets/sheet1.xml", std::move(parts[3])},
      {"xl/worksheets/_rels/sheet1.xml.rels",
       relationships(relationship("rId1", "drawing", "../drawings/drawing1.xml") +
                     relationship("rId2", "vmlDrawing", "../drawings/vmlDrawing1.vml") +
                     relationship("rId3", "oleObject", "../embeddings/object1.bin") +
                     relationship("rId4", "image", "../media/image1.png"))},
      {"xl/drawings/drawing1.xml", std::move(parts[0])},
      {"xl/drawings/_rels/drawing1.xml.rels",
       relationships(relationship("rId1", "chart", "../charts/chart1.xml") +
                     relationship("rId2", "image", "../media/image1.png") +
                     relationship("rId3", "hyperlink", "https://example.invalid/", "External"))},
      {"xl/charts/chart1.xml", std::move(parts[1])},
      {"xl/drawings/vmlDrawing1.vml", std::move(parts[2])},
      {"xl/drawings/_rels/vmlDrawing1.vml.rels",
       relationships(relationship("rId1", "image", "../media/image1.png"))},
      {"xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"xl/embeddings/object1.bin", "object"},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto path = pelto::fuzz::scratch_dir() / "visuals.xlsx";
  pelto::fuzz::write_package(path, package_of(pelto::fuzz::as_text(data, size)));
  (void)pelto::fuzz::open_and_close(path);
  return 0;
}
