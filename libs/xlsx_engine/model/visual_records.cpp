#include "xlsx_engine/model/visual_records.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const GradientStop& v) {
  Object(j).always("color", v.color).always("position", v.position);
}

void to_json(nlohmann::json& j, const GradientFill& v) {
  Object(j).always("angle", v.angle).always("stops", v.stops);
}

void to_json(nlohmann::json& j, const DrawingAnchor& v) {
  Object(j)
      .if_true("explicitTo", v.explicit_to)
      .always("fromColumn", v.from_column)
      .always("fromColumnOffset", v.from_column_offset)
      .always("fromRow", v.from_row)
      .always("fromRowOffset", v.from_row_offset)
      .always("toColumn", v.to_column)
      .always("toColumnOffset", v.to_column_offset)
      .always("toRow", v.to_row)
      .always("toRowOffset", v.to_row_offset);
}

void to_json(nlohmann::json& j, const ImageCrop& v) {
  Object(j)
      .always("bottom", v.bottom)
      .always("left", v.left)
      .always("right", v.right)
      .always("top", v.top);
}

void to_json(nlohmann::json& j, const CustomPath& v) {
  Object(j)
      .always("d", v.d)
      .present("fillD", v.fill_d)
      .always("height", v.height)
      .if_true("strokeOnly", v.stroke_only)
      .always("width", v.width);
}

void to_json(nlohmann::json& j, const TextRun& v) {
  Object(j)
      .if_true("bold", v.bold)
      .present("caps", v.caps)
      .present("color", v.color)
      .if_true("italic", v.italic)
      .present("size", v.size)
      .always("text", v.text)
      .if_true("underline", v.underline);
}

void to_json(nlohmann::json& j, const TextParagraph& v) {
  Object(j)
      .present("align", v.align)
      .present("bulletChar", v.bullet_char)
      .present("bulletScheme", v.bullet_scheme)
      .present("bulletStartAt", v.bullet_start_at)
      .present("indent", v.indent)
      .present("marginLeft", v.margin_left)
      .always("runs", v.runs);
}

void to_json(nlohmann::json& j, const Visual& v) {
  Object(j)
      .present("altText", v.alt_text)
      .always("anchor", v.anchor)
      .present("chart", v.chart)
      .present("chartPath", v.chart_path)
      .present("crop", v.crop)
      .present("customPath", v.custom_path)
      .present("drawingIndex", v.drawing_index)
      .present("drawingPath", v.drawing_path)
      .present("editAs", v.edit_as)
      .present("fillColor", v.fill_color)
      .present("fillGradient", v.fill_gradient)
      .present("fillMediaPath", v.fill_media_path)
      .present("fillMediaType", v.fill_media_type)
      .if_true("flipH", v.flip_h)
      .if_true("flipV", v.flip_v)
      .present("frameHeight", v.frame_height)
      .present("frameWidth", v.frame_width)
      .present("hyperlink", v.hyperlink)
      .always("id", v.id)
      .always("kind", v.kind)
      .present("lineCap", v.line_cap)
      .present("lineColor", v.line_color)
      .present("lineDash", v.line_dash)
      .present("lineWidth", v.line_width)
      .present("mediaPath", v.media_path)
      .present("mediaType", v.media_type)
      .present("name", v.name)
      .present("opacity", v.opacity)
      .present("paragraphs", v.paragraphs)
      .present("progId", v.prog_id)
      .present("rotation", v.rotation)
      .present("shapeType", v.shape_type)
      .always("sheetId", v.sheet_id)
      .present("text", v.text)
      .present("textAnchor", v.text_anchor)
      .present("textColor", v.text_color)
      .present("textHorzOverflow", v.text_horz_overflow)
      .present("textVertOverflow", v.text_vert_overflow);
}

}  // namespace xlsx_engine
