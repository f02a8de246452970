// Loading a package into the formula engine for recalculation (its relationship targets
// normalised, every sheet's cells and formulas, names and tables typed in), and reading its
// links to other workbooks: the link parts, their targets and the cells that use them. The
// input holds the worksheet, the workbook, the first link part, that part's relationships and
// the shared strings, cut at NUL bytes. Each read either answers or fails with an engine error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "package_support.hpp"
#include "xlsx_engine/recalc/external_links.hpp"
#include "xlsx_engine/recalc/rels_normalize.hpp"

namespace {

using pelto::fuzz::kSheetNs;
using pelto::fuzz::relationship;
using pelto::fuzz::relationships;

pelto::fuzz::Entries package_of(std::string_view text) {
  auto parts = pelto::fuzz::split_parts(
      text,
      {"<worksheet " + std::string(kSheetNs) + "><sheetData/></worksheet>",
       "<workbook " + std::string(kSheetNs) +
           R"(><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets><externalReferences><externalReference r:id="rId3"/></externalReferences></workbook>)",
       R"(<externalLink xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>)",
       relationships(
           R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLinkPath" Target="other.xlsx" TargetMode="External"/>)"),
       "<sst " + std::string(kSheetNs) + "/>"});
  return {
      {"[Content_Types].xml", std::string(pelto::fuzz::kContentTypes)},
      {"_rels/.rels", relationships(relationship("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml", std::move(parts[1])},
      {"xl/_rels/workbook.xml.rels",
       relationships(relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                     relationship("rId2", "sharedStrings", "sharedStrings.xml") +
                     relationship("rId3", "externalLink", "externalLinks/externalLink1.xml"))},
      {"xl/worksheets/sheet1.xml", std::move(parts[0])},
      {"xl/sharedStrings.xml", std::move(parts[4])},
      {"xl/externalLinks/externalLink1.xml", std::move(parts[2])},
      {"xl/externalLinks/_rels/externalLink1.xml.rels", std::move(parts[3])},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelto::fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto path = (pelto::fuzz::scratch_dir() / "links.xlsx").string();
  pelto::fuzz::write_package(path, package_of(pelto::fuzz::as_text(data, size)));
  (void)xlsx_engine::normalize_package_rels(path);
  if (auto links = xlsx_engine::find_external_link_parts(path)) {
    (void)xlsx_engine::list_external_links_result(*links);
  }
  (void)xlsx_engine::read_external_link_usage(path);
  return 0;
}
