#pragma once
// The layout and print records a worksheet reader collects beside the cells:
// merges, hyperlinks, the auto-filter, manual page breaks, protected ranges
// and the page setup with its header and footer texts.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

class SheetLayoutReader {
 public:
  // `hyperlink_targets`: relationship id to target of the sheet's hyperlink relationships.
  explicit SheetLayoutReader(std::unordered_map<std::string, std::string> hyperlink_targets)
      : hyperlink_targets_(std::move(hyperlink_targets)) {}

  // A start or empty element outside any cell.
  EngineResult<void> on_start(const XmlTag& tag, bool empty);
  void on_end(std::string_view local_name);
  // Text outside any cell; false when no place takes it.
  bool on_text(std::string_view text);
  // Whether on_text would take text now.
  bool takes_text() const { return open_slot_.has_value(); }

  // The records with the end-of-sheet limits applied; the page setup is
  // none when it equals the default.
  void finish(SheetRecords& records);
  const std::optional<std::string>& header_footer_relationship() const { return legacy_hf_id_; }

 private:
  std::unordered_map<std::string, std::string> hyperlink_targets_;
  SheetRecords records_;
  bool in_custom_views_ = false;
  bool auto_filter_seen_ = false;
  bool in_auto_filter_ = false;
  std::optional<AutoFilterColumn> open_column_;
  bool in_row_breaks_ = false;
  bool in_col_breaks_ = false;
  PageSetupInfo page_;
  std::array<std::optional<std::string>, 6> slots_;
  std::optional<std::size_t> open_slot_;
  std::optional<std::string> legacy_hf_id_;
};

}  // namespace xlsx_engine
