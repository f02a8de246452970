// Drawings written by python3-xlsxwriter and by LibreOffice (from a flat ODS
// file) read into the records their sources state: anchors, shape types,
// colours, line widths, texts and group members.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "xlsx_engine/colour/theme.hpp"
#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/session/open.hpp"
#include "xlsx_engine/visuals/anchors.hpp"
#include "xlsx_engine/visuals/groups.hpp"
#include "xlsx_engine/visuals/shapes.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"

namespace xlsx_engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr double kEmuPerCm = 360000.0;

constexpr std::string_view kXlsxwriter = R"PY(
import xlsxwriter, struct, zlib, sys
d = sys.argv[1]
def png(path, w, h):
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * w for _ in range(h))
    def chunk(t, data):
        c = struct.pack(">I", len(data)) + t + data
        return c + struct.pack(">I", zlib.crc32(t + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
png(d + "/red.png", 40, 20)
wb = xlsxwriter.Workbook(d + "/xw.xlsx")
ws = wb.add_worksheet("Boxes")
ws.insert_textbox("B3", "Hello\nWorld", {"width": 256, "height": 100, "fill": {"color": "#FF0000"},
                  "line": {"color": "#00FF00", "width": 2}, "font": {"bold": True, "size": 14, "color": "#0000FF"},
                  "align": {"vertical": "middle", "horizontal": "center"}})
ws.insert_image("D10", d + "/red.png", {"description": "Red logo", "x_offset": 5, "y_offset": 7})
more = wb.add_worksheet("More")
more.write_column("H1", [1, 2, 3])
more.insert_image("A1", d + "/red.png", {"description": "Again"})
chart = wb.add_chart({"type": "column"})
chart.add_series({"name": "Nums", "values": "=More!$H$1:$H$3"})
chart.set_title({"name": "Nums chart"})
more.insert_chart("C5", chart)
wb.close()
)PY";

constexpr std::string_view kFlatOds = R"XML(
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<style:style style:name="gr1" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#ff0000" draw:stroke="solid" svg:stroke-color="#0000ff" svg:stroke-width="0.1cm"/></style:style>
<style:style style:name="gr2" style:family="graphic"><style:graphic-properties draw:fill="solid" draw:fill-color="#00ff00" draw:stroke="none"/></style:style>
<style:style style:name="gr3" style:family="graphic"><style:graphic-properties draw:fill="none" draw:stroke="solid" svg:stroke-color="#123456" svg:stroke-width="0.2cm"/></style:style>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Shapes">
<table:shapes>
<draw:rect draw:style-name="gr1" draw:name="Red box" svg:x="1cm" svg:y="1cm" svg:width="4cm" svg:height="2cm"><text:p>Hello box</text:p></draw:rect>
<draw:ellipse draw:style-name="gr2" draw:name="Green oval" svg:x="6cm" svg:y="1cm" svg:width="3cm" svg:height="3cm"/>
<draw:line draw:style-name="gr3" draw:name="Blue line" svg:x1="1cm" svg:y1="5cm" svg:x2="5cm" svg:y2="6cm"/>
<draw:g draw:name="Pair">
<draw:rect draw:style-name="gr2" draw:name="Left" svg:x="1cm" svg:y="8cm" svg:width="2cm" svg:height="1cm"/>
<draw:rect draw:style-name="gr1" draw:name="Right" svg:x="4cm" svg:y="8cm" svg:width="2cm" svg:height="1cm"/>
</draw:g>
<draw:custom-shape draw:style-name="gr1" draw:name="Star" svg:x="8cm" svg:y="6cm" svg:width="2cm" svg:height="2cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:type="star5"/></draw:custom-shape>
<draw:custom-shape draw:style-name="gr2" draw:name="Wedge" svg:x="1cm" svg:y="12cm" svg:width="2cm" svg:height="2cm"><draw:enhanced-geometry svg:viewBox="0 0 21600 21600" draw:enhanced-path="M 0 0 L 21600 0 10800 21600 Z N"/></draw:custom-shape></table:shapes>
<table:table-row><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
)XML";

// A small stand-in for the drawing pass: every anchor of the sheet's drawing
// read with the shape, group and anchor readers.
std::map<std::string, Visual> read_drawing(const fs::path& book) {
  std::map<std::string, Visual> by_name;
  auto archive = Archive::open(book);
  EXPECT_TRUE(archive.has_value());
  if (!archive) return by_name;
  DrawingTheme theme;
  if (auto tree = read_optional_part_tree(*archive, "xl/theme/theme1.xml", "theme1.xml");
      tree && *tree) {
    theme = read_theme_colors(**tree);
  }
  const std::string drawing = "xl/drawings/drawing1.xml";
  auto text = read_metadata_part(*archive, drawing);
  EXPECT_TRUE(text.has_value());
  auto doc = parse_xml_part(*text, drawing);
  auto rels = read_part_relationships(*archive, drawing);
  EXPECT_TRUE(doc && rels);
  if (!doc || !rels) return by_name;
  std::uint64_t k = 0;
  for (const auto& anchor_element : descendants_named(**doc, "twoCellAnchor")) {
    const auto anchor = read_anchor_position(anchor_element);
    if (!anchor) continue;
    const std::string id = "visual-" + std::to_string(++k);
    std::vector<Visual> found;
    if (const auto group = first_descendant_named(anchor_element, "grpSp")) {
      std::uint64_t counter = 0;
      const GroupFrame frame{0, 0, *read_child_attr_f64(find_group_xfrm(group), "ext", "cx"),
                             *read_child_attr_f64(find_group_xfrm(group), "ext", "cy")};
      EXPECT_TRUE(read_group_transform(
          group, frame, GroupContext{*anchor, id, &counter, "sheet-1", drawing, &theme, &*rels},
          found));
    } else if (const auto sp = first_descendant_named(anchor_element, "sp")) {
      found.push_back(read_drawing_shape(
          sp, *anchor, ShapeContext{id, "sheet-1", read_shape_name(anchor_element), drawing, k - 1},
          theme, *rels));
      read_drawing_anchor(found.back(), anchor_element, *rels);
    } else if (const auto blip = first_descendant_named(anchor_element, "blip")) {
      Visual v;
      v.id = id;
      v.kind = "image";
      v.anchor = *anchor;
      v.name = read_shape_name(anchor_element);
      v.media_path = *resolve_relationship_target(
          drawing, rels->at(std::string(*find_rel_id_attr(blip))).target);
      read_drawing_anchor(v, anchor_element, *rels);
      found.push_back(std::move(v));
    }
    for (auto& v : found) by_name[v.name.value_or(v.id)] = std::move(v);
  }
  return by_name;
}

class RealDrawings : public pelto::test::TempDirTest {};

TEST_F(RealDrawings, XlsxwriterTextBoxAndImage) {
  PELTO_REQUIRE_PEER(
      pelto::test::run_command(std::string(kPython) + " -c 'import xlsxwriter' 2>&1").status == 0,
      "python3 with xlsxwriter");
  temp_.write("xw.py", kXlsxwriter);
  const auto made =
      pelto::test::run_command(std::string(kPython) + " '" + (temp_ / "xw.py").string() + "' '" +
                               temp_.path().string() + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto visuals = read_drawing(temp_ / "xw.xlsx");
  ASSERT_TRUE(visuals.contains("TextBox 2") && visuals.contains("Picture 1"));

  const Visual& box = visuals.at("TextBox 2");
  EXPECT_EQ(box.kind, "shape");
  EXPECT_EQ(std::tie(box.anchor.from_row, box.anchor.from_column, box.anchor.to_row,
                     box.anchor.to_column),
            std::make_tuple(2u, 1u, 7u, 5u));
  EXPECT_TRUE(box.anchor.explicit_to);
  EXPECT_EQ(box.edit_as, "twoCell");
  EXPECT_EQ(box.shape_type, "rect");
  EXPECT_EQ(box.fill_color, "#FF0000");
  EXPECT_EQ(box.line_color, "#00FF00");
  EXPECT_EQ(box.line_width, 2.0);
  EXPECT_EQ(box.text, "Hello\nWorld");
  EXPECT_EQ(box.text_anchor, "ctr");
  EXPECT_EQ(box.text_color, "#000000");
  ASSERT_TRUE(box.paragraphs && box.paragraphs->size() == 2);
  const TextRun& run = (*box.paragraphs)[1].runs.at(0);
  EXPECT_EQ(run.text, "World");
  EXPECT_TRUE(run.bold);
  EXPECT_EQ(run.size, 14.0);
  EXPECT_EQ(run.color, "#0000FF");

  const Visual& picture = visuals.at("Picture 1");
  EXPECT_EQ(picture.alt_text, "Red logo");
  EXPECT_EQ(picture.edit_as, "oneCell");
  EXPECT_EQ(picture.media_path, "xl/media/image1.png");
  // D10 with offsets of 5 and 7 pixels, at 9,525 EMU each.
  EXPECT_EQ(std::tie(picture.anchor.from_row, picture.anchor.from_column), std::make_tuple(9u, 3u));
  EXPECT_EQ(picture.anchor.from_column_offset, 5 * 9525);
  EXPECT_EQ(picture.anchor.from_row_offset, 7 * 9525);
  EXPECT_EQ(picture.rotation, std::nullopt);

  // Open reports the same objects, with the second sheet's picture and chart after them.
  SessionRegistry registry;
  OpenCommand command;
  command.path = (temp_ / "xw.xlsx").string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::vector<std::string> seen;
  std::set<std::string> ids;
  for (const auto& v : opened->visuals) {
    seen.push_back(v.sheet_id + " " + v.kind + " " + v.name.value_or(""));
    ids.insert(v.id);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"sheet-1 image Picture 1", "sheet-1 shape TextBox 2",
                                            "sheet-2 image Picture 1", "sheet-2 chart Chart 2"}));
  EXPECT_EQ(ids.size(), seen.size());
  const Visual& opened_picture = opened->visuals[0];
  EXPECT_EQ(opened_picture.media_type, "image/png");
  EXPECT_EQ(opened_picture.anchor.from_row_offset, picture.anchor.from_row_offset);
  EXPECT_EQ(opened_picture.alt_text, "Red logo");
  EXPECT_EQ(opened->visuals[1].text, box.text);
  EXPECT_EQ(opened->visuals[2].alt_text, "Again");
  ASSERT_TRUE(opened->visuals[3].chart.has_value());
  EXPECT_EQ(opened->visuals[3].chart->title, "Nums chart");
  EXPECT_EQ(opened->visuals[3].chart->series.at(0).values, (std::vector<double>{1, 2, 3}));
}

TEST_F(RealDrawings, LibreOfficeShapesLinesAndGroups) {
  PELTO_REQUIRE_PEER(fs::exists(pelto::test::kSofficePath), "LibreOffice");
  temp_.write("shapes.fods", kFlatOds.substr(1));  // the declaration must come first
  const auto converted = pelto::test::libreoffice_convert(temp_.path(), "xlsx", (temp_ / "out"),
                                                          {(temp_ / "shapes.fods")});
  ASSERT_TRUE(fs::exists(temp_ / "out" / "shapes.xlsx")) << converted.out;
  const auto visuals = read_drawing(temp_ / "out" / "shapes.xlsx");
  for (const char* name :
       {"Red box", "Green oval", "Blue line", "Left", "Right", "Star", "Wedge"}) {
    ASSERT_TRUE(visuals.contains(name)) << name;
  }
  const Visual& box = visuals.at("Red box");
  EXPECT_EQ(box.shape_type, "rect");
  EXPECT_EQ(box.fill_color, "#FF0000");
  EXPECT_EQ(box.line_color, "#0000FF");
  EXPECT_DOUBLE_EQ(*box.line_width, 0.1 * kEmuPerCm / 12700.0);
  EXPECT_EQ(box.text, "Hello box");

  const Visual& oval = visuals.at("Green oval");
  EXPECT_EQ(oval.shape_type, "ellipse");
  EXPECT_EQ(oval.fill_color, "#00FF00");
  EXPECT_EQ(oval.line_color, "none");

  const Visual& line = visuals.at("Blue line");
  EXPECT_EQ(line.shape_type, "line");
  EXPECT_EQ(line.fill_color, "none");
  EXPECT_EQ(line.line_color, "#123456");
  EXPECT_DOUBLE_EQ(*line.line_width, 0.2 * kEmuPerCm / 12700.0);

  EXPECT_EQ(visuals.at("Star").shape_type, "star5");
  const Visual& wedge = visuals.at("Wedge");
  ASSERT_TRUE(wedge.custom_path.has_value());
  EXPECT_EQ(wedge.custom_path->d, "M 0 0 L 21600 0 L 10800 21600 Z");
  EXPECT_EQ(wedge.fill_color, "#00FF00");

  // The group members sit in the group's first column at their own x: 1 cm and 4 cm, 2 cm wide.
  const Visual& left = visuals.at("Left");
  const Visual& right = visuals.at("Right");
  EXPECT_EQ(left.id.substr(left.id.rfind('-')), "-1");
  EXPECT_EQ(right.id.substr(right.id.rfind('-')), "-2");
  EXPECT_EQ(left.anchor.from_column, 0u);
  EXPECT_EQ(left.anchor.from_column_offset, 1 * kEmuPerCm);
  EXPECT_EQ(right.anchor.from_column_offset, 4 * kEmuPerCm);
  EXPECT_EQ(right.anchor.to_column_offset - right.anchor.from_column_offset, 2 * kEmuPerCm);
  EXPECT_EQ(left.fill_color, "#00FF00");
  EXPECT_EQ(right.line_color, "#0000FF");

  // Open reports every shape and both group members, named as the source names them.
  SessionRegistry registry;
  OpenCommand command;
  command.path = (temp_ / "out" / "shapes.xlsx").string();
  auto opened = handle_open(registry, command, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::map<std::string, const Visual*> by_name;
  for (const auto& v : opened->visuals) by_name[v.name.value_or(v.id)] = &v;
  EXPECT_EQ(by_name.size(), 7u);
  for (const auto& [name, expected] : visuals) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    EXPECT_EQ(by_name[name]->kind, "shape");
    EXPECT_EQ(by_name[name]->shape_type, expected.shape_type) << name;
    EXPECT_EQ(by_name[name]->anchor.from_column_offset, expected.anchor.from_column_offset) << name;
  }
  EXPECT_EQ(by_name["Left"]->id, "visual-4-1");
}

}  // namespace
}  // namespace xlsx_engine
