#include "xlsx_engine/index/sheet_layout.hpp"

#include <algorithm>
#include <cmath>

#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::size_t kMaxFilterColumns = 1'000;
constexpr std::size_t kMaxFilterValues = 10'000;
constexpr std::size_t kFilterValueUnits = 32'767;
constexpr std::size_t kMaxBreaks = 1'023;
constexpr std::size_t kMaxProtectedRanges = 1'000;
constexpr std::size_t kHeaderFooterUnits = 500;

std::optional<std::size_t> header_footer_kind(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "oddHeader", "oddFooter", "evenHeader", "evenFooter", "firstHeader", "firstFooter"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return i;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> bounded_u32(const std::optional<std::string>& v, std::uint32_t low,
                                         std::uint32_t high) {
  const auto n = attr_unsigned32(v);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

std::optional<double> margin(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto d = parse_decimal_double(*v);
  if (!d || !std::isfinite(*d) || *d < 0 || *d > 10) return std::nullopt;
  return d;
}

std::string without_dollar(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '$') out.push_back(c);
  }
  return out;
}

bool known_operator(const std::optional<std::string>& op) {
  if (!op) return true;
  return *op == "equal" || *op == "notEqual" || *op == "lessThan" || *op == "greaterThan" ||
         *op == "lessThanOrEqual" || *op == "greaterThanOrEqual";
}

}  // namespace

EngineResult<void> SheetLayoutReader::on_start(const XmlTag& tag, bool empty) {
  const std::string_view name = tag.local_name();
  std::optional<std::string> value;
  const auto read = [&](std::string_view attr) -> EngineResult<std::optional<std::string>> {
    return read_start_tag_attr(tag, attr);
  };
#define LAYOUT_ATTR(var, attr) \
  auto var = read(attr);       \
  if (!var) return std::unexpected(std::move(var.error()));

  if (name == "customSheetViews") {
    if (!empty) in_custom_views_ = true;
    return {};
  }
  if (name == "mergeCell") {
    LAYOUT_ATTR(ref, "ref");
    if (!*ref) return {};
    const auto colon = (*ref)->find(':');
    if (colon == std::string::npos) return {};
    auto first = parse_cell_ref(without_dollar(std::string_view(**ref).substr(0, colon)));
    auto second = parse_cell_ref(without_dollar(std::string_view(**ref).substr(colon + 1)));
    if (!first || !second || second->row < first->row || second->column < first->column) {
      return {};
    }
    records_.merges.push_back(CellRange{first->row, second->row, first->column, second->column});
    return {};
  }
  if (name == "hyperlink") {
    LAYOUT_ATTR(ref, "ref");
    LAYOUT_ATTR(id, "id");
    LAYOUT_ATTR(location, "location");
    if (!*ref) return {};
    const std::string_view text = **ref;
    auto cell = parse_cell_ref(without_dollar(text.substr(0, text.find(':'))));
    if (!cell) return {};
    std::string target;
    if (*id) {
      auto it = hyperlink_targets_.find(**id);
      if (it == hyperlink_targets_.end()) return {};
      target = it->second;
    } else if (*location) {
      target = "#" + **location;
    } else {
      return {};
    }
    records_.hyperlinks.push_back(HyperlinkInfo{cell->row, cell->column, std::move(target)});
    return {};
  }
  if (name == "autoFilter") {
    if (auto_filter_seen_ || in_custom_views_) return {};
    LAYOUT_ATTR(ref, "ref");
    records_.auto_filter = *ref ? parse_range_ref(**ref) : std::nullopt;
    auto_filter_seen_ = true;
    if (!empty) in_auto_filter_ = true;
    return {};
  }
  if (in_auto_filter_) {
    if (name == "filterColumn") {
      open_column_.reset();
      LAYOUT_ATTR(col, "colId");
      if (const auto id = attr_unsigned(*col)) {
        open_column_ = AutoFilterColumn{*id, std::nullopt, false, std::nullopt};
      }
      if (empty) on_end("filterColumn");
      return {};
    }
    if (!open_column_) return {};
    if (name == "filters") {
      LAYOUT_ATTR(blank, "blank");
      open_column_->blank = attr_flag(*blank);
      if (!open_column_->values) open_column_->values.emplace();
    } else if (name == "filter" && open_column_->values) {
      LAYOUT_ATTR(val, "val");
      if (*val) open_column_->values->push_back(std::move(**val));
    } else if (name == "customFilters") {
      LAYOUT_ATTR(joined, "and");
      open_column_->customs = CustomFilters{attr_flag(*joined), {}};
    } else if (name == "customFilter" && open_column_->customs) {
      LAYOUT_ATTR(val, "val");
      LAYOUT_ATTR(op, "operator");
      if (*val) {
        std::optional<std::string> operator_text = std::move(*op);
        if (operator_text == "equal") operator_text.reset();
        open_column_->customs->filters.push_back(CustomFilter{operator_text, std::move(**val)});
      }
    }
    return {};
  }
  if (name == "rowBreaks" || name == "colBreaks") {
    if (!empty) (name == "rowBreaks" ? in_row_breaks_ : in_col_breaks_) = true;
    return {};
  }
  if (name == "brk" && (in_row_breaks_ || in_col_breaks_)) {
    // A custom view's breaks belong to that view, not to the sheet.
    if (in_custom_views_) return {};
    LAYOUT_ATTR(man, "man");
    LAYOUT_ATTR(id, "id");
    const auto n = attr_unsigned(*id);
    if (attr_flag(*man) && n)
      (in_row_breaks_ ? records_.row_breaks : records_.col_breaks).push_back(*n);
    return {};
  }
  if (name == "protectedRange") {
    LAYOUT_ATTR(range_name, "name");
    LAYOUT_ATTR(sqref, "sqref");
    LAYOUT_ATTR(password, "password");
    LAYOUT_ATTR(hash, "hashValue");
    LAYOUT_ATTR(descriptor, "securityDescriptor");
    if (!*range_name || !*sqref) return {};
    records_.protected_ranges.push_back(
        ProtectedRangeInfo{std::move(**range_name), std::move(**sqref),
                           password->has_value() || hash->has_value() || descriptor->has_value()});
    return {};
  }
  if (name == "securityDescriptor") {
    if (!records_.protected_ranges.empty()) records_.protected_ranges.back().has_password = true;
    return {};
  }
  if (in_custom_views_) return {};
  if (name == "pageSetUpPr") {
    LAYOUT_ATTR(fit, "fitToPage");
    page_.fit_to_page = attr_flag(*fit);
  } else if (name == "printOptions") {
    LAYOUT_ATTR(grid, "gridLines");
    LAYOUT_ATTR(headings, "headings");
    page_.print_gridlines = attr_flag(*grid);
    page_.print_headings = attr_flag(*headings);
  } else if (name == "pageMargins") {
    std::array<std::optional<double>, 6> m;
    const std::array<std::string_view, 6> names = {"left",   "right",  "top",
                                                   "bottom", "header", "footer"};
    for (std::size_t i = 0; i < 6; ++i) {
      auto v = read(names[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      m[i] = margin(*v);
    }
    if (std::all_of(m.begin(), m.end(), [](const auto& v) { return v.has_value(); })) {
      page_.margins = PageMargins{*m[0], *m[1], *m[2], *m[3], *m[4], *m[5]};
    }
  } else if (name == "pageSetup") {
    LAYOUT_ATTR(orientation, "orientation");
    LAYOUT_ATTR(paper, "paperSize");
    LAYOUT_ATTR(scale, "scale");
    LAYOUT_ATTR(width, "fitToWidth");
    LAYOUT_ATTR(height, "fitToHeight");
    page_.orientation.reset();
    if (*orientation && (**orientation == "landscape" || **orientation == "portrait")) {
      page_.orientation = std::move(**orientation);
    }
    page_.paper_size = bounded_u32(*paper, 1, 256);
    page_.scale = bounded_u32(*scale, 10, 400);
    page_.fit_to_width = bounded_u32(*width, 0, 32'767);
    page_.fit_to_height = bounded_u32(*height, 0, 32'767);
  } else if (name == "headerFooter") {
    LAYOUT_ATTR(odd_even, "differentOddEven");
    LAYOUT_ATTR(first, "differentFirst");
    LAYOUT_ATTR(scale_with_doc, "scaleWithDoc");
    page_.different_odd_even = attr_flag(*odd_even);
    page_.different_first = attr_flag(*first);
    page_.header_footer_fixed_size = attr_off_flag(*scale_with_doc);
  } else if (const auto slot = header_footer_kind(name)) {
    if (!empty) open_slot_ = *slot;
  } else if (name == "legacyDrawingHF") {
    LAYOUT_ATTR(id, "id");
    legacy_hf_id_ = std::move(*id);
  }
#undef LAYOUT_ATTR
  return {};
}

void SheetLayoutReader::on_end(std::string_view name) {
  if (name == "customSheetViews") {
    in_custom_views_ = false;
  } else if (name == "autoFilter" && in_auto_filter_) {
    open_column_.reset();
    in_auto_filter_ = false;
  } else if (name == "filterColumn" && open_column_) {
    if (open_column_->values || open_column_->blank || open_column_->customs) {
      records_.auto_filter_columns.push_back(std::move(*open_column_));
    }
    open_column_.reset();
  } else if (name == "rowBreaks") {
    in_row_breaks_ = false;
  } else if (name == "colBreaks") {
    in_col_breaks_ = false;
  } else if (header_footer_kind(name)) {
    open_slot_.reset();
  }
}

bool SheetLayoutReader::on_text(std::string_view text) {
  if (!open_slot_) return false;
  auto& slot = slots_[*open_slot_];
  if (!slot) slot.emplace();
  slot->append(text);
  return true;
}

void SheetLayoutReader::finish(SheetRecords& out) {
  auto& columns = records_.auto_filter_columns;
  if (columns.size() > kMaxFilterColumns) columns.resize(kMaxFilterColumns);
  for (auto& column : columns) {
    if (column.values) {
      if (column.values->size() > kMaxFilterValues) column.values->resize(kMaxFilterValues);
      for (auto& value : *column.values) truncate_utf16_units(value, kFilterValueUnits);
    }
    if (column.customs) {
      auto& filters = column.customs->filters;
      if (filters.size() > 2) filters.resize(2);
      for (const auto& filter : filters) {
        if (!known_operator(filter.operator_text)) {
          column.customs.reset();
          break;
        }
      }
    }
  }
  std::erase_if(columns,
                [](const AutoFilterColumn& c) { return !c.values && !c.blank && !c.customs; });
  if (records_.row_breaks.size() > kMaxBreaks) records_.row_breaks.resize(kMaxBreaks);
  if (records_.col_breaks.size() > kMaxBreaks) records_.col_breaks.resize(kMaxBreaks);
  if (records_.protected_ranges.size() > kMaxProtectedRanges) {
    records_.protected_ranges.resize(kMaxProtectedRanges);
  }
  for (auto& slot : slots_) {
    if (slot) truncate_utf16_units(*slot, kHeaderFooterUnits);
  }
  page_.odd_header = std::move(slots_[0]);
  page_.odd_footer = std::move(slots_[1]);
  page_.even_header = std::move(slots_[2]);
  page_.even_footer = std::move(slots_[3]);
  page_.first_header = std::move(slots_[4]);
  page_.first_footer = std::move(slots_[5]);
  const auto& p = page_;
  const bool is_default = !p.orientation && !p.paper_size && !p.scale && !p.fit_to_width &&
                          !p.fit_to_height && !p.fit_to_page && !p.print_gridlines &&
                          !p.print_headings && !p.margins && !p.odd_header && !p.odd_footer &&
                          !p.even_header && !p.even_footer && !p.first_header && !p.first_footer &&
                          !p.different_odd_even && !p.different_first &&
                          !p.header_footer_fixed_size && p.header_footer_pictures.empty();
  records_.page_setup = is_default ? std::nullopt : std::optional<PageSetupInfo>(page_);
  out.merges = std::move(records_.merges);
  out.hyperlinks = std::move(records_.hyperlinks);
  out.auto_filter = records_.auto_filter;
  out.auto_filter_columns = std::move(records_.auto_filter_columns);
  out.row_breaks = std::move(records_.row_breaks);
  out.col_breaks = std::move(records_.col_breaks);
  out.protected_ranges = std::move(records_.protected_ranges);
  out.page_setup = std::move(records_.page_setup);
}

}  // namespace xlsx_engine
