#pragma once
// Workbook-level records of the open reply: resolved cell formats, defined
// names, theme fonts and workbook protection.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace xlsx_engine {

struct CellBorder {
  std::string style;
  std::optional<std::string> color;
};

struct CellStyle {
  std::optional<std::string> number_format;
  std::optional<std::string> font_family;
  std::optional<std::string> font_scheme;
  std::optional<double> font_size;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  std::optional<std::string> vert_align;
  std::optional<std::string> font_color;
  std::optional<std::uint64_t> font_color_theme;
  std::optional<double> font_color_tint;
  std::optional<std::string> fill_color;
  std::optional<std::uint64_t> fill_color_theme;
  std::optional<double> fill_color_tint;
  std::optional<std::string> horizontal_alignment;
  std::optional<std::string> vertical_alignment;
  std::optional<std::uint32_t> indent;
  std::optional<std::uint32_t> text_rotation;
  bool wrap_text = false;
  bool shrink_to_fit = false;
  std::optional<bool> locked;
  std::optional<bool> hidden;
  std::optional<CellBorder> border_top;
  std::optional<CellBorder> border_bottom;
  std::optional<CellBorder> border_left;
  std::optional<CellBorder> border_right;
  std::optional<CellBorder> border_diagonal;
  bool diagonal_up = false;
  bool diagonal_down = false;
  // Inner borders of differential formats and table styles; never written.
  std::optional<CellBorder> border_vertical;
  std::optional<CellBorder> border_horizontal;
};

struct DefinedNameInfo {
  std::string name;
  std::string formula;
  std::optional<std::uint64_t> sheet_index;
};

struct ThemeFonts {
  std::string major;
  std::string minor;
  std::optional<std::string> minor_ea;
};

struct WorkbookProtectionInfo {
  bool lock_structure = false;
  bool has_password = false;
};

void to_json(nlohmann::json& j, const CellBorder& v);
void to_json(nlohmann::json& j, const CellStyle& v);
void to_json(nlohmann::json& j, const DefinedNameInfo& v);
void to_json(nlohmann::json& j, const ThemeFonts& v);
void to_json(nlohmann::json& j, const WorkbookProtectionInfo& v);

}  // namespace xlsx_engine
