#include "tendril/core/cursor/overlay_style.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/encoding/ascii.hpp"

namespace tendril {
namespace {

using pelto::json::field;
using pelto::json::Field;
using pelto::json::or_null;
using pelto::json::Value;

constexpr std::size_t kMaxEscapedImagePath = 1024;
constexpr double kMaxHotspot = 512.0;

AdapterResult<void> invalid(std::string_view message) {
  return std::unexpected(adapter_error(ErrorCode::InvalidArgs, message));
}

// The text after the last component's last dot; none when that dot is the name's first byte.
std::optional<std::string_view> extension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_png_extension(std::string_view path) {
  const auto ext = extension(path);
  return ext && pelto::encoding::ascii_iequals(*ext, "png");
}

bool hotspot_within(double v) { return std::isfinite(v) && v >= 0.0 && v <= kMaxHotspot; }

}  // namespace

std::optional<OverlayColor> parse_overlay_color(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  std::string digits;
  if (text.size() == 6) {
    digits = text;
  } else if (text.size() == 3) {
    for (char c : text) digits.append(2, c);
  } else {
    return std::nullopt;
  }
  OverlayColor color{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int high = pelto::encoding::hex_digit_value(digits[2 * i]);
    const int low = pelto::encoding::hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    color[i] = static_cast<double>(high * 16 + low) / 255.0;
  }
  return color;
}

AdapterResult<void> validate_cursor_image(const CursorImage& image) {
  if (image.path.empty() || image.path.find('\0') != std::string::npos) {
    return invalid("Cursor image path must be a non-empty file path");
  }
  std::string escaped;
  pelto::json::append_string(escaped, image.path);
  if (escaped.size() - 2 > kMaxEscapedImagePath) {
    return invalid("Cursor image path must be at most 1024 bytes once JSON-escaped");
  }
  if (!image.path.starts_with('/')) return invalid("Cursor image path must be absolute");
  if (!is_png_extension(image.path)) return invalid("cursor images must be PNG");
  if (!hotspot_within(image.hotspot.x) || !hotspot_within(image.hotspot.y)) {
    return invalid("Cursor image --hotspot must be between 0 and 512 on both axes");
  }
  return {};
}

AdapterResult<void> validate_cursor_overlay_style(const CursorOverlayStyle& style) {
  for (const std::string* colour :
       {style.fill ? &*style.fill : nullptr, &style.rim, &style.accent}) {
    if (colour != nullptr && !parse_overlay_color(*colour)) {
      return invalid(
          fmt::format("Cursor overlay color '{}' must be a hex value like #FFFFFF", *colour));
    }
  }
  if (!(style.size >= 0.5 && style.size <= 4.0)) {
    return invalid("Cursor overlay size must be between 0.5 and 4");
  }
  for (const auto& image : {style.images.arrow, style.images.pointer}) {
    if (!image) continue;
    if (auto valid = validate_cursor_image(*image); !valid) return valid;
  }
  return {};
}

pelto::json::Result<CursorImage> read_cursor_image(const Value& v) {
  static const std::array<Field<CursorImage>, 2> kFields = {
      field("path", &CursorImage::path),
      field("hotspot", &CursorImage::hotspot, read_point).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorImage", kFields);
}

pelto::json::Result<CursorImages> read_cursor_images(const Value& v) {
  static const std::array<Field<CursorImages>, 2> kFields = {
      field("arrow", &CursorImages::arrow, or_null(read_cursor_image)).defaulted(),
      field("pointer", &CursorImages::pointer, or_null(read_cursor_image)).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorImages", kFields);
}

pelto::json::Result<CursorOverlayStyle> read_cursor_overlay_style(const Value& v) {
  using S = CursorOverlayStyle;
  static const std::array<Field<S>, 7> kFields = {
      field("fill", &S::fill).defaulted(),
      field("rim", &S::rim).defaulted(),
      field("accent", &S::accent).defaulted(),
      field("size", &S::size).defaulted(),
      field("ripple", &S::ripple).defaulted(),
      field("highlight", &S::highlight).defaulted(),
      field("images", &S::images, read_cursor_images).defaulted(),
  };
  return pelto::json::read_strict_record(v, "struct CursorOverlayStyle", kFields);
}

nlohmann::ordered_json cursor_image_json(const CursorImage& image) {
  nlohmann::ordered_json o;
  o["path"] = image.path;
  if (image.hotspot != Point{}) o["hotspot"] = point_compact_json(image.hotspot);
  return o;
}

nlohmann::ordered_json cursor_overlay_style_json(const CursorOverlayStyle& style) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (style.fill) o["fill"] = *style.fill;
  o["rim"] = style.rim;
  o["accent"] = style.accent;
  o["size"] = style.size;
  o["ripple"] = style.ripple;
  o["highlight"] = style.highlight;
  if (style.has_images()) {
    nlohmann::ordered_json images = nlohmann::ordered_json::object();
    if (style.images.arrow) images["arrow"] = cursor_image_json(*style.images.arrow);
    if (style.images.pointer) images["pointer"] = cursor_image_json(*style.images.pointer);
    o["images"] = std::move(images);
  }
  return o;
}

}  // namespace tendril
