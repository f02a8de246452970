#include "xlsx_engine/model/sheet_records.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const ColumnWidthInfo& v) {
  Object(j)
      .if_true("collapsed", v.collapsed)
      .always("endColumn", v.end_column)
      .always("hidden", v.hidden)
      .present("outlineLevel", v.outline_level)
      .always("startColumn", v.start_column)
      .present("styleIndex", v.style_index)
      .present("width", v.width);
}

void to_json(nlohmann::json& j, const FreezeInfo& v) {
  Object(j).always("frozenColumns", v.frozen_columns).always("frozenRows", v.frozen_rows);
}

void to_json(nlohmann::json& j, const TableInfo& v) {
  const TableStyleColors& s = v.style;
  Object(j)
      .present("bodyFontColor", s.body_font_color)
      .present("borderColor", s.border_color)
      .present("columnStripeFill", s.column_stripe_fill)
      .non_empty("columns", v.columns)
      .if_true("filterActive", v.filter_active)
      .present("firstColumnFill", s.first_column_fill)
      .present("firstHeaderCellFontColor", s.first_header_cell_font_color)
      .present("headerBottomBorderColor", s.header_bottom_border_color)
      .present("headerBottomBorderStyle", s.header_bottom_border_style)
      .present("headerFill", s.header_fill)
      .present("headerFontColor", s.header_font_color)
      .always("headerRowCount", v.header_row_count)
      .present("innerHorizontalBorderColor", s.inner_horizontal_border_color)
      .present("innerHorizontalBorderStyle", s.inner_horizontal_border_style)
      .present("innerVerticalBorderColor", s.inner_vertical_border_color)
      .present("innerVerticalBorderStyle", s.inner_vertical_border_style)
      .present("lastColumnFill", s.last_column_fill)
      .present("name", v.name)
      .always("range", v.range)
      .present("secondColumnStripeFill", s.second_column_stripe_fill)
      .present("secondRowStripeFill", s.second_row_stripe_fill)
      .always("showColumnStripes", v.show_column_stripes)
      .always("showRowStripes", v.show_row_stripes)
      .present("stripeFill", s.stripe_fill)
      .present("styleName", v.style_name)
      .present("totalRowBorderColor", s.total_row_border_color)
      .present("totalRowBorderStyle", s.total_row_border_style)
      .present("totalRowFill", s.total_row_fill)
      .present("totalRowFontColor", s.total_row_font_color)
      .non_zero("totalsRowCount", v.totals_row_count)
      .present("wholeTableBorderColor", s.whole_table_border_color)
      .present("wholeTableBorderStyle", s.whole_table_border_style)
      .present("wholeTableFill", s.whole_table_fill);
}

void to_json(nlohmann::json& j, const CommentReply& v) {
  Object(j)
      .always("author", v.author)
      .always("dT", v.d_t)
      .always("id", v.id)
      .always("personId", v.person_id)
      .always("text", v.text);
}

void to_json(nlohmann::json& j, const CommentThread& v) {
  Object(j)
      .always("author", v.author)
      .always("dT", v.d_t)
      .always("done", v.done)
      .always("id", v.id)
      .always("personId", v.person_id)
      .always("replies", v.replies)
      .always("text", v.text);
}

void to_json(nlohmann::json& j, const CommentImage& v) { Object(j).always("id", v.id); }

void to_json(nlohmann::json& j, const CommentInfo& v) {
  Object(j)
      .always("author", v.author)
      .always("column", v.column)
      .present("image", v.image)
      .always("row", v.row)
      .always("text", v.text)
      .present("thread", v.thread);
}

void to_json(nlohmann::json& j, const PivotTableInfo& v) {
  const PivotStyleColors& s = v.style;
  Object(j)
      .always("cachePath", v.cache_path)
      .present("columnStripeFill", s.column_stripe_fill)
      .present("firstColumnBold", s.first_column_bold)
      .present("firstColumnFill", s.first_column_fill)
      .always("firstDataCol", v.first_data_col)
      .non_zero("firstDataRow", v.first_data_row)
      .present("firstHeaderCellBold", s.first_header_cell_bold)
      .present("firstHeaderCellFontColor", s.first_header_cell_font_color)
      .present("headerBold", s.header_bold)
      .present("headerFill", s.header_fill)
      .present("headerFontColor", s.header_font_color)
      .always("outputRef", v.output_ref)
      .always("path", v.path)
      .always("rowGrandTotals", v.row_grand_totals)
      .non_empty("rowKinds", v.row_kinds)
      .present("secondColumnStripeFill", s.second_column_stripe_fill)
      .present("secondRowStripeFill", s.second_row_stripe_fill)
      .present("stripeFill", s.stripe_fill)
      .if_true("styled", v.styled)
      .present("subheading2Bold", s.subheading2_bold)
      .present("subheading2Fill", s.subheading2_fill)
      .present("subheading2FontColor", s.subheading2_font_color)
      .present("subheadingBold", s.subheading_bold)
      .present("subheadingFill", s.subheading_fill)
      .present("subheadingFontColor", s.subheading_font_color)
      .present("subtotalBold", s.subtotal_bold)
      .present("subtotalFill", s.subtotal_fill)
      .present("subtotalFontColor", s.subtotal_font_color)
      .present("totalRowBold", s.total_row_bold)
      .present("totalRowFill", s.total_row_fill)
      .present("totalRowFontColor", s.total_row_font_color)
      .present("wholeTableFill", s.whole_table_fill)
      .present("wholeTableFontColor", s.whole_table_font_color);
}

void to_json(nlohmann::json& j, const SparklineCell& v) {
  Object(j).always("cell", v.cell).always("sourceRef", v.source_ref);
}

void to_json(nlohmann::json& j, const SparklineGroup& v) {
  Object(j)
      .always("cells", v.cells)
      .present("color", v.color)
      .present("negativeColor", v.negative_color)
      .always("type", v.type);
}

void to_json(nlohmann::json& j, const CellImageInfo& v) {
  Object(j).always("column", v.column).always("id", v.id).always("row", v.row);
}

void to_json(nlohmann::json& j, const SheetInfo& v) {
  Object(j)
      .always("baseColumnWidth", v.base_column_width)
      .non_empty("cellImages", v.cell_images)
      .always("columnCount", v.column_count)
      .always("columnWidths", v.column_widths)
      .always("comments", v.comments)
      .always("defaultColumnWidth", v.default_column_width)
      .always("defaultRowHeight", v.default_row_height)
      .always("defaultRowHeightFixed", v.default_row_height_fixed)
      .always("freeze", v.freeze)
      .always("hasScopedDefinedNames", v.has_scoped_defined_names)
      .always("hidden", v.hidden)
      .always("id", v.id)
      .always("name", v.name)
      .non_zero("outlineLevelCol", v.outline_level_col)
      .non_zero("outlineLevelRow", v.outline_level_row)
      .if_false("outlineSummaryBelow", v.outline_summary_below)
      .if_false("outlineSummaryRight", v.outline_summary_right)
      .always("pivotRanges", v.pivot_ranges)
      .always("pivotTables", v.pivot_tables)
      .present("printArea", v.print_area)
      .present("printTitles", v.print_titles)
      .always("rightToLeft", v.right_to_left)
      .always("rowCount", v.row_count)
      .always("showFormulas", v.show_formulas)
      .always("showGridLines", v.show_grid_lines)
      .always("showRowColHeaders", v.show_row_col_headers)
      .always("sourceXmlBytes", v.source_xml_bytes)
      .non_empty("sparklines", v.sparklines)
      .present("storedCellCount", v.stored_cell_count)
      .always("tabColor", v.tab_color)
      .always("tables", v.tables)
      .present("valueCellCount", v.value_cell_count)
      .present("valueColumnCount", v.value_column_count)
      .present("valueRowCount", v.value_row_count)
      .if_true("veryHidden", v.very_hidden)
      .present("zoomScale", v.zoom_scale);
}

}  // namespace xlsx_engine
