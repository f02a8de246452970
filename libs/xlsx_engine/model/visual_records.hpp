#pragma once
// A drawing object of a sheet (picture, chart, shape, group, embedded object
// or control) as the open reply lists it.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "xlsx_engine/model/chart_records.hpp"
#include "xlsx_engine/model/gradient.hpp"

namespace xlsx_engine {

struct DrawingAnchor {
  std::uint64_t from_row = 0;
  std::uint64_t from_column = 0;
  std::int64_t from_row_offset = 0;
  std::int64_t from_column_offset = 0;
  std::uint64_t to_row = 0;
  std::uint64_t to_column = 0;
  std::int64_t to_row_offset = 0;
  std::int64_t to_column_offset = 0;
  bool explicit_to = false;
};

struct ImageCrop {
  double left = 0.0;
  double top = 0.0;
  double right = 0.0;
  double bottom = 0.0;
};

struct CustomPath {
  std::string d;
  std::optional<std::string> fill_d;
  double width = 0.0;
  double height = 0.0;
  bool stroke_only = false;
};

struct TextRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::optional<double> size;
  std::optional<std::string> color;
  std::optional<std::string> caps;
};

struct TextParagraph {
  std::vector<TextRun> runs;
  std::optional<std::string> align;
  std::optional<double> indent;
  std::optional<double> margin_left;
  std::optional<std::string> bullet_char;
  std::optional<std::string> bullet_scheme;
  std::optional<std::uint32_t> bullet_start_at;
};

struct Visual {
  std::string id;
  std::string sheet_id;
  std::string kind;
  DrawingAnchor anchor;
  std::optional<std::string> name;
  std::optional<std::string> alt_text;
  std::optional<std::string> media_path;
  std::optional<std::string> media_type;
  std::optional<ImageCrop> crop;
  std::optional<double> opacity;
  std::optional<std::string> chart_path;
  std::optional<ChartSpec> chart;
  std::optional<std::string> drawing_path;
  std::optional<std::uint64_t> drawing_index;
  std::optional<std::string> edit_as;
  std::optional<std::string> shape_type;
  std::optional<CustomPath> custom_path;
  std::optional<std::string> fill_color;
  std::optional<GradientFill> fill_gradient;
  std::optional<std::string> fill_media_path;
  std::optional<std::string> fill_media_type;
  std::optional<std::string> line_color;
  std::optional<double> line_width;
  std::optional<std::string> line_dash;
  std::optional<std::string> line_cap;
  bool flip_h = false;
  bool flip_v = false;
  std::optional<double> rotation;
  std::optional<double> frame_width;
  std::optional<double> frame_height;
  std::optional<std::string> text;
  std::optional<std::vector<TextParagraph>> paragraphs;
  std::optional<std::string> text_color;
  std::optional<std::string> text_anchor;
  std::optional<std::string> text_horz_overflow;
  std::optional<std::string> text_vert_overflow;
  std::optional<std::string> hyperlink;
  std::optional<std::string> prog_id;
  // The cNvPr id of a shape, kept while it may stand in for an embedded
  // object; never written.
  std::optional<std::uint32_t> placeholder_shape_id;
};

void to_json(nlohmann::json& j, const DrawingAnchor& v);
void to_json(nlohmann::json& j, const ImageCrop& v);
void to_json(nlohmann::json& j, const CustomPath& v);
void to_json(nlohmann::json& j, const TextRun& v);
void to_json(nlohmann::json& j, const TextParagraph& v);
void to_json(nlohmann::json& j, const Visual& v);

}  // namespace xlsx_engine
