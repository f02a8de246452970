#include "xlsx_engine/parts/cell_images.hpp"

#include <gtest/gtest.h>

#include "xlsx_engine/parts/test_package.hpp"

namespace xlsx_engine {
namespace {

using pelto::test::TempDir;
using testing_package::Entries;
using testing_package::open_package;

constexpr std::string_view kImageType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

std::string cell_image(std::string_view name, std::string_view embed) {
  return std::string(R"(<etc:cellImage><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="1" name=")") +
         std::string(name) + R"("/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=")" +
         std::string(embed) + R"("/></xdr:blipFill></xdr:pic></etc:cellImage>)";
}

std::string cell_images_part(std::string_view images) {
  return std::string(
             R"(<etc:cellImages xmlns:etc="http://www.wps.cn/officeDocument/2017/etCustomData" xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)") +
         std::string(images) + "</etc:cellImages>";
}

std::string rels(
    std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>> items) {
  std::string out =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, type, target] : items) {
    out += std::string(R"(<Relationship Id=")") + std::string(id) + R"(" Type=")" +
           std::string(type) + R"(" Target=")" + std::string(target) + R"("/>)";
  }
  return out + "</Relationships>";
}

TEST(CellImages, NamesMapToExistingImagePaths) {
  TempDir dir;
  auto archive = open_package(
      dir, {{"xl/cellimages.xml",
             cell_images_part(
                 cell_image("ID_A", "rId1") + cell_image("ID_LINK", "rId2") +
                 cell_image("ID_NOREL", "rId9") + cell_image("ID_GONE", "rId3") +
                 cell_image("ID_TWICE", "rId1") + cell_image("ID_TWICE", "rId4") +
                 cell_image("ID_ESCAPE", "rId5") +
                 R"(<etc:cellImage><xdr:pic><a:blip r:embed="rId1"/></xdr:pic></etc:cellImage>)")},
            {"xl/_rels/cellimages.xml.rels",
             rels({{"rId1", kImageType, "media/image1.png"},
                   {"rId2",
                    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink",
                    "media/image1.png"},
                   {"rId3", kImageType, "media/missing.png"},
                   {"rId4", kImageType, "/xl/media/image2.jpeg"},
                   {"rId5", kImageType, "../../../outside.png"}})},
            {"xl/media/image1.png", "png"},
            {"xl/media/image2.jpeg", "jpeg"}});
  ASSERT_TRUE(archive);
  EXPECT_EQ(read_cell_images(*archive),
            (CellImageMap{{"ID_A", "xl/media/image1.png"}, {"ID_TWICE", "xl/media/image2.jpeg"}}));
}

TEST(CellImages, DefectivePartsGiveAnEmptyMap) {
  TempDir dir;
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"absent.xlsx", {{"xl/workbook.xml", "<workbook/>"}}},
      {"malformed.xlsx",
       {{"xl/cellimages.xml", cell_images_part(cell_image("ID_A", "rId1")) + "<"},
        {"xl/_rels/cellimages.xml.rels", rels({{"rId1", kImageType, "media/image1.png"}})},
        {"xl/media/image1.png", "png"}}},
      {"norels.xlsx",
       {{"xl/cellimages.xml", cell_images_part(cell_image("ID_A", "rId1"))},
        {"xl/media/image1.png", "png"}}},
      {"binary.xlsx", {{"xl/cellimages.xml", "\xff\xfe<"}}},
  };
  for (const auto& [file, entries] : cases) {
    auto archive = open_package(dir, entries, file);
    ASSERT_TRUE(archive) << file;
    EXPECT_TRUE(read_cell_images(*archive).empty()) << file;
  }
}

// A workbook with three rich values (pictures 0, 1 and 2 by relationship
// index) and three value-metadata blocks whose records name rich values
// 0, 1 and 2, optionally remapped through future metadata.
struct RichValueBook {
  bool future = true;
  bool structure_rel = true;
  std::string structure_type = "_localImage";
  std::string third_block_type = "2";

  Entries entries() const {
    Entries e;
    std::string workbook_rels =
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sheetMetadata" Target="metadata.xml"/>)"
        R"(<Relationship Id="rId6" Type="http://schemas.microsoft.com/office/2022/10/relationships/richValueRel" Target="richData/richValueRel.xml"/>)"
        R"(<Relationship Id="rId7" Type="http://schemas.microsoft.com/office/2017/06/relationships/rdRichValue" Target="richData/rdrichvalue.xml"/>)";
    if (structure_rel) {
      workbook_rels +=
          R"(<Relationship Id="rId8" Type="http://schemas.microsoft.com/office/2017/06/relationships/rdRichValueStructure" Target="richData/rdrichvaluestructure.xml"/>)";
    }
    workbook_rels += "</Relationships>";
    e.emplace_back("xl/_rels/workbook.xml.rels", workbook_rels);
    std::string metadata =
        R"(<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:xlrd="http://schemas.microsoft.com/office/spreadsheetml/2017/richdata">)"
        R"(<metadataTypes count="2"><metadataType name="XLDAPR"/><metadataType name="XLRICHVALUE"/></metadataTypes>)";
    if (future) {
      metadata +=
          R"(<futureMetadata name="XLDAPR"><bk><extLst><ext><xlrd:rvb i="1"/></ext></extLst></bk></futureMetadata>)"
          R"(<futureMetadata name="XLRICHVALUE" count="3">)"
          R"(<bk><extLst><ext><xlrd:rvb i="2"/></ext></extLst></bk>)"
          R"(<bk><extLst><ext><xlrd:rvb i="0"/></ext></extLst></bk>)"
          R"(<bk><extLst><ext><xlrd:rvb i="1"/></ext></extLst></bk></futureMetadata>)";
    }
    metadata +=
        R"(<valueMetadata count="3"><bk><rc t="2" v="0"/></bk><bk><rc t="1" v="2"/><rc t="2" v="1"/></bk><bk><rc t=")" +
        third_block_type + R"(" v="2"/></bk></valueMetadata></metadata>)";
    e.emplace_back("xl/metadata.xml", metadata);
    e.emplace_back(
        "xl/richData/rdrichvalue.xml",
        R"(<rvData xmlns="http://schemas.microsoft.com/office/spreadsheetml/2017/richdata" count="3">)"
        R"(<rv s="0"><v>0</v><v>5</v></rv><rv s="0"><v> 1 </v><v>5</v></rv><rv s="0"><v>2</v><v>5</v></rv></rvData>)");
    e.emplace_back(
        "xl/richData/rdrichvaluestructure.xml",
        R"(<rvStructures xmlns="http://schemas.microsoft.com/office/spreadsheetml/2017/richdata" count="1"><s t=")" +
            structure_type +
            R"("><k n="_rvRel:LocalImageIdentifier" t="i"/><k n="CalcOrigin" t="i"/></s></rvStructures>)");
    e.emplace_back(
        "xl/richData/richValueRel.xml",
        R"(<richValueRels xmlns="http://schemas.microsoft.com/office/spreadsheetml/2022/richvaluerel" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<rel r:id="rId1"/><rel r:id="rId2"/><rel r:id="rId3"/></richValueRels>)");
    e.emplace_back("xl/richData/_rels/richValueRel.xml.rels",
                   rels({{"rId1", kImageType, "../media/image1.png"},
                         {"rId2", kImageType, "../media/image2.png"},
                         {"rId3", kImageType, "../media/image3.png"}}));
    return e;
  }
};

TEST(RichValuePictures, FutureMetadataRemapsTheRichValueIndex) {
  TempDir dir;
  auto archive = open_package(dir, RichValueBook{}.entries());
  ASSERT_TRUE(archive);
  EXPECT_EQ(read_rich_value_pictures(*archive), (RichValuePictureMap{{1, "xl/media/image3.png"},
                                                                     {2, "xl/media/image1.png"},
                                                                     {3, "xl/media/image2.png"}}));
}

TEST(RichValuePictures, WithoutFutureMetadataTheRecordNamesTheRichValue) {
  TempDir dir;
  RichValueBook book;
  book.future = false;
  auto archive = open_package(dir, book.entries());
  ASSERT_TRUE(archive);
  EXPECT_EQ(read_rich_value_pictures(*archive), (RichValuePictureMap{{1, "xl/media/image1.png"},
                                                                     {2, "xl/media/image2.png"},
                                                                     {3, "xl/media/image3.png"}}));
}

TEST(RichValuePictures, BrokenChainsLeavePicturesOut) {
  TempDir dir;
  RichValueBook other_type;
  other_type.third_block_type = "1";
  auto a = open_package(dir, other_type.entries(), "a.xlsx");
  ASSERT_TRUE(a);
  auto map = read_rich_value_pictures(*a);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.count(3), 0u);

  RichValueBook not_image;
  not_image.structure_type = "_webImage";
  auto b = open_package(dir, not_image.entries(), "b.xlsx");
  ASSERT_TRUE(b);
  EXPECT_TRUE(read_rich_value_pictures(*b).empty());

  RichValueBook no_structure;
  no_structure.structure_rel = false;
  auto c = open_package(dir, no_structure.entries(), "c.xlsx");
  ASSERT_TRUE(c);
  EXPECT_TRUE(read_rich_value_pictures(*c).empty());

  auto entries = RichValueBook{}.entries();
  for (auto& [name, text] : entries) {
    if (name == "xl/richData/rdrichvalue.xml") text += "<";
  }
  auto d = open_package(dir, entries, "d.xlsx");
  ASSERT_TRUE(d);
  EXPECT_TRUE(read_rich_value_pictures(*d).empty());

  auto e = open_package(dir, {{"xl/workbook.xml", "<workbook/>"}}, "e.xlsx");
  ASSERT_TRUE(e);
  EXPECT_TRUE(read_rich_value_pictures(*e).empty());
}

}  // namespace
}  // namespace xlsx_engine
