#include "xlsx_engine/index/sheet_rules.hpp"

#include <algorithm>

#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

// A bar length: unsigned after trimming white space, at most 100.
std::uint32_t bar_length(const std::optional<std::string>& v, std::uint32_t fallback) {
  if (!v) return fallback;
  std::string_view text = *v;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  const auto n = parse_unsigned_text(text);
  if (!n || *n > 0xFFFFFFFFull) return fallback;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 100));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_x14_validations_uri(const std::optional<std::string>& uri) {
  return uri && ascii_iequals(*uri, "{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}");
}

std::optional<std::string> SheetRulesReader::colour(const XmlTag& tag, EngineError& error) {
  std::optional<std::string> values[4];
  const char* names[4] = {"rgb", "indexed", "theme", "tint"};
  for (int i = 0; i < 4; ++i) {
    auto v = read_start_tag_attr(tag, names[i]);
    if (!v) {
      error = v.error();
      return std::nullopt;
    }
    values[i] = std::move(*v);
  }
  const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  return resolve_color_hex(view(values[0]), view(values[1]), view(values[2]), view(values[3]),
                           palette_);
}

EngineResult<void> SheetRulesReader::on_start(const XmlTag& tag, bool empty) {
  const std::string_view name = tag.local_name();
#define RULE_ATTR(var, attr)                 \
  auto var = read_start_tag_attr(tag, attr); \
  if (!var) return std::unexpected(std::move(var.error()));

  if (name == "ext") {
    RULE_ATTR(uri, "uri");
    in_x14_validations_ = !empty && is_x14_validations_uri(*uri);
    return {};
  }
  if (name == "conditionalFormatting") {
    RULE_ATTR(sqref, "sqref");
    current_ranges_ = *sqref ? parse_sqref(**sqref) : std::vector<CellRange>{};
    return {};
  }
  if (name == "cfRule") {
    if (!current_ranges_.empty()) {
      RULE_ATTR(type, "type");
      RULE_ATTR(op, "operator");
      RULE_ATTR(text, "text");
      RULE_ATTR(dxf, "dxfId");
      RULE_ATTR(priority, "priority");
      RULE_ATTR(stop, "stopIfTrue");
      RULE_ATTR(rank, "rank");
      RULE_ATTR(percent, "percent");
      RULE_ATTR(bottom, "bottom");
      ConditionalRule rule;
      rule.ranges = current_ranges_;
      rule.rule_type = type->value_or("unknown");
      rule.operator_text = std::move(*op);
      rule.text = std::move(*text);
      rule.dxf_index = attr_unsigned(*dxf);
      rule.priority = attr_signed(*priority);
      rule.stop_if_true = attr_flag(*stop);
      rule.rank = attr_unsigned32(*rank);
      rule.percent = attr_flag(*percent);
      rule.bottom = attr_flag(*bottom);
      rule.show_value = true;
      if (empty) {
        rules_.push_back(std::move(rule));
      } else {
        open_rule_ = std::move(rule);
        link_id_.reset();
      }
    } else if (!empty) {
      RULE_ATTR(id, "id");
      extension_id_ = std::move(*id);
    }
    return {};
  }
  if (open_rule_) {
    ConditionalRule& rule = *open_rule_;
    if (name == "iconSet") {
      RULE_ATTR(set, "iconSet");
      RULE_ATTR(reverse, "reverse");
      RULE_ATTR(show, "showValue");
      rule.icon_set_name = set->value_or("3TrafficLights1");
      rule.icon_reverse = attr_flag(*reverse);
      rule.show_value = attr_optional_flag(*show).value_or(true);
    } else if (name == "dataBar") {
      RULE_ATTR(show, "showValue");
      RULE_ATTR(min, "minLength");
      RULE_ATTR(max, "maxLength");
      rule.show_value = attr_optional_flag(*show).value_or(true);
      rule.min_length = bar_length(*min, 10);
      rule.max_length = bar_length(*max, 90);
    } else if (name == "id" && !empty) {
      link_id_.emplace();
      collecting_link_id_ = true;
    } else if (name == "cfvo") {
      RULE_ATTR(type, "type");
      RULE_ATTR(val, "val");
      RULE_ATTR(gte, "gte");
      rule.cfvos.push_back(
          CfvoInfo{type->value_or("num"), std::move(*val),
                   attr_off_flag(*gte) ? std::optional<bool>(false) : std::nullopt});
    } else if (name == "color") {
      EngineError error;
      error.message.clear();
      auto c = colour(tag, error);
      if (!error.message.empty()) return std::unexpected(std::move(error));
      if (c) rule.colors.push_back(std::move(*c));
    } else if (name == "formula" && !empty) {
      rule.formulas.emplace_back();
      collecting_rule_formula_ = true;
    }
  } else if (extension_id_) {
    if (name == "dataBar") {
      RULE_ATTR(gradient, "gradient");
      RULE_ATTR(same, "negativeBarColorSameAsPositive");
      RULE_ATTR(axis, "axisPosition");
      RULE_ATTR(min, "minLength");
      RULE_ATTR(max, "maxLength");
      DataBarSettings s;
      s.gradient = attr_optional_flag(*gradient);
      s.negative_same_as_positive = attr_optional_flag(*same).value_or(true);
      if (*axis && (**axis == "none" || **axis == "middle" || **axis == "automatic")) {
        s.axis_position = std::move(**axis);
      }
      s.min_length = bar_length(*min, 0);
      s.max_length = bar_length(*max, 100);
      bars_[*extension_id_] = std::move(s);
    } else if (name == "cfvo") {
      RULE_ATTR(type, "type");
      if (*type) kinds_[*extension_id_].push_back(std::move(**type));
    }
  }
  if (extension_id_ && (name == "negativeFillColor" || name == "axisColor")) {
    EngineError error;
    error.message.clear();
    auto c = colour(tag, error);
    if (!error.message.empty()) return std::unexpected(std::move(error));
    if (c) (name == "axisColor" ? axis_colours_ : negative_colours_)[*extension_id_] = *c;
    return {};
  }

  if (name == "dataValidation") {
    RULE_ATTR(sqref, "sqref");
    std::vector<CellRange> ranges;
    if (*sqref) {
      ranges = parse_sqref(**sqref);
      if (ranges.empty()) return {};
    } else if (empty || !in_x14_validations_) {
      return {};
    }
    RULE_ATTR(type, "type");
    RULE_ATTR(op, "operator");
    RULE_ATTR(allow_blank, "allowBlank");
    RULE_ATTR(drop_down, "showDropDown");
    RULE_ATTR(input, "showInputMessage");
    RULE_ATTR(error_message, "showErrorMessage");
    RULE_ATTR(style, "errorStyle");
    RULE_ATTR(error_title, "errorTitle");
    RULE_ATTR(error, "error");
    RULE_ATTR(prompt_title, "promptTitle");
    RULE_ATTR(prompt, "prompt");
    DataValidationRule v;
    v.ranges = std::move(ranges);
    v.rule_type = type->value_or("none");
    v.operator_text = std::move(*op);
    v.allow_blank = attr_flag(*allow_blank);
    v.suppress_dropdown = attr_flag(*drop_down);
    v.show_input_message = attr_flag(*input);
    v.show_error_message = attr_flag(*error_message);
    v.error_style = std::move(*style);
    v.error_title = std::move(*error_title);
    v.error = std::move(*error);
    v.prompt_title = std::move(*prompt_title);
    v.prompt = std::move(*prompt);
    if (empty) {
      validations_.push_back(std::move(v));
    } else {
      newer_element_ = !*sqref;
      open_validation_ = std::move(v);
    }
    return {};
  }
  if (open_validation_ && !empty && name.starts_with("formula") && name.size() >= 7 &&
      !collecting_validation_formula_) {
    open_validation_->formulas.emplace_back();
    collecting_validation_formula_ = true;
    formula_element_ = std::string(name);
    return {};
  }
  if (name == "sqref" && !empty && newer_element_ && open_validation_) {
    sqref_text_.clear();
    collecting_sqref_ = true;
    return {};
  }
  if (name == "sheetProtection") {
    const char* names[] = {"sheet",
                           "selectLockedCells",
                           "selectUnlockedCells",
                           "objects",
                           "scenarios",
                           "formatCells",
                           "formatColumns",
                           "formatRows",
                           "insertColumns",
                           "insertRows",
                           "insertHyperlinks",
                           "deleteColumns",
                           "deleteRows",
                           "sort",
                           "autoFilter",
                           "pivotTables",
                           "algorithmName",
                           "hashValue",
                           "saltValue",
                           "spinCount",
                           "password"};
    std::optional<std::string> a[21];
    for (int i = 0; i < 21; ++i) {
      auto v = read_start_tag_attr(tag, names[i]);
      if (!v) return std::unexpected(std::move(v.error()));
      a[i] = std::move(*v);
    }
    SheetProtectionInfo p;
    p.is_protected = attr_flag(a[0]);
    p.allow.select_locked_cells = !attr_flag(a[1]);
    p.allow.select_unlocked_cells = !attr_flag(a[2]);
    p.allow.objects = !attr_flag(a[3]);
    p.allow.scenarios = !attr_flag(a[4]);
    p.allow.format_cells = attr_off_flag(a[5]);
    p.allow.format_columns = attr_off_flag(a[6]);
    p.allow.format_rows = attr_off_flag(a[7]);
    p.allow.insert_columns = attr_off_flag(a[8]);
    p.allow.insert_rows = attr_off_flag(a[9]);
    p.allow.insert_hyperlinks = attr_off_flag(a[10]);
    p.allow.delete_columns = attr_off_flag(a[11]);
    p.allow.delete_rows = attr_off_flag(a[12]);
    p.allow.sort = attr_off_flag(a[13]);
    p.allow.auto_filter = attr_off_flag(a[14]);
    p.allow.pivot_tables = attr_off_flag(a[15]);
    if (a[17]) {
      p.password = ModernPassword{a[16].value_or("SHA-512"), *a[17], a[18].value_or(""),
                                  attr_unsigned32(a[19]).value_or(0)};
    } else if (a[20]) {
      p.password = LegacyPassword{*a[20]};
    }
    p.has_password = a[17].has_value() || a[20].has_value();
    protection_ = std::move(p);
  }
#undef RULE_ATTR
  return {};
}

void SheetRulesReader::on_end(std::string_view name) {
  if (name == "ext") {
    in_x14_validations_ = false;
  } else if (name == "formula" && collecting_rule_formula_) {
    collecting_rule_formula_ = false;
  } else if (name == "id" && collecting_link_id_) {
    collecting_link_id_ = false;
  } else if (name == "cfRule") {
    if (open_rule_) {
      rules_.push_back(std::move(*open_rule_));
      if (link_id_) links_[*link_id_] = rules_.size() - 1;
      open_rule_.reset();
      link_id_.reset();
    } else {
      extension_id_.reset();
    }
    collecting_rule_formula_ = collecting_link_id_ = false;
  } else if (collecting_validation_formula_ && name == formula_element_) {
    collecting_validation_formula_ = false;
  } else if (name == "sqref" && collecting_sqref_) {
    collecting_sqref_ = false;
    if (open_validation_) open_validation_->ranges = parse_sqref(sqref_text_);
  } else if (name == "dataValidation") {
    if (open_validation_ && !open_validation_->ranges.empty()) {
      validations_.push_back(std::move(*open_validation_));
    }
    open_validation_.reset();
    newer_element_ = false;
    collecting_validation_formula_ = collecting_sqref_ = false;
  }
}

bool SheetRulesReader::on_text(std::string_view text) {
  if (collecting_rule_formula_ && open_rule_) {
    open_rule_->formulas.back().append(text);
  } else if (collecting_link_id_ && link_id_) {
    link_id_->append(text);
  } else if (collecting_validation_formula_ && open_validation_) {
    open_validation_->formulas.back().append(text);
  } else if (collecting_sqref_) {
    sqref_text_.append(text);
  } else {
    return false;
  }
  return true;
}

void SheetRulesReader::finish(SheetRecords& records) {
  const auto rule_of = [&](const std::string& id) -> ConditionalRule* {
    auto it = links_.find(id);
    return it == links_.end() ? nullptr : &rules_[it->second];
  };
  for (const auto& [id, c] : negative_colours_) {
    if (auto* rule = rule_of(id)) rule->negative_color = c;
  }
  for (const auto& [id, c] : axis_colours_) {
    if (auto* rule = rule_of(id)) rule->axis_color = c;
  }
  for (const auto& [id, bar] : bars_) {
    if (auto* rule = rule_of(id)) {
      rule->negative_same_as_positive = bar.negative_same_as_positive;
      rule->gradient = bar.gradient;
      rule->axis_position = bar.axis_position;
      rule->min_length = bar.min_length;
      rule->max_length = bar.max_length;
    }
  }
  for (const auto& [id, kinds] : kinds_) {
    if (auto* rule = rule_of(id)) {
      for (std::size_t i = 0; i < std::min(kinds.size(), rule->cfvos.size()); ++i) {
        if (kinds[i] == "autoMin" || kinds[i] == "autoMax") rule->cfvos[i].kind = kinds[i];
      }
    }
  }
  records.conditional_rules = std::move(rules_);
  records.data_validations = std::move(validations_);
  records.sheet_protection = std::move(protection_);
}

}  // namespace xlsx_engine
