#pragma once
// The sheet's own records in the read_range reply: hyperlinks, conditional
// rules, the auto-filter, data validations, protection and page setup.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "xlsx_engine/model/cell_range.hpp"

namespace xlsx_engine {

struct HyperlinkInfo {
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  std::string target;
};

struct CfvoInfo {
  std::string kind;
  std::optional<std::string> value;
  std::optional<bool> gte;
};

struct ConditionalRule {
  std::vector<CellRange> ranges;
  std::string rule_type;
  std::int64_t priority = 0;
  std::optional<std::uint64_t> dxf_index;
  std::optional<std::string> operator_text;
  std::vector<std::string> formulas;
  std::optional<std::string> text;
  bool stop_if_true = false;
  std::optional<std::uint32_t> rank;
  bool bottom = false;
  bool percent = false;
  std::vector<std::string> colors;
  std::vector<CfvoInfo> cfvos;
  std::optional<std::string> icon_set_name;
  bool icon_reverse = false;
  bool show_value = false;
  std::optional<std::string> negative_color;
  std::optional<std::string> axis_color;
  std::optional<std::string> axis_position;
  std::optional<bool> gradient;
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  std::optional<bool> negative_same_as_positive;
};

struct CustomFilter {
  std::optional<std::string> operator_text;
  std::string val;
};

struct CustomFilters {
  bool and_joined = false;
  std::vector<CustomFilter> filters;
};

struct AutoFilterColumn {
  std::uint64_t col_id = 0;
  std::optional<std::vector<std::string>> values;
  bool blank = false;
  std::optional<CustomFilters> customs;
};

struct DataValidationRule {
  std::vector<CellRange> ranges;
  std::string rule_type;
  std::optional<std::string> operator_text;
  std::vector<std::string> formulas;
  bool allow_blank = false;
  bool show_input_message = false;
  bool show_error_message = false;
  bool suppress_dropdown = false;
  std::optional<std::string> error_style;
  std::optional<std::string> error_title;
  std::optional<std::string> error;
  std::optional<std::string> prompt_title;
  std::optional<std::string> prompt;
};

struct ProtectionAllowances {
  bool auto_filter = false;
  bool delete_columns = false;
  bool delete_rows = false;
  bool format_cells = false;
  bool format_columns = false;
  bool format_rows = false;
  bool insert_columns = false;
  bool insert_hyperlinks = false;
  bool insert_rows = false;
  bool objects = false;
  bool pivot_tables = false;
  bool scenarios = false;
  bool select_locked_cells = false;
  bool select_unlocked_cells = false;
  bool sort = false;
};

// The workbook's own stored verifier, passed through unchanged.
struct LegacyPassword {
  std::string legacy;
};
struct ModernPassword {
  std::string algorithm_name;
  std::string hash_value;
  std::string salt_value;
  std::uint32_t spin_count = 0;
};
using ProtectionPassword = std::variant<LegacyPassword, ModernPassword>;

struct SheetProtectionInfo {
  bool is_protected = false;
  bool has_password = false;
  std::optional<ProtectionPassword> password;
  ProtectionAllowances allow;
};

struct ProtectedRangeInfo {
  std::string name;
  std::string sqref;
  bool has_password = false;
};

struct PageMargins {
  double left = 0.0;
  double right = 0.0;
  double top = 0.0;
  double bottom = 0.0;
  double header = 0.0;
  double footer = 0.0;
};

struct HeaderFooterPicture {
  std::string id;
  std::string position;
  std::string media_type;
  double width_pt = 0.0;
  double height_pt = 0.0;
};

struct PageSetupInfo {
  std::optional<std::string> orientation;
  std::optional<std::uint32_t> paper_size;
  std::optional<std::uint32_t> scale;
  std::optional<std::uint32_t> fit_to_width;
  std::optional<std::uint32_t> fit_to_height;
  bool fit_to_page = false;
  bool print_gridlines = false;
  bool print_headings = false;
  std::optional<PageMargins> margins;
  std::optional<std::string> odd_header;
  std::optional<std::string> odd_footer;
  std::optional<std::string> even_header;
  std::optional<std::string> even_footer;
  std::optional<std::string> first_header;
  std::optional<std::string> first_footer;
  bool different_odd_even = false;
  bool different_first = false;
  bool header_footer_fixed_size = false;
  std::vector<HeaderFooterPicture> header_footer_pictures;
};

void to_json(nlohmann::json& j, const HyperlinkInfo& v);
void to_json(nlohmann::json& j, const CfvoInfo& v);
void to_json(nlohmann::json& j, const ConditionalRule& v);
void to_json(nlohmann::json& j, const CustomFilter& v);
void to_json(nlohmann::json& j, const CustomFilters& v);
void to_json(nlohmann::json& j, const AutoFilterColumn& v);
void to_json(nlohmann::json& j, const DataValidationRule& v);
void to_json(nlohmann::json& j, const ProtectionAllowances& v);
void to_json(nlohmann::json& j, const LegacyPassword& v);
void to_json(nlohmann::json& j, const ModernPassword& v);
void to_json(nlohmann::json& j, const SheetProtectionInfo& v);
void to_json(nlohmann::json& j, const ProtectedRangeInfo& v);
void to_json(nlohmann::json& j, const PageMargins& v);
void to_json(nlohmann::json& j, const HeaderFooterPicture& v);
void to_json(nlohmann::json& j, const PageSetupInfo& v);

}  // namespace xlsx_engine
