#pragma once
// The rule records a worksheet reader collects beside the cells: conditional
// formats (with the newer data-bar settings of the extension list merged in
// by link id), data validations in both forms, and the sheet protection.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

// True for the extension uri of the newer data validations, letters in any case.
bool is_x14_validations_uri(const std::optional<std::string>& uri);

class SheetRulesReader {
 public:
  explicit SheetRulesReader(const ThemePalette& palette) : palette_(palette) {}

  EngineResult<void> on_start(const XmlTag& tag, bool empty);
  void on_end(std::string_view local_name);
  // Text outside any cell and header/footer slot; false when no place takes it.
  bool on_text(std::string_view text);
  // Whether on_text would take text now.
  bool takes_text() const {
    return (collecting_rule_formula_ && open_rule_) || (collecting_link_id_ && link_id_) ||
           (collecting_validation_formula_ && open_validation_) || collecting_sqref_;
  }

  // The rules completed from the extension settings, and the validations
  // and protection.
  void finish(SheetRecords& records);

 private:
  struct DataBarSettings {
    std::optional<bool> gradient;
    bool negative_same_as_positive = true;
    std::optional<std::string> axis_position;
    std::uint32_t min_length = 0;
    std::uint32_t max_length = 100;
  };

  std::optional<std::string> colour(const XmlTag& tag, EngineError& error);

  const ThemePalette& palette_;
  std::vector<CellRange> current_ranges_;
  std::optional<ConditionalRule> open_rule_;
  std::optional<std::string> link_id_;
  bool collecting_rule_formula_ = false;
  bool collecting_link_id_ = false;
  std::vector<ConditionalRule> rules_;
  std::map<std::string, std::size_t> links_;
  std::optional<std::string> extension_id_;
  std::map<std::string, DataBarSettings> bars_;
  std::map<std::string, std::string> negative_colours_;
  std::map<std::string, std::string> axis_colours_;
  std::map<std::string, std::vector<std::string>> kinds_;

  bool in_x14_validations_ = false;
  bool newer_element_ = false;
  std::optional<DataValidationRule> open_validation_;
  bool collecting_validation_formula_ = false;
  std::string formula_element_;
  bool collecting_sqref_ = false;
  std::string sqref_text_;
  std::vector<DataValidationRule> validations_;
  std::optional<SheetProtectionInfo> protection_;
};

}  // namespace xlsx_engine
