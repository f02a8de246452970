#pragma once
// Display and window captures rendered from a scene, as the window server hands them
// over: BGRA pixels in rows padded beyond 4 x width. Each display shows a fixed pattern (a
// colour ramp with a checkerboard); each window is filled with its colour or its content
// image under a darker title bar that carries its title, and each of its elements is drawn
// as a frame holding its title or value. Texts are set by FreeType in DejaVu Sans at the
// display's scale, so a real OCR engine reads them back. Every pixel is a function of its
// place on the desktop alone, so a region rendered apart equals the same crop of its display.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/desktop_error.hpp"
#include "platform/desktop/scene/scene.hpp"
#include "platform/desktop/system/image_codec.hpp"

namespace pelto::desktop {

struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::string bgra;
};

inline constexpr const char* kSceneFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr double kTitleBarPoints = 22;

// A text as the renderer set it: the box of the pixels its glyphs inked, in the image's pixels
// (a window drawn later may cover it).
struct DrawnText {
  std::string text;
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// One line of text in DejaVu Sans at `pixels` per em, its pen starting at `x` and its baseline
// centred between `top` and `bottom`: `ink` gets every pixel a glyph covers (x, y, coverage out
// of 255). Characters the font cannot set are left out.
void set_text_line(std::string_view utf8, std::int64_t x, std::int64_t top, std::int64_t bottom,
                   unsigned pixels,
                   const std::function<void(std::int64_t, std::int64_t, unsigned)>& ink);
// The line's advance in pixels at `pixels` per em, and the font's ascender plus descender.
double text_advance(std::string_view utf8, unsigned pixels);
double text_line_height(unsigned pixels);

// The area `points` of the scene at `scale` pixels per point; each text drawn goes to `texts`.
CapturedImage render_points(const Scene& scene, const Rect& points, double scale,
                            std::vector<DrawnText>* texts = nullptr);
CapturedImage capture_display(const Scene& scene, const Display& display,
                              std::vector<DrawnText>* texts = nullptr);
// The window alone, at the scale of the display under its top-left corner; Unavailable when the
// scene has no such window.
DesktopResult<CapturedImage> capture_window(const Scene& scene, std::uint32_t number);

// Drops the padding and swaps to RGBA.
RgbaImage to_rgba(const CapturedImage& image);

// The text an element shows: its value when it has one (bullets for a secure value unless the
// scene asks for clear text), else its title.
std::string shown_text(const SceneElement& element);

}  // namespace pelto::desktop
