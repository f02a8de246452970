#include "xlsx_engine/model/workbook_records.hpp"

#include "xlsx_engine/model/cell_range.hpp"
#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const CellRange& v) {
  Object(j)
      .always("endColumn", v.end_column)
      .always("endRow", v.end_row)
      .always("startColumn", v.start_column)
      .always("startRow", v.start_row);
}

void to_json(nlohmann::json& j, const CellBorder& v) {
  Object(j).present("color", v.color).always("style", v.style);
}

void to_json(nlohmann::json& j, const CellStyle& v) {
  Object(j)
      .always("bold", v.bold)
      .present("borderBottom", v.border_bottom)
      .present("borderDiagonal", v.border_diagonal)
      .present("borderLeft", v.border_left)
      .present("borderRight", v.border_right)
      .present("borderTop", v.border_top)
      .always("diagonalDown", v.diagonal_down)
      .always("diagonalUp", v.diagonal_up)
      .present("fillColor", v.fill_color)
      .present("fillColorTheme", v.fill_color_theme)
      .present("fillColorTint", v.fill_color_tint)
      .present("fontColor", v.font_color)
      .present("fontColorTheme", v.font_color_theme)
      .present("fontColorTint", v.font_color_tint)
      .present("fontFamily", v.font_family)
      .present("fontScheme", v.font_scheme)
      .present("fontSize", v.font_size)
      .present("hidden", v.hidden)
      .present("horizontalAlignment", v.horizontal_alignment)
      .present("indent", v.indent)
      .always("italic", v.italic)
      .present("locked", v.locked)
      .present("numberFormat", v.number_format)
      .if_true("shrinkToFit", v.shrink_to_fit)
      .always("strikethrough", v.strikethrough)
      .present("textRotation", v.text_rotation)
      .always("underline", v.underline)
      .present("vertAlign", v.vert_align)
      .present("verticalAlignment", v.vertical_alignment)
      .always("wrapText", v.wrap_text);
}

void to_json(nlohmann::json& j, const DefinedNameInfo& v) {
  Object(j)
      .always("formula", v.formula)
      .always("name", v.name)
      .present("sheetIndex", v.sheet_index);
}

void to_json(nlohmann::json& j, const ThemeFonts& v) {
  Object(j).always("major", v.major).always("minor", v.minor).present("minorEa", v.minor_ea);
}

void to_json(nlohmann::json& j, const WorkbookProtectionInfo& v) {
  Object(j).always("hasPassword", v.has_password).always("lockStructure", v.lock_structure);
}

}  // namespace xlsx_engine
