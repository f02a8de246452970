#include "tendril/core/cursor/overlay_style.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tendril/core/cursor/overlay_config.hpp"

namespace tendril {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

pelto::json::Result<CursorOverlayStyle> read_style(std::string_view text) {
  auto v = pelto::json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_cursor_overlay_style(*v);
}

// The message of the style's first failure, or "" when it validates.
std::string style_failure(const CursorOverlayStyle& style) {
  auto r = validate_cursor_overlay_style(style);
  if (r) return "";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
  EXPECT_FALSE(r.error().suggestion || r.error().details);
  return r.error().message;
}

TEST(OverlayColor, HexTextsOfSixAndThreeDigits) {
  for (std::string_view ok : {"#4299FF", "4299ff", "#abc", "ABC", "#000000"}) {
    EXPECT_TRUE(parse_overlay_color(ok)) << ok;
  }
  for (std::string_view bad : {"#4299F", "##4299FF", "#4299FG", "", "#", "12345", "#1234567",
                               "#+12345", "#ab ", "0x1234"}) {
    EXPECT_FALSE(parse_overlay_color(bad)) << bad;
  }
  for (std::string_view white : {"#fff", "FFF", "#FFFFFF"}) {
    EXPECT_EQ(parse_overlay_color(white), (OverlayColor{1.0, 1.0, 1.0})) << white;
  }
  EXPECT_EQ(parse_overlay_color("#000"), (OverlayColor{0.0, 0.0, 0.0}));
  EXPECT_EQ(parse_overlay_color("#4299FF"), (OverlayColor{0x42 / 255.0, 0x99 / 255.0, 1.0}));
  EXPECT_EQ(parse_overlay_color("a1c"), parse_overlay_color("aa11cc"));
}

TEST(OverlayStyle, ValidationTable) {
  const std::string kSize = "Cursor overlay size must be between 0.5 and 4";
  const std::string kPng = "cursor images must be PNG";
  const std::string kHotspot = "Cursor image --hotspot must be between 0 and 512 on both axes";
  const std::string kEscaped = "Cursor image path must be at most 1024 bytes once JSON-escaped";
  const auto color = [](std::string_view text) {
    return "Cursor overlay color '" + std::string(text) + "' must be a hex value like #FFFFFF";
  };
  const auto sized = [](double size) {
    CursorOverlayStyle s;
    s.size = size;
    return s;
  };
  const auto colored = [](std::optional<std::string> fill, std::string rim, std::string accent) {
    CursorOverlayStyle s;
    s.fill = std::move(fill);
    s.rim = std::move(rim);
    s.accent = std::move(accent);
    return s;
  };
  const auto arrow = [](std::string path, Point hotspot = {}) {
    CursorOverlayStyle s;
    s.images.arrow = CursorImage{std::move(path), hotspot};
    return s;
  };
  // 1,024 bytes that need no escaping, one more, and 1,000 bytes whose 30 quotes escape to 1,030.
  const std::string longest = "/" + std::string(1019, 'a') + ".png";
  const std::string quoted = "/" + std::string(30, '"') + std::string(965, 'a') + ".png";
  ASSERT_EQ(longest.size(), 1024u);
  ASSERT_EQ(quoted.size(), 1000u);

  struct Case {
    const char* what;
    CursorOverlayStyle style;
    std::string failure;
  } cases[] = {
      {"the default style", default_cursor_overlay_style(), ""},
      {"size 0.5", sized(0.5), ""},
      {"size 4", sized(4), ""},
      {"size 0.49", sized(0.49), kSize},
      {"size 4.01", sized(4.01), kSize},
      {"size NaN", sized(kNaN), kSize},
      {"a bad fill before a bad rim and accent", colored("#GGG", "nope", "#12"), color("#GGG")},
      {"no fill, the rim before the accent", colored(std::nullopt, "#12", "nope"), color("#12")},
      {"the accent", colored("#fff", "#000", "4299FG"), color("4299FG")},
      {"an empty rim", colored(std::nullopt, "", "#fff"), color("")},
      {"a colour before the size",
       [&] {
         auto s = sized(9);
         s.accent = "x";
         return s;
       }(),
       color("x")},
      {"the size before the images",
       [&] {
         auto s = arrow("b.png");
         s.size = 0;
         return s;
       }(),
       kSize},
      {"/a/b.PNG", arrow("/a/b.PNG"), ""},
      {"/a/b.pNg", arrow("/a/b.pNg"), ""},
      {"/a/..png", arrow("/a/..png"), ""},
      {"/a/b.png.txt", arrow("/a/b.png.txt"), kPng},
      {"/a/.png", arrow("/a/.png"), kPng},
      {"/a/b", arrow("/a/b"), kPng},
      {"/a.png/b", arrow("/a.png/b"), kPng},
      {"/a/b.pngg", arrow("/a/b.pngg"), kPng},
      {"b.png", arrow("b.png"), "Cursor image path must be absolute"},
      {"an empty path", arrow(""), "Cursor image path must be a non-empty file path"},
      {"a NUL byte", arrow(std::string("/a\0b.png", 8)),
       "Cursor image path must be a non-empty file path"},
      {"1,024 plain bytes", arrow(longest), ""},
      {"1,025 plain bytes", arrow(longest + "/"), kEscaped},
      {"1,000 bytes with 30 quotes", arrow(quoted), kEscaped},
      {"escaping before the relative path", arrow(std::string(1025, 'a')), kEscaped},
      {"hotspot (512, 512)", arrow("/a/b.png", {512, 512}), ""},
      {"hotspot (512.5, 0)", arrow("/a/b.png", {512.5, 0}), kHotspot},
      {"hotspot (-1, 0)", arrow("/a/b.png", {-1, 0}), kHotspot},
      {"hotspot (0, infinity)", arrow("/a/b.png", {0, kInf}), kHotspot},
      {"hotspot (NaN, 0)", arrow("/a/b.png", {kNaN, 0}), kHotspot},
      {"the arrow before the pointer",
       [&] {
         auto s = arrow("/a/b.gif");
         s.images.pointer = CursorImage{"p.png", {}};
         return s;
       }(),
       kPng},
      {"a bad pointer",
       [&] {
         auto s = arrow("/a/b.png");
         s.images.pointer = CursorImage{"/p.png", {600, 0}};
         return s;
       }(),
       kHotspot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(style_failure(c.style), c.failure) << c.what;
    if (c.style.images.arrow) {
      auto image = validate_cursor_image(*c.style.images.arrow);
      if (!c.style.images.pointer && c.style.size == 1.0) {
        EXPECT_EQ(image ? "" : image.error().message, c.failure) << c.what;
      }
    }
  }
}

TEST(OverlayStyle, ReadersDefaultEachMemberAndRefuseUnknownOnes) {
  CursorOverlayStyle sized;
  sized.size = 2;
  EXPECT_EQ(read_style(R"({"size": 2})").value(), sized);
  EXPECT_EQ(read_style("{}").value(), default_cursor_overlay_style());

  auto full = read_style(
      R"({"images":{"pointer":{"hotspot":{"x":3,"y":4.5,"z":1},"path":"/p.png"},"arrow":null},)"
      R"("highlight":false,"ripple":false,"size":0.5,"accent":"#abc","rim":"#000","fill":null})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_FALSE(full->fill);
  EXPECT_EQ(full->rim, "#000");
  EXPECT_EQ(full->accent, "#abc");
  EXPECT_FALSE(full->ripple || full->highlight || full->images.arrow);
  EXPECT_EQ(full->images.pointer, (CursorImage{"/p.png", {3, 4.5}}));

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"size": 2, "glow": true})",
       "unknown field `glow`, expected one of `fill`, `rim`, `accent`, `size`, `ripple`, "
       "`highlight`, `images`"},
      {R"({"images":{"arrow":{"hotspot":{"x":1,"y":1}}}})", "missing field `path`"},
      {R"({"images":{"arrow":{"path":"/a.png","scale":2}}})",
       "unknown field `scale`, expected `path` or `hotspot`"},
      {R"({"images":{"cursor":null}})", "unknown field `cursor`, expected `arrow` or `pointer`"},
      {R"({"images":{"arrow":{"path":"/a.png","hotspot":{"x":1}}}})", "missing field `y`"},
      {R"({"size":"2"})", R"(invalid type: string "2", expected f64)"},
      {R"({"rim":null})", "invalid type: null, expected a string"},
      {R"({"ripple":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"size":1,"size":2})", "duplicate field `size`"},
      {R"([])", "invalid type: sequence, expected struct CursorOverlayStyle"},
      {R"({"images":null})", "invalid type: null, expected struct CursorImages"},
  };
  for (const auto& [text, message] : errors) {
    auto r = read_style(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

TEST(OverlayStyle, WriterKeepsMemberOrderAndReadsBackEqual) {
  EXPECT_EQ(pelto::json::dump(cursor_overlay_style_json(default_cursor_overlay_style())),
            R"({"rim":"#111318","accent":"#4299FF","size":1.0,"ripple":true,"highlight":true})");

  CursorOverlayStyle style;
  style.fill = "#fff";
  style.size = 2.5;
  style.ripple = false;
  style.images.pointer = CursorImage{"/c/\"hand\".png", {}};
  style.images.arrow = CursorImage{"/c/arrow.png", {4, 0.25}};
  const std::string written = pelto::json::dump(cursor_overlay_style_json(style));
  EXPECT_EQ(written,
            R"({"fill":"#fff","rim":"#111318","accent":"#4299FF","size":2.5,"ripple":false,)"
            R"("highlight":true,"images":{"arrow":{"path":"/c/arrow.png","hotspot":{"x":4.0,)"
            R"("y":0.25}},"pointer":{"path":"/c/\"hand\".png"}}})");
  EXPECT_EQ(read_style(written).value(), style);
}

TEST(OverlayConfig, DefaultsAndStrictMembers) {
  const auto read = [](std::string_view text) {
    return read_cursor_overlay_config(pelto::json::parse(text).value());
  };
  const CursorOverlayConfig d = default_cursor_overlay_config();
  EXPECT_FALSE(d.enabled || d.label || d.multi_agent);
  EXPECT_EQ(d.max_words, 6u);
  EXPECT_EQ(d.style, default_cursor_overlay_style());
  EXPECT_EQ(d.motion, CursorMotionProfile{});
  EXPECT_EQ(read("{}").value(), d);

  auto full =
      read(R"({"motion":{"dwell_ms":20},"multi_agent":true,"style":{"rim":"#000"},"max_words":3,)"
           R"("label":"Helper","enabled":true})");
  ASSERT_TRUE(full) << full.error().message;
  CursorOverlayConfig want;
  want.enabled = true;
  want.label = "Helper";
  want.max_words = 3;
  want.style.rim = "#000";
  want.multi_agent = true;
  want.motion.dwell_ms = 20;
  EXPECT_EQ(*full, want);
  EXPECT_EQ(read(R"({"label":null})").value(), d);

  EXPECT_EQ(read(R"({"enabled":true,"colour":"red"})").error().message,
            "unknown field `colour`, expected one of `enabled`, `label`, `max_words`, `style`, "
            "`multi_agent`, `motion`");
  EXPECT_EQ(read(R"({"max_words":-1})").error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read(R"({"motion":{"speed":1}})").error().message.substr(0, 22),
            "unknown field `speed`,");
  EXPECT_EQ(read(R"({"style":null})").error().message,
            "invalid type: null, expected struct CursorOverlayStyle");
}

}  // namespace
}  // namespace tendril
