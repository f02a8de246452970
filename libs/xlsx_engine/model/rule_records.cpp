#include "xlsx_engine/model/rule_records.hpp"

#include "xlsx_engine/model/json_write.hpp"

namespace xlsx_engine {

using json_write::Object;

void to_json(nlohmann::json& j, const HyperlinkInfo& v) {
  Object(j).always("column", v.column).always("row", v.row).always("target", v.target);
}

void to_json(nlohmann::json& j, const CfvoInfo& v) {
  Object(j).present("gte", v.gte).always("kind", v.kind).present("value", v.value);
}

void to_json(nlohmann::json& j, const ConditionalRule& v) {
  Object(j)
      .present("axisColor", v.axis_color)
      .present("axisPosition", v.axis_position)
      .always("bottom", v.bottom)
      .always("cfvos", v.cfvos)
      .always("colors", v.colors)
      .present("dxfIndex", v.dxf_index)
      .always("formulas", v.formulas)
      .present("gradient", v.gradient)
      .always("iconReverse", v.icon_reverse)
      .present("iconSetName", v.icon_set_name)
      .present("maxLength", v.max_length)
      .present("minLength", v.min_length)
      .present("negativeColor", v.negative_color)
      .present("negativeSameAsPositive", v.negative_same_as_positive)
      .present("operator", v.operator_text)
      .always("percent", v.percent)
      .always("priority", v.priority)
      .always("ranges", v.ranges)
      .present("rank", v.rank)
      .always("ruleType", v.rule_type)
      .always("showValue", v.show_value)
      .always("stopIfTrue", v.stop_if_true)
      .present("text", v.text);
}

void to_json(nlohmann::json& j, const CustomFilter& v) {
  Object(j).present("operator", v.operator_text).always("val", v.val);
}

void to_json(nlohmann::json& j, const CustomFilters& v) {
  Object(j).if_true("and", v.and_joined).always("filters", v.filters);
}

void to_json(nlohmann::json& j, const AutoFilterColumn& v) {
  Object(j)
      .if_true("blank", v.blank)
      .always("colId", v.col_id)
      .present("customs", v.customs)
      .present("values", v.values);
}

void to_json(nlohmann::json& j, const DataValidationRule& v) {
  Object(j)
      .always("allowBlank", v.allow_blank)
      .present("error", v.error)
      .present("errorStyle", v.error_style)
      .present("errorTitle", v.error_title)
      .always("formulas", v.formulas)
      .present("operator", v.operator_text)
      .present("prompt", v.prompt)
      .present("promptTitle", v.prompt_title)
      .always("ranges", v.ranges)
      .always("ruleType", v.rule_type)
      .always("showErrorMessage", v.show_error_message)
      .always("showInputMessage", v.show_input_message)
      .always("suppressDropdown", v.suppress_dropdown);
}

void to_json(nlohmann::json& j, const ProtectionAllowances& v) {
  Object(j)
      .always("autoFilter", v.auto_filter)
      .always("deleteColumns", v.delete_columns)
      .always("deleteRows", v.delete_rows)
      .always("formatCells", v.format_cells)
      .always("formatColumns", v.format_columns)
      .always("formatRows", v.format_rows)
      .always("insertColumns", v.insert_columns)
      .always("insertHyperlinks", v.insert_hyperlinks)
      .always("insertRows", v.insert_rows)
      .always("objects", v.objects)
      .always("pivotTables", v.pivot_tables)
      .always("scenarios", v.scenarios)
      .always("selectLockedCells", v.select_locked_cells)
      .always("selectUnlockedCells", v.select_unlocked_cells)
      .always("sort", v.sort);
}

void to_json(nlohmann::json& j, const LegacyPassword& v) { Object(j).always("legacy", v.legacy); }

void to_json(nlohmann::json& j, const ModernPassword& v) {
  Object(j)
      .always("algorithmName", v.algorithm_name)
      .always("hashValue", v.hash_value)
      .always("saltValue", v.salt_value)
      .always("spinCount", v.spin_count);
}

void to_json(nlohmann::json& j, const SheetProtectionInfo& v) {
  Object(j)
      .always("allow", v.allow)
      .always("hasPassword", v.has_password)
      .always("protected", v.is_protected);
  if (v.password) {
    std::visit([&](const auto& p) { to_json(j["password"], p); }, *v.password);
  }
}

void to_json(nlohmann::json& j, const ProtectedRangeInfo& v) {
  Object(j).always("hasPassword", v.has_password).always("name", v.name).always("sqref", v.sqref);
}

void to_json(nlohmann::json& j, const PageMargins& v) {
  Object(j)
      .always("bottom", v.bottom)
      .always("footer", v.footer)
      .always("header", v.header)
      .always("left", v.left)
      .always("right", v.right)
      .always("top", v.top);
}

void to_json(nlohmann::json& j, const HeaderFooterPicture& v) {
  Object(j)
      .always("heightPt", v.height_pt)
      .always("id", v.id)
      .always("mediaType", v.media_type)
      .always("position", v.position)
      .always("widthPt", v.width_pt);
}

void to_json(nlohmann::json& j, const PageSetupInfo& v) {
  Object(j)
      .if_true("differentFirst", v.different_first)
      .if_true("differentOddEven", v.different_odd_even)
      .present("evenFooter", v.even_footer)
      .present("evenHeader", v.even_header)
      .present("firstFooter", v.first_footer)
      .present("firstHeader", v.first_header)
      .present("fitToHeight", v.fit_to_height)
      .if_true("fitToPage", v.fit_to_page)
      .present("fitToWidth", v.fit_to_width)
      .if_true("headerFooterFixedSize", v.header_footer_fixed_size)
      .non_empty("headerFooterPictures", v.header_footer_pictures)
      .present("margins", v.margins)
      .present("oddFooter", v.odd_footer)
      .present("oddHeader", v.odd_header)
      .present("orientation", v.orientation)
      .present("paperSize", v.paper_size)
      .if_true("printGridlines", v.print_gridlines)
      .if_true("printHeadings", v.print_headings)
      .present("scale", v.scale);
}

}  // namespace xlsx_engine
