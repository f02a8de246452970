#include "xlsx_engine/colour/style_flags.hpp"

#include "xlsx_engine/colour/colour_model.hpp"

namespace xlsx_engine {

std::vector<std::string> theme_colors_to_hex(const std::vector<RgbTriple>& colors) {
  std::vector<std::string> out;
  out.reserve(colors.size());
  for (const RgbTriple& c : colors) out.push_back(format_rgb_hex(pack_rgb(c)));
  return out;
}

namespace {

bool same_look(const CellStyle& a, const CellStyle& b) {
  // Theme slots and tints, the font scheme and the diagonal flags are left
  // out on purpose: they do not change how a plain cell looks here.
  return a.number_format == b.number_format && a.font_family == b.font_family &&
         a.font_size == b.font_size && a.bold == b.bold && a.italic == b.italic &&
         a.underline == b.underline && a.strikethrough == b.strikethrough &&
         a.vert_align == b.vert_align && a.font_color == b.font_color &&
         a.horizontal_alignment == b.horizontal_alignment &&
         a.vertical_alignment == b.vertical_alignment && a.indent == b.indent &&
         a.text_rotation == b.text_rotation && a.wrap_text == b.wrap_text &&
         a.shrink_to_fit == b.shrink_to_fit && a.locked == b.locked && a.hidden == b.hidden;
}

bool has_fill_or_border(const CellStyle& s) {
  return s.fill_color || s.border_top || s.border_bottom || s.border_left || s.border_right ||
         s.border_diagonal;
}

}  // namespace

std::vector<bool> style_differs_flags(const std::vector<CellStyle>& styles) {
  const CellStyle reference = styles.empty() ? CellStyle{} : styles.front();
  std::vector<bool> flags;
  flags.reserve(styles.size());
  for (const CellStyle& style : styles) {
    flags.push_back(has_fill_or_border(style) || !same_look(style, reference));
  }
  return flags;
}

}  // namespace xlsx_engine
