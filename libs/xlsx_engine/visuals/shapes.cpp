#include "xlsx_engine/visuals/shapes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/parts/styles.hpp"
#include "xlsx_engine/visuals/anchors.hpp"
#include "xlsx_engine/visuals/colors.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr double kEmuPerPoint = 12700.0;

std::optional<double> attr_double(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  const auto text = attribute_by_local_name(element, name);
  return text ? parse_decimal_double(*text) : std::nullopt;
}

std::optional<std::string> attr_text(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  const auto text = attribute_by_local_name(element, name);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

bool attr_true(const pugi::xml_node& element, std::string_view name) {
  const auto text = attribute_by_local_name(element, name);
  return text && (*text == "true" || *text == "1");
}

std::vector<std::pair<double, double>> command_points(const pugi::xml_node& command, double sx,
                                                      double sy) {
  std::vector<std::pair<double, double>> points;
  for (const pugi::xml_node& pt : command.children()) {
    if (pt.type() != pugi::node_element || !has_local_name(pt, "pt")) continue;
    const auto x = attr_double(pt, "x");
    const auto y = attr_double(pt, "y");
    if (x && y) points.emplace_back(*x * sx, *y * sy);
  }
  return points;
}

void append_command(std::string& out, std::string_view text) {
  if (!out.empty()) out.push_back(' ');
  out.append(text);
}

std::optional<CustomPath> read_custom_geometry(const pugi::xml_node& shape) {
  const pugi::xml_node geometry = find_in_subtree(shape, "custGeom");
  if (!geometry) return std::nullopt;
  const pugi::xml_node list = find_child_element(geometry, "pathLst");
  if (!list) return std::nullopt;
  std::string d, fill_d;
  double width = 0.0, height = 0.0;
  bool any_filled = false;
  for (const pugi::xml_node& path : list.children()) {
    if (path.type() != pugi::node_element || !has_local_name(path, "path")) continue;
    const double w = std::max(attr_double(path, "w").value_or(0.0), 0.0);
    const double h = std::max(attr_double(path, "h").value_or(0.0), 0.0);
    if (d.empty()) {
      width = w;
      height = h;
    }
    const double sx = width > 0 && w > 0 ? width / w : 1.0;
    const double sy = height > 0 && h > 0 ? height / h : 1.0;
    std::string commands;
    for (const pugi::xml_node& command : path.children()) {
      if (command.type() != pugi::node_element) continue;
      const std::string_view name = xml_local_name(command.name());
      char letter = 0;
      std::size_t needed = 0;
      if (name == "moveTo") {
        letter = 'M', needed = 1;
      } else if (name == "lnTo") {
        letter = 'L', needed = 1;
      } else if (name == "cubicBezTo") {
        letter = 'C', needed = 3;
      } else if (name == "quadBezTo") {
        letter = 'Q', needed = 2;
      } else if (name == "close") {
        letter = 'Z', needed = 0;
      } else {
        return std::nullopt;
      }
      const auto points = command_points(command, sx, sy);
      if (points.size() < needed) return std::nullopt;
      std::string text(1, letter);
      for (std::size_t i = 0; i < needed; ++i) {
        text +=
            " " + format_path_number(points[i].first) + " " + format_path_number(points[i].second);
      }
      append_command(commands, text);
    }
    if (commands.empty()) continue;
    append_command(d, commands);
    if (attribute_by_local_name(path, "fill") != std::optional<std::string_view>("none")) {
      any_filled = true;
      append_command(fill_d, commands);
    }
  }
  if (d.empty()) return std::nullopt;
  CustomPath out;
  out.width = std::max(width, 1.0);
  out.height = std::max(height, 1.0);
  out.stroke_only = !any_filled;
  if (any_filled && fill_d != d) out.fill_d = std::move(fill_d);
  out.d = std::move(d);
  return out;
}

TextRun read_run(const pugi::xml_node& run, const ThemePalette& palette) {
  TextRun out;
  if (const pugi::xml_node t = find_child_element(run, "t")) out.text = t.text().get();
  const pugi::xml_node properties = find_child_element(run, "rPr");
  if (!properties) return out;
  out.color = read_fill_color(properties, palette);
  out.bold = attr_true(properties, "b");
  out.italic = attr_true(properties, "i");
  const auto underline = attribute_by_local_name(properties, "u");
  out.underline = underline && *underline != "none";
  if (const auto size = attr_double(properties, "sz")) out.size = *size / 100.0;
  if (const auto caps = attribute_by_local_name(properties, "cap");
      caps && (*caps == "small" || *caps == "all")) {
    out.caps = std::string(*caps);
  }
  return out;
}

TextParagraph read_paragraph(const pugi::xml_node& p, const ThemePalette& palette) {
  TextParagraph out;
  if (const pugi::xml_node properties = find_child_element(p, "pPr")) {
    out.align = attr_text(properties, "algn");
    if (const auto margin = attr_double(properties, "marL"))
      out.margin_left = *margin / kEmuPerPoint;
    if (const auto indent = attr_double(properties, "indent")) out.indent = *indent / kEmuPerPoint;
    if (const pugi::xml_node numbered = find_child_element(properties, "buAutoNum")) {
      out.bullet_scheme = attr_text(numbered, "type").value_or("arabicPeriod");
      const auto start = attribute_by_local_name(numbered, "startAt");
      if (const auto n = parse_unsigned_text(start); n && *n <= UINT32_MAX) {
        out.bullet_start_at = static_cast<std::uint32_t>(*n);
      }
    } else if (const pugi::xml_node bullet = find_child_element(properties, "buChar")) {
      if (auto c = attr_text(bullet, "char"); c && !c->empty()) out.bullet_char = std::move(c);
    }
  }
  for (const pugi::xml_node& child : p.children()) {
    if (child.type() != pugi::node_element) continue;
    if (has_local_name(child, "br")) {
      TextRun line_break;
      line_break.text = "\n";
      out.runs.push_back(std::move(line_break));
    } else if (has_local_name(child, "r")) {
      out.runs.push_back(read_run(child, palette));
    }
  }
  return out;
}

}  // namespace

std::string format_path_number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{:.2f}", value);
}

std::optional<std::string> read_shape_name(const pugi::xml_node& element) {
  const pugi::xml_node properties = find_in_subtree(element, "cNvPr");
  return attr_text(properties, "name");
}

std::optional<double> read_alpha_mod_fix(const pugi::xml_node& blip) {
  const pugi::xml_node alpha = find_child_element(blip, "alphaModFix");
  const auto amount = attr_double(alpha, "amt");
  if (!amount) return std::nullopt;
  const double opacity = std::clamp(*amount / 100000.0, 0.0, 1.0);
  if (!(opacity < 1.0)) return std::nullopt;
  return opacity;
}

std::optional<ImageCrop> read_src_rect(const pugi::xml_node& element) {
  const pugi::xml_node rect = find_in_subtree(element, "srcRect");
  if (!rect) return std::nullopt;
  auto side = [&](std::string_view name) {
    return attr_double(rect, name).value_or(0.0) / 100000.0;
  };
  const ImageCrop crop{side("l"), side("t"), side("r"), side("b")};
  for (double v : {crop.left, crop.top, crop.right, crop.bottom}) {
    if (!std::isfinite(v) || std::fabs(v) > 1.0) return std::nullopt;
  }
  if (crop.left == 0 && crop.top == 0 && crop.right == 0 && crop.bottom == 0) return std::nullopt;
  if (crop.left + crop.right >= 1.0 || crop.top + crop.bottom >= 1.0) return std::nullopt;
  return crop;
}

std::optional<std::string> read_pattern_color(const pugi::xml_node& pattern_fill,
                                              const ThemePalette& palette, std::string_view child) {
  const pugi::xml_node colour = find_child_element(pattern_fill, child);
  if (!colour) return std::nullopt;
  return read_color_choice(colour, palette);
}

std::optional<std::string> read_shape_fill(const pugi::xml_node& shape_properties,
                                           const DrawingTheme& theme) {
  if (find_child_element(shape_properties, "noFill")) return std::nullopt;
  if (const pugi::xml_node pattern = find_child_element(shape_properties, "pattFill")) {
    const auto fg = read_pattern_color(pattern, theme, "fgClr");
    const auto bg = read_pattern_color(pattern, theme, "bgClr");
    if (fg && bg) return average_hex_colors(*fg, *bg);
    return fg ? fg : bg;
  }
  return read_fill_color(shape_properties, theme);
}

std::optional<std::string> read_style_ref_color(const pugi::xml_node& style,
                                                const ThemePalette& palette,
                                                std::string_view reference) {
  if (!style) return std::nullopt;
  const pugi::xml_node ref = find_child_element(style, reference);
  if (!ref) return std::nullopt;
  const auto idx = attribute_by_local_name(ref, "idx");
  if (idx && (*idx == "0" || *idx == "1000")) return "none";
  const pugi::xml_node scheme = find_child_element(ref, "schemeClr");
  if (!scheme) return std::nullopt;
  const auto val = attribute_by_local_name(scheme, "val");
  const auto rgb = val ? scheme_color_rgb(*val, palette) : std::nullopt;
  if (!rgb) return std::nullopt;
  return apply_color_modifiers(scheme, *rgb);
}

std::vector<TextParagraph> read_paragraphs(const pugi::xml_node& text_body,
                                           const ThemePalette& palette) {
  std::vector<TextParagraph> paragraphs;
  for (const pugi::xml_node& child : text_body.children()) {
    if (child.type() == pugi::node_element && xml_local_name(child.name()) == "p") {
      paragraphs.push_back(read_paragraph(child, palette));
    }
  }
  return paragraphs;
}

Visual read_drawing_shape(const pugi::xml_node& shape, const DrawingAnchor& anchor,
                          const ShapeContext& context, const DrawingTheme& theme,
                          const RelationshipMap& relationships) {
  Visual v;
  v.id = context.id;
  v.sheet_id = context.sheet_id;
  v.kind = "shape";
  v.anchor = anchor;
  v.name = context.name;
  v.drawing_path = context.drawing_path;
  v.drawing_index = context.drawing_index;

  if (const pugi::xml_node preset = find_in_subtree(shape, "prstGeom");
      preset && attribute_by_local_name(preset, "prst")) {
    v.shape_type = attr_text(preset, "prst");
  } else {
    v.custom_path = read_custom_geometry(shape);
  }

  if (const pugi::xml_node xfrm = find_in_subtree(shape, "xfrm")) {
    v.flip_h = attr_true(xfrm, "flipH");
    v.flip_v = attr_true(xfrm, "flipV");
    if (const auto rot = attr_double(xfrm, "rot")) {
      v.rotation = *rot / 60000.0;
      if (const auto cx = read_child_attr_f64(xfrm, "ext", "cx"); cx && *cx > 0) v.frame_width = cx;
      if (const auto cy = read_child_attr_f64(xfrm, "ext", "cy"); cy && *cy > 0) {
        v.frame_height = cy;
      }
    }
  }

  if (const pugi::xml_node body = find_in_subtree(shape, "txBody")) {
    auto paragraphs = read_paragraphs(body, theme);
    if (!paragraphs.empty()) {
      std::string text;
      for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) text.push_back('\n');
        for (const auto& run : paragraphs[i].runs) text += run.text;
      }
      v.text = std::move(text);
      v.paragraphs = std::move(paragraphs);
    }
    const pugi::xml_node body_properties = find_child_element(body, "bodyPr");
    v.text_anchor = attr_text(body_properties, "anchor");
    v.text_vert_overflow = attr_text(body_properties, "vertOverflow");
    v.text_horz_overflow = attr_text(body_properties, "horzOverflow");
  }

  const pugi::xml_node properties = find_child_element(shape, "spPr");
  const pugi::xml_node style = find_child_element(shape, "style");
  if (properties) {
    if (find_child_element(properties, "noFill")) {
      v.fill_color = "none";
    } else {
      v.fill_color = read_shape_fill(properties, theme);
    }
    if (const pugi::xml_node blip_fill = find_child_element(properties, "blipFill")) {
      if (const pugi::xml_node blip = find_in_subtree(blip_fill, "blip")) {
        if (const auto id = find_rel_id_attr(blip)) {
          if (auto rel = relationships.find(std::string(*id)); rel != relationships.end()) {
            if (auto path = resolve_relationship_target(context.drawing_path, rel->second.target)) {
              if (auto type = media_type_for_path(*path)) v.fill_media_type = std::string(*type);
              v.fill_media_path = std::move(*path);
              v.opacity = read_alpha_mod_fix(blip);
            }
          }
        }
      }
    }
  }
  if (!v.fill_color && !v.fill_media_path) {
    if (const pugi::xml_node fill_ref =
            style ? find_child_element(style, "fillRef") : pugi::xml_node{}) {
      const auto idx = parse_unsigned_text(attribute_by_local_name(fill_ref, "idx"));
      const pugi::xml_node scheme = find_child_element(fill_ref, "schemeClr");
      if (idx && *idx >= 1 && *idx <= theme.fill_styles.size() && theme.fill_styles[*idx - 1] &&
          scheme) {
        const auto val = attribute_by_local_name(scheme, "val");
        if (const auto rgb = val ? scheme_color_rgb(*val, theme) : std::nullopt) {
          const auto base = parse_hex_rgb(apply_color_modifiers(scheme, *rgb).substr(1));
          const ThemeGradient& gradient = *theme.fill_styles[*idx - 1];
          GradientFill fill;
          fill.angle = gradient.angle;
          for (const auto& stop : gradient.stops) {
            fill.stops.push_back(
                GradientStop{stop.position, apply_color_transforms(*base, stop.modifiers)});
          }
          v.fill_gradient = std::move(fill);
        }
      }
    }
    v.fill_color = read_style_ref_color(style, theme, "fillRef");
  }
  if (!v.fill_color && !v.fill_gradient) v.fill_color = "none";

  const pugi::xml_node line = properties ? find_child_element(properties, "ln") : pugi::xml_node{};
  if (line && find_child_element(line, "noFill")) {
    v.line_color = "none";
  } else {
    if (line) v.line_color = read_fill_color(line, theme);
    if (!v.line_color) v.line_color = read_style_ref_color(style, theme, "lnRef");
    if (!v.line_color) v.line_color = "none";
  }
  if (line) {
    if (const auto w = attr_double(line, "w")) v.line_width = *w / kEmuPerPoint;
    v.line_dash = attr_text(find_child_element(line, "prstDash"), "val");
    v.line_cap = attr_text(line, "cap");
  }
  v.text_color = read_style_ref_color(style, theme, "fontRef");

  if (const pugi::xml_node nv = find_in_subtree(shape, "cNvPr")) {
    if (const auto n = parse_unsigned_text(attribute_by_local_name(nv, "id"));
        n && *n <= UINT32_MAX) {
      v.placeholder_shape_id = static_cast<std::uint32_t>(*n);
    }
  }
  return v;
}

}  // namespace xlsx_engine
