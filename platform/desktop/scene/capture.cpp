#include "platform/desktop/scene/capture.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/files/files.hpp"

namespace pelto::desktop {

namespace {

constexpr std::uint32_t kTextColour = 0x111111;
constexpr std::uint32_t kTitleColour = 0xffffff;
// Light, as the system's control borders are, so a text recogniser reads the label inside and
// not the border beside it as a bracket.
constexpr std::uint32_t kFrameColour = 0xb4b4b4;
constexpr std::uint32_t kFieldFill = 0xffffff;
constexpr std::uint32_t kControlFill = 0xe6e6e6;
constexpr double kTextInsetPoints = 4;
constexpr double kTitleInsetPoints = 8;
constexpr std::size_t kMaxCachedGlyphs = 4096;
constexpr std::size_t kMaxImageFileBytes = 64 * 1024 * 1024;

// A title bar a shade darker than its window, as the system draws one; a bar much darker than
// its window would fall on the dark side of a recogniser's threshold with the text on it.
std::uint32_t title_bar(std::uint32_t rgb) {
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) out |= (((rgb >> shift) & 0xff) * 15 / 16) << shift;
  return out;
}

// Dark text on a light bar, white on a dark one.
std::uint32_t text_over(std::uint32_t rgb) {
  const std::uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  return (r * 299 + g * 587 + b * 114) / 1000 >= 128 ? kTextColour : kTitleColour;
}

bool inside(const Rect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// The first pixel whose centre lies at or past `points`, on the desktop's pixel grid.
std::int64_t edge(double points, double scale) {
  return static_cast<std::int64_t>(std::ceil(points * scale - 0.5));
}

std::uint32_t pixels_for(double points, double scale) {
  return static_cast<std::uint32_t>(std::max(0.0, std::round(points * scale)));
}

std::uint32_t background(const Scene& scene, double x, double y) {
  const Display* on = nullptr;
  for (const auto& d : scene.displays) {
    if (inside(d.bounds, x, y)) {
      on = &d;
      break;
    }
  }
  if (!on) return 0;
  const auto r = static_cast<std::uint32_t>((x - on->bounds.x) * 255 / on->bounds.width);
  const auto g = static_cast<std::uint32_t>((y - on->bounds.y) * 255 / on->bounds.height);
  const bool dark =
      ((static_cast<long>(std::floor(x / 16)) + static_cast<long>(std::floor(y / 16))) & 1) != 0;
  const std::uint32_t b = dark ? 60 : 200;
  return (std::min(r, 255u) << 16) | (std::min(g, 255u) << 8) | b;
}

CapturedImage blank(std::uint32_t width, std::uint32_t height) {
  CapturedImage image;
  image.width = width;
  image.height = height;
  image.bytes_per_row = ((width * 4 + 32) + 63) / 64 * 64;
  image.bgra.assign(std::size_t{image.bytes_per_row} * height, '\0');
  return image;
}

// A rectangle of desktop pixels, [x0, x1) x [y0, y1).
struct PixelBox {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  PixelBox intersect(const PixelBox& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

PixelBox box_of(const Rect& r, double scale) {
  return {edge(r.x, scale), edge(r.y, scale), edge(r.x + r.width, scale),
          edge(r.y + r.height, scale)};
}

// The image seen through desktop pixel coordinates: its top-left pixel is (ox, oy).
class Canvas {
 public:
  Canvas(CapturedImage& image, std::int64_t ox, std::int64_t oy)
      : image_(image), ox_(ox), oy_(oy) {}

  PixelBox bounds() const { return {ox_, oy_, ox_ + image_.width, oy_ + image_.height}; }
  std::int64_t ox() const { return ox_; }
  std::int64_t oy() const { return oy_; }

  void fill(const PixelBox& area, std::uint32_t rgb) {
    const PixelBox b = area.intersect(bounds());
    for (std::int64_t y = b.y0; y < b.y1; ++y) {
      for (std::int64_t x = b.x0; x < b.x1; ++x) put(x, y, rgb);
    }
  }

  void put(std::int64_t x, std::int64_t y, std::uint32_t rgb) {
    char* p = at(x, y);
    p[0] = static_cast<char>(rgb & 0xff);
    p[1] = static_cast<char>((rgb >> 8) & 0xff);
    p[2] = static_cast<char>((rgb >> 16) & 0xff);
    p[3] = static_cast<char>(0xff);
  }

  // `rgb` over the pixel with `coverage` out of 255; the caller has clipped.
  void blend(std::int64_t x, std::int64_t y, std::uint32_t rgb, unsigned coverage) {
    auto* p = reinterpret_cast<unsigned char*>(at(x, y));
    const unsigned channels[3] = {rgb & 0xff, (rgb >> 8) & 0xff, (rgb >> 16) & 0xff};
    for (int c = 0; c < 3; ++c) {
      p[c] = static_cast<unsigned char>((p[c] * (255 - coverage) + channels[c] * coverage + 127) /
                                        255);
    }
    p[3] = 0xff;
  }

 private:
  char* at(std::int64_t x, std::int64_t y) {
    return image_.bgra.data() + static_cast<std::size_t>(y - oy_) * image_.bytes_per_row +
           static_cast<std::size_t>(x - ox_) * 4;
  }
  CapturedImage& image_;
  std::int64_t ox_, oy_;
};

struct Glyph {
  int left = 0, top = 0, width = 0, rows = 0;
  long advance = 0;  // 26.6 fixed point
  std::vector<unsigned char> coverage;
};

struct LineMetrics {
  int ascender = 0, descender = 0;  // pixels, both positive
};

// DejaVu Sans through FreeType, one face for the process; faces are not thread-safe, so
// every use holds the lock, and rendered glyphs are kept for the next capture.
class Font {
 public:
  static Font& get() {
    static Font font;
    return font;
  }

  bool glyph(unsigned size, char32_t code, std::shared_ptr<const Glyph>& out) {
    std::lock_guard lock(mu_);
    if (!face_ || !set_size(size)) return false;
    const std::uint64_t key = (std::uint64_t{size} << 32) | code;
    if (auto it = cache_.find(key); it != cache_.end()) {
      out = it->second;
      return true;
    }
    if (FT_Load_Char(face_, code, FT_LOAD_RENDER) != 0) return false;
    const FT_GlyphSlot slot = face_->glyph;
    auto g = std::make_shared<Glyph>();
    g->left = slot->bitmap_left;
    g->top = slot->bitmap_top;
    g->width = static_cast<int>(slot->bitmap.width);
    g->rows = static_cast<int>(slot->bitmap.rows);
    g->advance = slot->advance.x;
    g->coverage.resize(static_cast<std::size_t>(g->width) * g->rows);
    for (int r = 0; r < g->rows; ++r) {
      const unsigned char* row =
          slot->bitmap.buffer + static_cast<std::ptrdiff_t>(r) * slot->bitmap.pitch;
      std::copy_n(row, g->width, g->coverage.data() + static_cast<std::size_t>(r) * g->width);
    }
    if (cache_.size() >= kMaxCachedGlyphs) cache_.clear();
    cache_.emplace(key, g);
    out = std::move(g);
    return true;
  }

  LineMetrics metrics(unsigned size) {
    std::lock_guard lock(mu_);
    if (!face_ || !set_size(size)) return {};
    return {static_cast<int>(face_->size->metrics.ascender >> 6),
            static_cast<int>(-(face_->size->metrics.descender >> 6))};
  }

 private:
  Font() {
    if (FT_Init_FreeType(&library_) != 0) return;
    if (FT_New_Face(library_, kSceneFontFile, 0, &face_) != 0) face_ = nullptr;
  }
  ~Font() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }

  bool set_size(unsigned size) {
    if (size == size_) return true;
    if (FT_Set_Pixel_Sizes(face_, 0, size) != 0) return false;
    size_ = size;
    return true;
  }

  std::mutex mu_;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  unsigned size_ = 0;
  std::map<std::uint64_t, std::shared_ptr<const Glyph>> cache_;
};

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const int length = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    char32_t cp = length == 1   ? c
                  : length == 2 ? (c & 0x1f)
                  : length == 3 ? (c & 0x0f)
                                : (c & 0x07);
    bool valid = length > 0 && i + length <= utf8.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xc0) == 0x80;
      cp = (cp << 6) | (next & 0x3f);
    }
    out.push_back(valid ? cp : U'\uFFFD');
    i += valid ? length : 1;
  }
  return out;
}

unsigned font_pixels(double points, double scale) {
  return static_cast<unsigned>(std::clamp(std::round(points * scale), 1.0, 512.0));
}

// One line of text from `x` with its baseline centred in `area`, clipped to `clip`; the box of
// the pixels it inked goes to `texts`.
void draw_text(Canvas& canvas, std::string_view utf8, std::int64_t x, const PixelBox& area,
               unsigned size, std::uint32_t rgb, const PixelBox& clip,
               std::vector<DrawnText>* texts) {
  const PixelBox visible = clip.intersect(canvas.bounds());
  PixelBox ink{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  set_text_line(utf8, x, area.y0, area.y1, size,
                [&](std::int64_t px, std::int64_t y, unsigned coverage) {
                  if (y < visible.y0 || y >= visible.y1 || px < visible.x0 || px >= visible.x1)
                    return;
                  canvas.blend(px, y, rgb, coverage);
                  ink = {std::min(ink.x0, px), std::min(ink.y0, y), std::max(ink.x1, px + 1),
                         std::max(ink.y1, y + 1)};
                });
  if (texts && !ink.empty()) {
    texts->push_back({std::string(utf8), ink.x0 - canvas.ox(), ink.y0 - canvas.oy(),
                      ink.x1 - ink.x0, ink.y1 - ink.y0});
  }
}

}  // namespace

void set_text_line(std::string_view utf8, std::int64_t x, std::int64_t top, std::int64_t bottom,
                   unsigned pixels,
                   const std::function<void(std::int64_t, std::int64_t, unsigned)>& ink) {
  Font& font = Font::get();
  const LineMetrics m = font.metrics(pixels);
  const std::int64_t baseline = top + (bottom - top - (m.ascender + m.descender)) / 2 + m.ascender;
  std::int64_t pen = x * 64;
  for (char32_t code : code_points(utf8)) {
    std::shared_ptr<const Glyph> g;
    if (!font.glyph(pixels, code, g)) continue;
    const std::int64_t gx = (pen >> 6) + g->left, gy = baseline - g->top;
    for (int r = 0; r < g->rows; ++r) {
      for (int c = 0; c < g->width; ++c) {
        const unsigned coverage = g->coverage[static_cast<std::size_t>(r) * g->width + c];
        if (coverage != 0) ink(gx + c, gy + r, coverage);
      }
    }
    pen += g->advance;
  }
}

double text_advance(std::string_view utf8, unsigned pixels) {
  Font& font = Font::get();
  long pen = 0;
  for (char32_t code : code_points(utf8)) {
    std::shared_ptr<const Glyph> g;
    if (font.glyph(pixels, code, g)) pen += g->advance;
  }
  return static_cast<double>(pen) / 64.0;
}

double text_line_height(unsigned pixels) {
  const LineMetrics m = Font::get().metrics(pixels);
  return m.ascender + m.descender;
}

namespace {

bool field_role(std::string_view role) {
  return role == "AXTextField" || role == "AXSecureTextField" || role == "AXTextArea" ||
         role == "AXComboBox" || role == "AXSearchField";
}

bool control_role(std::string_view role) {
  return role == "AXButton" || role == "AXCheckBox" || role == "AXPopUpButton" ||
         role == "AXRadioButton" || role == "AXMenuButton";
}

// The content image scaled onto `area` by nearest pixel, or false when it does not load.
bool draw_image(Canvas& canvas, const std::string& file, const PixelBox& area) {
  auto bytes = files::read_bounded(file, kMaxImageFileBytes);
  if (!bytes) return false;
  auto image = decode_image(*bytes);
  if (!image) return false;
  const PixelBox b = area.intersect(canvas.bounds());
  const std::int64_t w = area.x1 - area.x0, h = area.y1 - area.y0;
  for (std::int64_t y = b.y0; y < b.y1; ++y) {
    const std::int64_t sy = (y - area.y0) * image->height / h;
    for (std::int64_t x = b.x0; x < b.x1; ++x) {
      const std::int64_t sx = (x - area.x0) * image->width / w;
      const auto* p = reinterpret_cast<const unsigned char*>(image->pixels.data()) +
                      (static_cast<std::size_t>(sy) * image->width + sx) * 4;
      canvas.put(x, y, (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  return true;
}

void draw_element(Canvas& canvas, const SceneElement& e, double scale, const PixelBox& window,
                  std::vector<DrawnText>* texts) {
  const PixelBox area = box_of(e.frame, scale);
  const PixelBox shown = area.intersect(window);
  if (shown.empty()) return;
  const std::int64_t line = std::max<std::int64_t>(1, std::llround(scale));
  const bool field = e.secure || field_role(e.role);
  if (field || control_role(e.role)) canvas.fill(shown, field ? kFieldFill : kControlFill);
  // The frame, clipped to the window.
  const PixelBox edges[] = {{area.x0, area.y0, area.x1, area.y0 + line},
                            {area.x0, area.y1 - line, area.x1, area.y1},
                            {area.x0, area.y0, area.x0 + line, area.y1},
                            {area.x1 - line, area.y0, area.x1, area.y1}};
  for (const PixelBox& b : edges) canvas.fill(b.intersect(window), kFrameColour);
  const std::string text = shown_text(e);
  if (text.empty()) return;
  const PixelBox inner{area.x0 + line, area.y0 + line, area.x1 - line, area.y1 - line};
  draw_text(canvas, text, area.x0 + edge(kTextInsetPoints, scale), area,
            font_pixels(e.font_size, scale), kTextColour, inner.intersect(window), texts);
}

void draw_window(Canvas& canvas, const SceneWindow& w, double scale,
                 std::vector<DrawnText>* texts) {
  const PixelBox whole = box_of(w.bounds, scale);
  const PixelBox title{whole.x0, whole.y0, whole.x1,
                       std::min(whole.y1, edge(w.bounds.y + kTitleBarPoints, scale))};
  const PixelBox content{whole.x0, title.y1, whole.x1, whole.y1};
  const std::uint32_t bar = title_bar(w.color);
  canvas.fill(title, bar);
  if (!content.empty() && (w.image.empty() || !draw_image(canvas, w.image, content))) {
    canvas.fill(content, w.color);
  }
  if (!w.title.empty()) {
    draw_text(canvas, w.title, whole.x0 + edge(kTitleInsetPoints, scale), title,
              font_pixels(kDefaultFontPoints, scale), text_over(bar), title, texts);
  }
  for (const SceneElement& e : w.elements) draw_element(canvas, e, scale, whole, texts);
}

}  // namespace

std::string shown_text(const SceneElement& element) {
  if (element.value.empty()) return element.title;
  if (!element.secure || element.clear_text) return element.value;
  std::string bullets;
  for (std::size_t i = 0; i < code_points(element.value).size(); ++i) bullets += "\u2022";
  return bullets;
}

CapturedImage render_points(const Scene& scene, const Rect& points, double scale,
                            std::vector<DrawnText>* texts) {
  CapturedImage image = blank(pixels_for(points.width, scale), pixels_for(points.height, scale));
  const std::int64_t ox = std::llround(points.x * scale), oy = std::llround(points.y * scale);
  Canvas canvas(image, ox, oy);
  for (std::uint32_t py = 0; py < image.height; ++py) {
    const double y = (oy + py + 0.5) / scale;
    for (std::uint32_t px = 0; px < image.width; ++px) {
      canvas.put(ox + px, oy + py, background(scene, (ox + px + 0.5) / scale, y));
    }
  }
  // Back to front, so the front window lies on top.
  for (auto it = scene.windows.rbegin(); it != scene.windows.rend(); ++it) {
    if (it->on_screen) draw_window(canvas, *it, scale, texts);
  }
  return image;
}

CapturedImage capture_display(const Scene& scene, const Display& display,
                              std::vector<DrawnText>* texts) {
  return render_points(scene, display.bounds, display.scale, texts);
}

DesktopResult<CapturedImage> capture_window(const Scene& scene, std::uint32_t number) {
  const SceneWindow* window = nullptr;
  for (const auto& w : scene.windows) {
    if (w.number == number) window = &w;
  }
  if (!window)
    return std::unexpected(DesktopError::unavailable("no window " + std::to_string(number)));
  double scale = 1;
  if (const Display* main = scene.main_display()) scale = main->scale;
  for (const auto& d : scene.displays) {
    if (inside(d.bounds, window->bounds.x, window->bounds.y)) scale = d.scale;
  }
  const PixelBox whole = box_of(window->bounds, scale);
  CapturedImage image =
      blank(static_cast<std::uint32_t>(std::max<std::int64_t>(0, whole.x1 - whole.x0)),
            static_cast<std::uint32_t>(std::max<std::int64_t>(0, whole.y1 - whole.y0)));
  Canvas canvas(image, whole.x0, whole.y0);
  draw_window(canvas, *window, scale, nullptr);
  return image;
}

RgbaImage to_rgba(const CapturedImage& image) {
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const char* src = image.bgra.data() + std::size_t{y} * image.bytes_per_row;
    char* dst = out.pixels.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
  return out;
}

}  // namespace pelto::desktop
