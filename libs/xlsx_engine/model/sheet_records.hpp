#pragma once
// The sheet records of the open reply: one SheetInfo per worksheet with its
// columns, frozen panes, tables, comments, pivot tables, sparklines and
// in-cell pictures.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "xlsx_engine/model/cell_range.hpp"

namespace xlsx_engine {

struct ColumnWidthInfo {
  std::uint64_t start_column = 0;
  std::uint64_t end_column = 0;
  std::optional<double> width;
  bool hidden = false;
  std::optional<std::uint8_t> outline_level;
  bool collapsed = false;
  std::optional<std::uint64_t> style_index;
  friend bool operator==(const ColumnWidthInfo&, const ColumnWidthInfo&) = default;
};

struct FreezeInfo {
  std::uint64_t frozen_rows = 0;
  std::uint64_t frozen_columns = 0;
  friend bool operator==(const FreezeInfo&, const FreezeInfo&) = default;
};

// The fills, font colours and borders a table style gives the parts of a table.
struct TableStyleColors {
  std::optional<std::string> header_fill;
  std::optional<std::string> header_font_color;
  std::optional<std::string> header_bottom_border_color;
  std::optional<std::string> header_bottom_border_style;
  std::optional<std::string> first_header_cell_font_color;
  std::optional<std::string> stripe_fill;
  std::optional<std::string> second_row_stripe_fill;
  std::optional<std::string> column_stripe_fill;
  std::optional<std::string> second_column_stripe_fill;
  std::optional<std::string> first_column_fill;
  std::optional<std::string> last_column_fill;
  std::optional<std::string> total_row_fill;
  std::optional<std::string> total_row_font_color;
  std::optional<std::string> total_row_border_color;
  std::optional<std::string> total_row_border_style;
  std::optional<std::string> whole_table_fill;
  std::optional<std::string> whole_table_border_color;
  std::optional<std::string> whole_table_border_style;
  std::optional<std::string> inner_horizontal_border_color;
  std::optional<std::string> inner_horizontal_border_style;
  std::optional<std::string> inner_vertical_border_color;
  std::optional<std::string> inner_vertical_border_style;
  // Never set by a custom table style.
  std::optional<std::string> body_font_color;
  std::optional<std::string> border_color;

  friend bool operator==(const TableStyleColors&, const TableStyleColors&) = default;
};

struct TableInfo {
  std::optional<std::string> name;
  CellRange range;
  std::uint64_t header_row_count = 0;
  std::uint64_t totals_row_count = 0;
  bool show_row_stripes = false;
  bool show_column_stripes = false;
  bool filter_active = false;
  std::vector<std::string> columns;
  std::optional<std::string> style_name;
  // Resolved table-style colours and border styles.
  TableStyleColors style;
};

struct CommentReply {
  std::string id;
  std::string person_id;
  std::string author;
  std::string text;
  std::string d_t;
};

struct CommentThread {
  std::string id;
  std::string person_id;
  std::string author;
  std::string text;
  std::string d_t;
  bool done = false;
  std::vector<CommentReply> replies;
};

struct CommentImage {
  std::string id;
  std::string path;  // package path of the picture; not written
};

struct CommentInfo {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string author;
  std::string text;
  std::optional<CommentThread> thread;
  std::optional<CommentImage> image;
};

// The parts of a pivot style: fills, font colours and bold flags.
struct PivotStyleColors {
  std::optional<std::string> whole_table_fill;
  std::optional<std::string> whole_table_font_color;
  std::optional<std::string> header_fill;
  std::optional<std::string> header_font_color;
  std::optional<bool> header_bold;
  std::optional<std::string> first_header_cell_font_color;
  std::optional<bool> first_header_cell_bold;
  std::optional<std::string> subtotal_fill;
  std::optional<std::string> subtotal_font_color;
  std::optional<bool> subtotal_bold;
  std::optional<std::string> subheading_fill;
  std::optional<std::string> subheading_font_color;
  std::optional<bool> subheading_bold;
  std::optional<std::string> subheading2_fill;
  std::optional<std::string> subheading2_font_color;
  std::optional<bool> subheading2_bold;
  std::optional<std::string> total_row_fill;
  std::optional<std::string> total_row_font_color;
  std::optional<bool> total_row_bold;
  std::optional<std::string> stripe_fill;
  std::optional<std::string> second_row_stripe_fill;
  std::optional<std::string> column_stripe_fill;
  std::optional<std::string> second_column_stripe_fill;
  std::optional<std::string> first_column_fill;
  std::optional<bool> first_column_bold;
};

struct PivotTableInfo {
  std::string path;
  std::optional<std::string> cache_path;
  std::string output_ref;
  std::uint64_t first_data_row = 0;
  std::uint64_t first_data_col = 0;
  std::string row_kinds;
  bool row_grand_totals = false;
  bool styled = false;
  PivotStyleColors style;
};

struct SparklineCell {
  std::string cell;
  std::string source_ref;
};

struct SparklineGroup {
  std::string type;
  std::optional<std::string> color;
  std::optional<std::string> negative_color;
  std::vector<SparklineCell> cells;
};

struct CellImageInfo {
  std::string id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string path;  // package path of the picture; not written
};

// What a worksheet part says of its sheet as a whole: extent, cell counts,
// sizes, column widths, view flags, frozen panes, zoom, tab colour and outline
// settings.
struct SheetMetadata {
  std::uint64_t row_count = 0;
  std::uint64_t column_count = 0;
  // Present together: the scan reached its end.
  std::optional<std::uint64_t> stored_cell_count;
  std::optional<std::uint64_t> value_cell_count;
  std::optional<std::uint64_t> value_row_count;
  std::optional<std::uint64_t> value_column_count;
  std::vector<ColumnWidthInfo> column_widths;
  std::optional<double> default_row_height;
  bool default_row_height_fixed = false;
  std::optional<double> default_column_width;
  std::optional<double> base_column_width;
  std::optional<FreezeInfo> freeze;
  std::optional<std::string> tab_color;
  bool show_grid_lines = false;
  bool show_formulas = false;
  bool show_row_col_headers = false;
  bool right_to_left = false;
  std::optional<std::uint16_t> zoom_scale;
  std::uint8_t outline_level_row = 0;
  std::uint8_t outline_level_col = 0;
  bool outline_summary_below = true;
  bool outline_summary_right = true;
  friend bool operator==(const SheetMetadata&, const SheetMetadata&) = default;
};

// A worksheet: its part's metadata and what the workbook says of it.
struct SheetInfo : SheetMetadata {
  std::string id;
  std::string name;
  bool hidden = false;
  bool very_hidden = false;
  std::uint64_t source_xml_bytes = 0;
  bool has_scoped_defined_names = false;
  std::optional<std::string> print_area;
  std::optional<std::string> print_titles;
  std::vector<TableInfo> tables;
  std::vector<CommentInfo> comments;
  std::vector<PivotTableInfo> pivot_tables;
  std::vector<CellRange> pivot_ranges;
  std::vector<SparklineGroup> sparklines;
  std::vector<CellImageInfo> cell_images;
};

void to_json(nlohmann::json& j, const ColumnWidthInfo& v);
void to_json(nlohmann::json& j, const FreezeInfo& v);
void to_json(nlohmann::json& j, const TableInfo& v);
void to_json(nlohmann::json& j, const CommentReply& v);
void to_json(nlohmann::json& j, const CommentThread& v);
void to_json(nlohmann::json& j, const CommentImage& v);
void to_json(nlohmann::json& j, const CommentInfo& v);
void to_json(nlohmann::json& j, const PivotTableInfo& v);
void to_json(nlohmann::json& j, const SparklineCell& v);
void to_json(nlohmann::json& j, const SparklineGroup& v);
void to_json(nlohmann::json& j, const CellImageInfo& v);
void to_json(nlohmann::json& j, const SheetInfo& v);

}  // namespace xlsx_engine
