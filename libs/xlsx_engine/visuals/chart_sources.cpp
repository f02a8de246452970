#include "xlsx_engine/visuals/chart_sources.hpp"

#include <map>
#include <set>

#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> tag_attr(const XmlTag& tag, std::string_view name) {
  auto value = read_start_tag_attr(tag, name);
  return value ? std::move(*value) : std::nullopt;
}

// The style index of each wanted cell met before the stream passes `stop_row`;
// a missing s is format 0, an unreadable one no index.
std::map<std::string, std::optional<std::uint64_t>> scan_cell_styles(
    Archive& archive, const std::string& part, const std::set<std::string>& cells,
    std::uint64_t stop_row) {
  std::map<std::string, std::optional<std::uint64_t>> found;
  auto entry = open_entry_by_name(archive, part);
  if (!entry) return found;
  XmlReader reader = entry_xml_reader(*entry);
  while (found.size() < cells.size()) {
    auto event = reader.next();
    if (!event || event->kind == XmlEventKind::Eof) break;
    if (event->kind == XmlEventKind::End) {
      if (xml_local_name(event->text) == "sheetData") break;
      continue;
    }
    if (event->kind != XmlEventKind::Start && event->kind != XmlEventKind::Empty) continue;
    const XmlTag tag = event->tag();
    const std::string_view name = tag.local_name();
    if (name == "row") {
      if (const auto r = attr_unsigned(tag_attr(tag, "r")); r && *r > stop_row) break;
    } else if (name == "c") {
      const auto r = tag_attr(tag, "r");
      if (!r || !cells.contains(*r)) continue;
      const auto s = tag_attr(tag, "s");
      found[*r] = s ? parse_unsigned_decimal(*s) : std::optional<std::uint64_t>(0);
    }
  }
  return found;
}

std::optional<std::string> format_of_index(const SourceFormatContext& context,
                                           std::optional<std::uint64_t> index) {
  if (!index || *index >= context.format_codes.size()) return std::nullopt;
  return filter_number_format(context.format_codes[*index]);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_sheet_ref(std::string_view reference) {
  reference = pelto::encoding::trim_unicode_white_space(reference);
  const auto bang = reference.rfind('!');
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view sheet = reference.substr(0, bang);
  std::string_view range = reference.substr(bang + 1);
  std::string name;
  if (sheet.size() >= 2 && sheet.front() == '\'' && sheet.back() == '\'') {
    const std::string_view inner = sheet.substr(1, sheet.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      name.push_back(inner[i]);
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
  } else {
    name = std::string(sheet);
  }
  range = range.substr(0, range.find(':'));
  std::string cell;
  for (char c : range) {
    if (c == '$') continue;
    cell.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  std::size_t i = 0;
  while (i < cell.size() && is_ascii_letter(cell[i])) ++i;
  const std::size_t letters = i;
  while (i < cell.size() && is_ascii_digit(cell[i])) ++i;
  if (letters == 0 || i == letters || i != cell.size()) return std::nullopt;
  return std::pair{std::move(name), std::move(cell)};
}

std::optional<std::uint64_t> cell_ref_row(std::string_view cell) {
  std::size_t i = 0;
  while (i < cell.size() && is_ascii_letter(cell[i])) ++i;
  return parse_unsigned_decimal(cell.substr(i));
}

std::optional<std::string> find_sheet_part_by_name(const SourceFormatContext& context,
                                                   std::string_view sheet_name) {
  const std::string lower = lower_case_sheet_name(std::string(sheet_name));
  for (const auto& [name, path] : context.sheets) {
    if (name == lower) return path;
  }
  return std::nullopt;
}

std::optional<std::string> filter_number_format(std::optional<std::string> code) {
  if (code && (*code == "General" || *code == "@")) return std::nullopt;
  return code;
}

std::optional<std::string> read_source_cell_formats(ChartSources& sources,
                                                    std::string_view reference) {
  const auto split = split_sheet_ref(reference);
  if (!split) return std::nullopt;
  const auto part = find_sheet_part_by_name(sources.context, split->first);
  if (!part) return std::nullopt;
  auto key = std::pair{*part, split->second};
  if (auto cached = sources.context.cache.find(key); cached != sources.context.cache.end()) {
    return cached->second;
  }
  std::optional<std::string> answer;
  if (const auto row = cell_ref_row(split->second)) {
    const auto found = scan_cell_styles(sources.archive, *part, {split->second}, *row);
    if (auto it = found.find(split->second); it != found.end()) {
      answer = format_of_index(sources.context, it->second);
    }
  }
  sources.context.cache.emplace(std::move(key), answer);
  return answer;
}

void warm_source_format_cache(Archive& archive, SourceFormatContext& context,
                              const std::vector<std::string>& chart_parts) {
  std::map<std::string, std::pair<std::set<std::string>, std::uint64_t>> wanted;
  for (const auto& chart : chart_parts) {
    auto text = read_optional_metadata_part(archive, chart);
    if (!text || !*text) continue;
    auto doc = parse_xml_part(**text, chart);
    if (!doc) continue;
    for (const auto& f : descendants_named(**doc, "f")) {
      const std::string_view reference = f.text().get();
      if (reference.empty()) continue;
      const auto split = split_sheet_ref(reference);
      if (!split) continue;
      const auto part = find_sheet_part_by_name(context, split->first);
      if (!part || context.cache.contains({*part, split->second})) continue;
      const auto row = cell_ref_row(split->second);
      if (!row) continue;
      auto& [cells, stop_row] = wanted[*part];
      cells.insert(split->second);
      stop_row = std::max(stop_row, *row);
    }
  }
  for (const auto& [part, want] : wanted) {
    const auto found = scan_cell_styles(archive, part, want.first, want.second);
    for (const auto& cell : want.first) {
      const auto it = found.find(cell);
      context.cache.emplace(std::pair{part, cell}, it == found.end()
                                                       ? std::nullopt
                                                       : format_of_index(context, it->second));
    }
  }
}

}  // namespace xlsx_engine
