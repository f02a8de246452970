#include "xlsx_engine/visuals/shapes.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "xlsx_engine/visuals/test_theme.hpp"

namespace xlsx_engine {
namespace {

constexpr const char* kNs = R"(xmlns:xdr="x" xmlns:a="a" xmlns:r="r")";

DrawingTheme office_theme() {
  DrawingTheme theme = testing_theme::office_palette();
  // Fill style 2 is a gradient from the colour to its 50% shade.
  theme.fill_styles = {std::nullopt,
                       ThemeGradient{{ThemeGradientStop{{}, 0.0},
                                      ThemeGradientStop{{ColorModifier{"shade", 0.5}}, 1.0}},
                                     45.0},
                       std::nullopt};
  return theme;
}

class Shapes : public ::testing::Test {
 protected:
  Visual shape(const std::string& inner) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    const std::string xml = std::string("<xdr:sp ") + kNs + ">" + inner + "</xdr:sp>";
    EXPECT_TRUE(docs_.back()->load_string(xml.c_str())) << xml;
    return read_drawing_shape(
        docs_.back()->document_element(), DrawingAnchor{},
        ShapeContext{"visual-1", "sheet-1", "Box", "xl/drawings/drawing1.xml", 0}, theme_, rels_);
  }
  pugi::xml_node element(const std::string& xml) {
    docs_.emplace_back(std::make_unique<pugi::xml_document>());
    EXPECT_TRUE(docs_.back()->load_string(xml.c_str())) << xml;
    return docs_.back()->document_element();
  }
  std::vector<std::unique_ptr<pugi::xml_document>> docs_;
  DrawingTheme theme_ = office_theme();
  RelationshipMap rels_ = {{"rId1", Relationship{"../media/image1.png", "image"}},
                           {"rId2", Relationship{"../media/blob.bin", "image"}}};
};

std::string path(const std::string& attrs, const std::string& commands) {
  return "<a:path " + attrs + ">" + commands + "</a:path>";
}
std::string pt(const std::string& x, const std::string& y) {
  return "<a:pt x=\"" + x + "\" y=\"" + y + "\"/>";
}
std::string geometry(const std::string& paths) {
  return "<xdr:spPr><a:custGeom><a:pathLst>" + paths + "</a:pathLst></a:custGeom></xdr:spPr>";
}
const std::string kTriangle =
    "<a:moveTo>" + pt("0", "0") + "</a:moveTo><a:lnTo>" + pt("100", "50") + "</a:lnTo><a:close/>";

TEST_F(Shapes, Geometry) {
  const Visual preset = shape(
      R"(<xdr:spPr><a:prstGeom prst="rect"/><a:custGeom><a:pathLst><a:path w="1" h="1"><a:close/></a:path></a:pathLst></a:custGeom></xdr:spPr>)");
  EXPECT_EQ(preset.shape_type, "rect");
  EXPECT_FALSE(preset.custom_path.has_value());

  struct Case {
    std::string paths;
    std::optional<std::string> d;
    std::optional<std::string> fill_d;
    bool stroke_only;
  };
  const Case cases[] = {
      {path(R"(w="100" h="50")", kTriangle), "M 0 0 L 100 50 Z", std::nullopt, false},
      {path(R"(w="100" h="50")", kTriangle) +
           path(R"(w="200" h="100")", "<a:moveTo>" + pt("25", "30") + "</a:moveTo><a:quadBezTo>" +
                                          pt("2", "4") + pt("6", "8") + "</a:quadBezTo>"),
       "M 0 0 L 100 50 Z M 12.50 15 Q 1 2 3 4", std::nullopt, false},
      {path(R"(w="100" h="50")",
            kTriangle + "<a:arcTo wR=\"1\" hR=\"1\" stAng=\"0\" swAng=\"1\"/>"),
       std::nullopt, std::nullopt, false},
      {path(R"(w="100" h="50")",
            "<a:cubicBezTo>" + pt("1", "1") + pt("2", "2") + "</a:cubicBezTo>"),
       std::nullopt, std::nullopt, false},
      {path(R"(w="100" h="50" fill="none")", kTriangle) +
           path(R"(w="100" h="50")", "<a:moveTo>" + pt("1", "2") + "</a:moveTo>"),
       "M 0 0 L 100 50 Z M 1 2", "M 1 2", false},
      {path(R"(w="100" h="50" fill="none")", kTriangle) +
           path(R"(fill="none")", "<a:moveTo>" + pt("1", "2") + "</a:moveTo>"),
       "M 0 0 L 100 50 Z M 1 2", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const Visual v = shape(geometry(c.paths));
    ASSERT_EQ(v.custom_path.has_value(), c.d.has_value()) << c.paths;
    if (!c.d) continue;
    EXPECT_EQ(v.custom_path->d, *c.d);
    EXPECT_EQ(v.custom_path->fill_d, c.fill_d) << c.paths;
    EXPECT_EQ(v.custom_path->stroke_only, c.stroke_only) << c.paths;
    EXPECT_EQ(v.custom_path->width, 100.0);
    EXPECT_EQ(v.custom_path->height, 50.0);
  }
  const Visual tiny = shape(geometry(path("", "<a:moveTo>" + pt("0.5", "0.25") + "</a:moveTo>")));
  ASSERT_TRUE(tiny.custom_path.has_value());
  EXPECT_EQ(tiny.custom_path->d, "M 0.50 0.25");
  EXPECT_EQ(tiny.custom_path->width, 1.0);
}

TEST_F(Shapes, PathNumbers) {
  const std::pair<double, const char*> cases[] = {{12, "12"},        {-3, "-3"},
                                                  {0.5, "0.50"},     {12.25, "12.25"},
                                                  {1.0 / 3, "0.33"}, {1e15, "1000000000000000.00"},
                                                  {0, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_path_number(value), text) << value;
}

TEST_F(Shapes, FillsOutlinesAndStyleReferences) {
  struct Case {
    std::string inner;
    std::optional<std::string> fill;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"", "none", "none"},
      {R"(<xdr:spPr><a:noFill/><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></xdr:spPr>)",
       "none", "none"},
      {R"(<xdr:spPr><a:pattFill><a:fgClr><a:srgbClr val="FF0000"/></a:fgClr><a:bgClr><a:srgbClr val="0000FF"/></a:bgClr></a:pattFill></xdr:spPr>)",
       "#7F007F", "none"},
      {R"(<xdr:spPr><a:pattFill><a:bgClr><a:schemeClr val="accent2"/></a:bgClr></a:pattFill></xdr:spPr>)",
       "#ED7D31", "none"},
      {R"(<xdr:style><a:lnRef idx="2"><a:schemeClr val="accent1"><a:shade val="50000"/></a:schemeClr></a:lnRef><a:fillRef idx="0"><a:schemeClr val="accent1"/></a:fillRef></xdr:style>)",
       "none", "#223962"},
      {R"(<xdr:spPr><a:ln><a:noFill/></a:ln></xdr:spPr><xdr:style><a:lnRef idx="2"><a:schemeClr val="accent1"/></a:lnRef><a:fillRef idx="1000"/></xdr:style>)",
       "none", "none"},
      {R"(<xdr:spPr><a:ln w="12700"><a:solidFill><a:srgbClr val="00FF00"/></a:solidFill></a:ln></xdr:spPr>)",
       "none", "#00FF00"},
      {R"(<xdr:style><a:fillRef idx="3"><a:srgbClr val="00FF00"/></a:fillRef></xdr:style>)", "none",
       "none"},
  };
  for (const auto& c : cases) {
    const Visual v = shape(c.inner);
    EXPECT_EQ(v.fill_color, c.fill) << c.inner;
    EXPECT_EQ(v.line_color, c.line) << c.inner;
  }

  const Visual line =
      shape(R"(<xdr:spPr><a:ln w="12700" cap="rnd"><a:prstDash val="dash"/></a:ln></xdr:spPr>)");
  EXPECT_EQ(line.line_width, 1.0);
  EXPECT_EQ(line.line_dash, "dash");
  EXPECT_EQ(line.line_cap, "rnd");

  const Visual gradient = shape(
      R"(<xdr:style><a:fillRef idx="2"><a:schemeClr val="accent1"/></a:fillRef><a:fontRef idx="minor"><a:schemeClr val="lt1"/></a:fontRef></xdr:style>)");
  ASSERT_TRUE(gradient.fill_gradient.has_value());
  EXPECT_EQ(gradient.fill_gradient->angle, 45.0);
  ASSERT_EQ(gradient.fill_gradient->stops.size(), 2u);
  EXPECT_EQ(gradient.fill_gradient->stops[0].color, "#4472C4");
  EXPECT_EQ(gradient.fill_gradient->stops[1].color, "#223962");
  EXPECT_EQ(gradient.fill_gradient->stops[1].position, 1.0);
  EXPECT_EQ(gradient.fill_color, "#4472C4");
  EXPECT_EQ(gradient.text_color, "#FFFFFF");
  // A gradient without a resolvable colour of its own leaves fillColor absent.
  const Visual only_gradient = shape(
      R"(<xdr:style><a:fillRef idx="2"><a:schemeClr val="accent1"/></a:fillRef></xdr:style>)");
  EXPECT_TRUE(only_gradient.fill_gradient.has_value());

  const Visual picture = shape(
      R"(<xdr:nvSpPr><xdr:cNvPr id="+7" name="Box"/></xdr:nvSpPr><xdr:spPr><a:blipFill><a:blip r:embed="rId1"><a:alphaModFix amt="40000"/></a:blip></a:blipFill></xdr:spPr>)");
  EXPECT_EQ(picture.fill_media_path, "xl/media/image1.png");
  EXPECT_EQ(picture.fill_media_type, "image/png");
  EXPECT_EQ(picture.opacity, 0.4);
  EXPECT_EQ(picture.fill_color, "none");
  EXPECT_EQ(picture.placeholder_shape_id, 7u);
  const Visual unknown_type =
      shape(R"(<xdr:spPr><a:blipFill><a:blip r:embed="rId2"/></a:blipFill></xdr:spPr>)");
  EXPECT_EQ(unknown_type.fill_media_path, "xl/media/blob.bin");
  EXPECT_EQ(unknown_type.fill_media_type, std::nullopt);
  EXPECT_EQ(shape(R"(<xdr:spPr><a:blipFill><a:blip r:embed="rId9"/></a:blipFill></xdr:spPr>)")
                .fill_media_path,
            std::nullopt);
}

TEST_F(Shapes, TransformAndTextBody) {
  const Visual turned = shape(
      R"(<xdr:spPr><a:xfrm rot="0" flipV="1"><a:off x="1" y="2"/><a:ext cx="30" cy="0"/></a:xfrm></xdr:spPr>)");
  EXPECT_EQ(turned.rotation, 0.0);
  EXPECT_EQ(turned.frame_width, 30.0);
  EXPECT_EQ(turned.frame_height, std::nullopt);
  EXPECT_TRUE(turned.flip_v);
  EXPECT_EQ(shape(R"(<xdr:spPr><a:xfrm><a:ext cx="30" cy="40"/></a:xfrm></xdr:spPr>)").frame_width,
            std::nullopt);

  const Visual text = shape(
      R"(<xdr:txBody><a:bodyPr anchor="ctr" vertOverflow="clip"/>)"
      R"(<a:p><a:pPr algn="ctr" marL="25400" indent="-12700"><a:buAutoNum startAt="+3"/><a:buChar char="*"/></a:pPr>)"
      R"(<a:r><a:rPr u="sng" sz="1100" cap="none" b="1"><a:solidFill><a:srgbClr val="112233"/></a:solidFill></a:rPr><a:t>Hel</a:t></a:r>)"
      R"(<a:br/><a:fld id="x"><a:t>field</a:t></a:fld><a:r><a:rPr u="none" i="true" cap="all"/><a:t>lo</a:t></a:r></a:p>)"
      R"(<a:p><a:pPr><a:buChar char="-"/></a:pPr><a:r><a:t>World</a:t></a:r><a:endParaRPr/></a:p>)"
      R"(<a:p><a:pPr><a:buAutoNum type="romanLcPeriod" startAt="-1"/><a:buChar char=""/></a:pPr></a:p></xdr:txBody>)");
  EXPECT_EQ(text.text, "Hel\nlo\nWorld\n");
  EXPECT_EQ(text.text_anchor, "ctr");
  EXPECT_EQ(text.text_vert_overflow, "clip");
  EXPECT_EQ(text.text_horz_overflow, std::nullopt);
  ASSERT_TRUE(text.paragraphs.has_value());
  ASSERT_EQ(text.paragraphs->size(), 3u);
  const TextParagraph& first = (*text.paragraphs)[0];
  EXPECT_EQ(first.align, "ctr");
  EXPECT_EQ(first.margin_left, 2.0);
  EXPECT_EQ(first.indent, -1.0);
  EXPECT_EQ(first.bullet_scheme, "arabicPeriod");
  EXPECT_EQ(first.bullet_start_at, 3u);
  EXPECT_EQ(first.bullet_char, std::nullopt);
  ASSERT_EQ(first.runs.size(), 3u);
  EXPECT_TRUE(first.runs[0].underline);
  EXPECT_TRUE(first.runs[0].bold);
  EXPECT_EQ(first.runs[0].size, 11.0);
  EXPECT_EQ(first.runs[0].caps, std::nullopt);
  EXPECT_EQ(first.runs[0].color, "#112233");
  EXPECT_EQ(first.runs[1].text, "\n");
  EXPECT_FALSE(first.runs[2].underline);
  EXPECT_TRUE(first.runs[2].italic);
  EXPECT_EQ(first.runs[2].caps, "all");
  EXPECT_EQ((*text.paragraphs)[1].bullet_char, "-");
  EXPECT_EQ((*text.paragraphs)[2].bullet_scheme, "romanLcPeriod");
  EXPECT_EQ((*text.paragraphs)[2].bullet_start_at, std::nullopt);
  EXPECT_EQ(shape(R"(<xdr:txBody><a:bodyPr/></xdr:txBody>)").paragraphs, std::nullopt);
}

TEST_F(Shapes, PictureReaders) {
  struct Crop {
    const char* attrs;
    std::optional<double> left;
  };
  const Crop crops[] = {{R"(l="10000" r="95000")", std::nullopt}, {R"(l="-5000")", -0.05},
                        {R"(t="50000" b="50000")", std::nullopt}, {R"(l="0")", std::nullopt},
                        {R"(l="200000")", std::nullopt},          {R"(l="x" r="20000")", 0.0}};
  for (const auto& c : crops) {
    const auto crop = read_src_rect(
        element(std::string("<pic><blipFill><srcRect ") + c.attrs + "/></blipFill></pic>"));
    EXPECT_EQ(crop ? std::optional<double>(crop->left) : std::nullopt, c.left) << c.attrs;
  }
  const std::pair<const char*, std::optional<double>> alphas[] = {{"40000", 0.4},
                                                                  {"100000", std::nullopt},
                                                                  {"150000", std::nullopt},
                                                                  {"-10", 0.0},
                                                                  {"x", std::nullopt}};
  for (const auto& [amt, opacity] : alphas) {
    EXPECT_EQ(
        read_alpha_mod_fix(element(std::string("<blip><alphaModFix amt=\"") + amt + "\"/></blip>")),
        opacity)
        << amt;
  }
  EXPECT_EQ(read_shape_name(element(R"(<pic><nvPicPr><cNvPr id="1" name=""/></nvPicPr></pic>)")),
            "");
  EXPECT_EQ(read_shape_name(element("<pic/>")), std::nullopt);
}

}  // namespace
}  // namespace xlsx_engine
