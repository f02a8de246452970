#include "xlsx_engine/visuals/chart_series.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/colour/colour_model.hpp"
#include "xlsx_engine/visuals/colors.hpp"
#include "xlsx_engine/visuals/tree_search.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKinds = {{
    {"barChart", "barChart"},
    {"bar3DChart", "barChart"},
    {"lineChart", "lineChart"},
    {"line3DChart", "lineChart"},
    {"pieChart", "pieChart"},
    {"pie3DChart", "pieChart"},
    {"doughnutChart", "doughnutChart"},
    {"areaChart", "areaChart"},
    {"area3DChart", "areaChart"},
    {"scatterChart", "scatterChart"},
    {"radarChart", "radarChart"},
}};

std::vector<pugi::xml_node> cache_points(const pugi::xml_node& node, const ElementIndex& index) {
  if (const pugi::xml_node level = index.first_below(node, "lvl")) {
    return descendants_named(level, "pt");
  }
  return descendants_named(node, "pt");
}

// The number of entries of an indexed point list, or none when it is read by position.
std::optional<std::uint64_t> indexed_count(const std::vector<pugi::xml_node>& points,
                                           const pugi::xml_node& count_scope,
                                           const ElementIndex& index) {
  if (points.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& pt : points) {
    const auto idx = chart_index(attribute_by_local_name(pt, "idx"));
    if (!idx || *idx == UINT64_MAX) return std::nullopt;
    count = std::max(count, *idx + 1);
  }
  if (const pugi::xml_node declared = index.first_below(count_scope, "ptCount")) {
    if (const auto n = chart_index(attribute_by_local_name(declared, "val")); n && *n > count) {
      count = *n;
    }
  }
  if (count > kIndexedCacheLimit) return std::nullopt;
  return count;
}

std::optional<std::string> colour_of(const pugi::xml_node& element, const ThemePalette& palette) {
  return element ? read_fill_color(element, palette) : std::nullopt;
}

}  // namespace

std::string joined_texts(const pugi::xml_node& node, std::string_view name) {
  std::string out;
  for (const auto& element : descendants_named(node, name)) out += element.text().get();
  return out;
}

bool chart_flag(std::optional<std::string_view> value) {
  return value && (*value == "true" || *value == "1");
}

std::optional<std::uint32_t> chart_u32(std::optional<std::string_view> value) {
  const auto n = chart_index(value);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> chart_index(std::optional<std::string_view> value) {
  return parse_unsigned_text(value);
}

std::optional<double> chart_decimal(std::optional<std::string_view> value) {
  return value ? parse_decimal_double(*value) : std::nullopt;
}

std::optional<std::string_view> child_val(const pugi::xml_node& node, std::string_view child) {
  if (!node) return std::nullopt;
  const pugi::xml_node found = find_child_element(node, child);
  return found ? attribute_by_local_name(found, "val") : std::nullopt;
}

std::optional<std::string_view> chart_kind_of_name(std::string_view local_name) {
  for (const auto& [element_name, kind] : kKinds) {
    if (local_name == element_name) return kind;
  }
  return std::nullopt;
}

std::optional<std::string_view> chart_kind_from_element(const pugi::xml_node& element) {
  if (element.type() != pugi::node_element) return std::nullopt;
  return chart_kind_of_name(xml_local_name(element.name()));
}

bool chart_has_kind(const pugi::xml_node& document, std::string_view kind) {
  return static_cast<bool>(find_in_subtree_if(document, [kind](const pugi::xml_node& node) {
    return chart_kind_from_element(node) == std::optional<std::string_view>(kind);
  }));
}

std::string data_label_format(const pugi::xml_node& labels) {
  if (chart_flag(child_val(labels, "delete"))) return "none";
  const bool c = chart_flag(child_val(labels, "showCatName"));
  const bool v = chart_flag(child_val(labels, "showVal"));
  const bool p = chart_flag(child_val(labels, "showPercent"));
  if (p) return c ? (v ? "category-value-percent" : "category-percent") : "percent";
  return v ? "value" : "none";
}

std::optional<std::string> read_v_child_text(const pugi::xml_node& node) {
  const pugi::xml_node v = find_in_subtree(node, "v");
  if (!v) return std::nullopt;
  const char* text = v.text().get();
  if (!*text && !v.first_child()) return std::nullopt;
  return std::string(text);
}

std::vector<std::optional<std::string>> read_string_cache(const pugi::xml_node& node) {
  return read_string_cache(node, ElementIndex(node));
}

std::vector<std::optional<std::string>> read_string_cache(const pugi::xml_node& node,
                                                          const ElementIndex& index) {
  const auto points = cache_points(node, index);
  std::vector<std::optional<std::string>> entries;
  if (const auto count = indexed_count(points, node, index)) {
    entries.resize(*count);
    for (const auto& pt : points) {
      entries[*chart_index(attribute_by_local_name(pt, "idx"))] = read_v_child_text(pt);
    }
    return entries;
  }
  entries.reserve(points.size());
  for (const auto& pt : points) entries.push_back(read_v_child_text(pt));
  return entries;
}

std::optional<std::string> read_first_point_text(const pugi::xml_node& tx) {
  for (const auto& pt : cache_points(tx, ElementIndex(tx))) {
    if (auto text = read_v_child_text(pt)) return text;
  }
  const pugi::xml_node v = first_descendant_named(tx, "v");
  if (!v || !v.first_child()) return std::nullopt;
  return std::string(v.text().get());
}

std::optional<std::string> read_ref_formula(const pugi::xml_node& node) {
  const pugi::xml_node f = first_descendant_named(node, "f");
  if (!f || !*f.text().get()) return std::nullopt;
  return std::string(f.text().get());
}

std::optional<std::string> read_format_code(const pugi::xml_node& node) {
  const pugi::xml_node code = first_descendant_named(node, "formatCode");
  if (!code) return std::nullopt;
  return std::string(code.text().get());
}

std::optional<std::string> read_ref_formula(const pugi::xml_node& node, const ElementIndex& index) {
  const pugi::xml_node f = index.first_below(node, "f");
  if (!f || !*f.text().get()) return std::nullopt;
  return std::string(f.text().get());
}

std::optional<std::string> read_format_code(const pugi::xml_node& node, const ElementIndex& index) {
  const pugi::xml_node code = index.first_below(node, "formatCode");
  if (!code) return std::nullopt;
  return std::string(code.text().get());
}

std::optional<std::vector<ChartCategoryGroup>> read_category_groups(const pugi::xml_node& category,
                                                                    const ElementIndex& index) {
  const pugi::xml_node cache = index.first_below(category, "multiLvlStrCache");
  if (!cache) return std::nullopt;
  const pugi::xml_node leaf_level = index.first_below(cache, "lvl");
  pugi::xml_node outer_level;
  for (pugi::xml_node next = leaf_level.next_sibling(); leaf_level && next;
       next = next.next_sibling()) {
    if (next.type() == pugi::node_element && has_local_name(next, "lvl")) {
      outer_level = next;
      break;
    }
  }
  if (!leaf_level || !outer_level) return std::nullopt;

  const auto leaves = descendants_named(leaf_level, "pt");
  const auto count = indexed_count(leaves, category, index);
  std::vector<std::uint64_t> leaf_index;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    leaf_index.push_back(chart_index(attribute_by_local_name(leaves[i], "idx")).value_or(i));
  }

  std::vector<std::pair<std::uint64_t, std::string>> outer;
  for (const auto& pt : descendants_named(outer_level, "pt")) {
    const auto idx = chart_index(attribute_by_local_name(pt, "idx"));
    const pugi::xml_node v = find_child_element(pt, "v");
    if (!idx || !v || !v.first_child()) return std::nullopt;
    outer.emplace_back(*idx, v.text().get());
  }
  if (outer.empty()) return std::nullopt;
  // Stable by index: equal indexes keep their document order.
  {
    std::vector<std::pair<std::pair<std::uint64_t, std::size_t>, std::string>> keyed;
    for (std::size_t i = 0; i < outer.size(); ++i) {
      keyed.push_back({{outer[i].first, i}, std::move(outer[i].second)});
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < outer.size(); ++i) {
      outer[i] = {keyed[i].first.first, std::move(keyed[i].second)};
    }
  }

  std::uint64_t total = 0;
  if (const auto declared = chart_index(child_val(cache, "ptCount"))) {
    total = *declared;
  } else {
    for (auto idx : leaf_index) total = std::max(total, idx + 1);
  }
  std::vector<ChartCategoryGroup> groups;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    const std::uint64_t start = outer[i].first;
    const std::uint64_t end_candidate =
        i + 1 < outer.size() ? outer[i + 1].first : std::max(start, total);
    if (count) {
      const std::uint64_t end = std::min(*count, end_candidate);
      if (start < end) groups.push_back(ChartCategoryGroup{start, end, outer[i].second});
      continue;
    }
    std::vector<std::uint64_t> positions;
    for (std::size_t p = 0; p < leaf_index.size(); ++p) {
      if (leaf_index[p] >= start && leaf_index[p] < end_candidate) positions.push_back(p);
    }
    if (positions.empty()) continue;
    for (std::size_t p = 1; p < positions.size(); ++p) {
      if (positions[p] != positions[p - 1] + 1) return std::nullopt;
    }
    groups.push_back(ChartCategoryGroup{positions.front(), positions.back() + 1, outer[i].second});
  }
  if (groups.empty()) return std::nullopt;
  return groups;
}

ChartSeries read_chart_series(const pugi::xml_node& ser, std::size_t k, const ThemePalette& palette,
                              ChartSources* sources) {
  return read_chart_series(ser, k, palette, sources, ElementIndex(ser));
}

ChartSeries read_chart_series(const pugi::xml_node& ser, std::size_t k, const ThemePalette& palette,
                              ChartSources* sources, const ElementIndex& index) {
  ChartSeries s;
  const pugi::xml_node tx = find_child_element(ser, "tx");
  std::optional<std::string> name = tx ? read_first_point_text(tx) : std::nullopt;
  if (name) {
    s.name = std::move(*name);
  } else {
    s.name = "Series" + std::to_string(k + 1);
    if (tx) s.name_ref = read_ref_formula(tx);
  }

  const std::uint64_t colour_index = chart_index(child_val(ser, "idx")).value_or(k);
  const pugi::xml_node properties = find_child_element(ser, "spPr");
  s.color = colour_of(properties, palette);
  if (!s.color && palette.colors.size() > colour_index % 6 + 4) {
    s.color = format_tinted_hex(pack_rgb(palette.colors[colour_index % 6 + 4]), 0.0);
  }

  pugi::xml_node category = find_child_element(ser, "cat");
  if (!category) category = find_child_element(ser, "xVal");
  if (category) {
    for (auto& entry : read_string_cache(category, index)) {
      s.categories.push_back(entry.value_or(""));
    }
    s.categories_ref = read_ref_formula(category, index);
    s.category_format = read_format_code(category, index);
    if (!s.category_format && index.first_below(category, "numRef") && s.categories_ref &&
        sources) {
      s.category_format = read_source_cell_formats(*sources, *s.categories_ref);
    }
    s.category_groups = read_category_groups(category, index);
  }

  pugi::xml_node value = find_child_element(ser, "val");
  if (!value) value = find_child_element(ser, "yVal");
  if (value) {
    std::vector<std::uint64_t> blanks;
    const auto entries = read_string_cache(value, index);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::optional<double> number;
      if (entries[i]) {
        number = parse_decimal_double(pelto::encoding::trim_unicode_white_space(*entries[i]));
      }
      if (number && std::isfinite(*number)) {
        s.values.push_back(*number);
      } else {
        s.values.push_back(0.0);
        blanks.push_back(i);
      }
    }
    if (!blanks.empty()) s.blanks = std::move(blanks);
    s.values_ref = read_ref_formula(value, index);
    s.number_format = read_format_code(value, index);
    if (!s.number_format && s.values_ref && sources) {
      s.number_format = read_source_cell_formats(*sources, *s.values_ref);
    }
  }

  if (const pugi::xml_node trend = index.first_below(ser, "trendlineType")) {
    if (const auto val = attribute_by_local_name(trend, "val")) s.trendline = std::string(*val);
  }
  s.explosion_pct = chart_u32(child_val(ser, "explosion"));

  std::vector<ChartPointColor> point_colors;
  std::vector<ChartPointExplosion> point_explosions;
  for (const auto& point : index.all_below(ser, "dPt")) {
    const auto index = chart_u32(child_val(point, "idx"));
    if (!index) continue;
    if (auto colour = colour_of(find_child_element(point, "spPr"), palette)) {
      point_colors.push_back(ChartPointColor{*index, std::move(*colour)});
    }
    if (const auto pct = chart_u32(child_val(point, "explosion"))) {
      point_explosions.push_back(ChartPointExplosion{*index, *pct});
    }
  }
  if (!point_colors.empty()) s.point_colors = std::move(point_colors);
  if (!point_explosions.empty()) s.point_explosions = std::move(point_explosions);

  if (const pugi::xml_node line = first_descendant_named(properties, "ln"); properties && line) {
    if (first_descendant_named(line, "noFill")) {
      const std::string_view parent = xml_local_name(ser.parent().name());
      if (parent != "line3DChart" && parent != "area3DChart") s.line_color = "none";
    } else {
      s.line_color = read_fill_color(line, palette);
    }
    if (const auto w = chart_decimal(attribute_by_local_name(line, "w"))) {
      s.line_width = *w / 12700.0 * 1.3333333333333333;
    }
  }
  if (const pugi::xml_node smooth = find_child_element(ser, "smooth")) {
    if (const auto val = attribute_by_local_name(smooth, "val")) s.smooth = chart_flag(val);
  }
  if (const pugi::xml_node marker = find_child_element(ser, "marker")) {
    if (const auto symbol = child_val(marker, "symbol")) s.marker = std::string(*symbol);
  }
  if (const auto kind = chart_kind_from_element(ser.parent())) s.plot = std::string(*kind);

  const pugi::xml_node own_labels = find_child_element(ser, "dLbls");
  const pugi::xml_node labels = own_labels ? own_labels : find_child_element(ser.parent(), "dLbls");
  if (labels) s.data_labels = data_label_format(labels);
  if (own_labels) {
    std::vector<ChartPointLabel> point_labels;
    for (const auto& label : descendants_named(own_labels, "dLbl")) {
      const auto index = chart_u32(child_val(label, "idx"));
      if (!index) continue;
      ChartPointLabel out;
      out.index = *index;
      if (chart_flag(child_val(label, "delete"))) {
        out.show_val = false;
      } else if (const auto show = child_val(label, "showVal")) {
        out.show_val = chart_flag(show);
      }
      const pugi::xml_node layout = find_child_element(label, "layout");
      const pugi::xml_node manual =
          layout ? find_child_element(layout, "manualLayout") : pugi::xml_node{};
      if (const auto x = chart_decimal(child_val(manual, "x")); x && std::isfinite(*x))
        out.offset_x = x;
      if (const auto y = chart_decimal(child_val(manual, "y")); y && std::isfinite(*y))
        out.offset_y = y;
      point_labels.push_back(out);
    }
    if (!point_labels.empty()) s.point_labels = std::move(point_labels);
  }
  return s;
}

void trim_trailing_empty_points(std::vector<ChartSeries>& series) {
  auto non_empty = [](const std::string& text) {
    return !pelto::encoding::trim_unicode_white_space(text).empty();
  };
  const bool any_category = std::any_of(series.begin(), series.end(), [&](const ChartSeries& s) {
    return std::any_of(s.categories.begin(), s.categories.end(), non_empty);
  });
  if (!any_category) return;
  std::size_t length = 0;
  for (const auto& s : series) length = std::max({length, s.values.size(), s.categories.size()});
  std::size_t keep = 1;
  for (std::size_t p = length; p-- > 0;) {
    const bool used = std::any_of(series.begin(), series.end(), [&](const ChartSeries& s) {
      return (p < s.categories.size() && non_empty(s.categories[p])) ||
             (p < s.values.size() && s.values[p] != 0.0);
    });
    if (used) {
      keep = p + 1;
      break;
    }
  }
  if (keep >= length) return;
  for (auto& s : series) {
    if (s.categories.size() > keep) s.categories.resize(keep);
    if (s.values.size() > keep) s.values.resize(keep);
    if (s.blanks) {
      std::erase_if(*s.blanks, [&](std::uint64_t b) { return b >= keep; });
      if (s.blanks->empty()) s.blanks.reset();
    }
    if (s.category_groups) {
      for (auto& g : *s.category_groups) g.end = std::min<std::uint64_t>(g.end, keep);
      std::erase_if(*s.category_groups,
                    [](const ChartCategoryGroup& g) { return g.start >= g.end; });
      if (s.category_groups->empty()) s.category_groups.reset();
    }
  }
}

}  // namespace xlsx_engine
