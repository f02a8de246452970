#include "xlsx_engine/sheet/sparklines.hpp"

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "xlsx_engine/sheet/tag_stream.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::string_view kSparklineExtUri = "{05C60535-1F16-4fd2-B633-F4F36F0B64E0}";

enum class Target { None, Source, Cell };

bool is_sparkline_uri(std::string_view uri) {
  return pelto::encoding::ascii_lower(uri) == pelto::encoding::ascii_lower(kSparklineExtUri);
}

}  // namespace

std::string_view first_word(std::string_view text) {
  text = pelto::encoding::trim_unicode_white_space(text);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = pelto::encoding::decode_utf8_at(text, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (pelto::encoding::is_unicode_white_space(cp)) break;
    i += n;
  }
  return text.substr(0, i);
}

std::optional<std::string> parse_sparkline_rgb(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = pelto::encoding::trim_unicode_white_space(*value);
  if (text.size() == 8) {
    text.remove_prefix(2);
  } else if (text.size() != 6) {
    return std::nullopt;
  }
  std::string out = "#";
  for (char c : text) {
    if (hex_digit_value(c) < 0) return std::nullopt;
    out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

EngineResult<std::vector<SparklineGroup>> read_sheet_extensions(std::string_view skeleton) {
  std::vector<SparklineGroup> groups;
  std::optional<SparklineGroup> group;
  bool in_ext = false;
  bool in_sparkline = false;
  Target target = Target::None;
  std::string source, cell;
  XmlReader reader(skeleton);
  auto append = [&](std::string_view text) {
    if (target == Target::Source) source.append(text);
    if (target == Target::Cell) cell.append(text);
  };
  auto on_tag = [&](const XmlEvent& e) -> EngineResult<void> {
    if (e.kind == XmlEventKind::End) {
      const std::string_view name = xml_local_name(e.text);
      if (name == "ext") {
        group.reset();
        in_ext = in_sparkline = false;
        target = Target::None;
      } else if (in_sparkline && (name == "f" || name == "sqref")) {
        target = Target::None;
      } else if (in_sparkline && name == "sparkline") {
        const std::string_view where = first_word(cell);
        const std::string_view from = pelto::encoding::trim_unicode_white_space(source);
        if (group && !where.empty() && !from.empty() && group->cells.size() < kSparklinesPerGroup) {
          group->cells.push_back(SparklineCell{std::string(where), std::string(from)});
        }
        in_sparkline = false;
        target = Target::None;
      } else if (in_ext && name == "sparklineGroup") {
        if (group && !group->cells.empty() && groups.size() < kSparklineGroupsPerSheet) {
          groups.push_back(std::move(*group));
        }
        group.reset();
      }
      return {};
    }
    const XmlTag tag = e.tag();
    const std::string_view name = tag.local_name();
    const bool start = e.kind == XmlEventKind::Start;
    if (name == "ext") {
      if (!start) return {};
      auto uri = read_start_tag_attr(tag, "uri");
      if (!uri) return std::unexpected(std::move(uri.error()));
      in_ext = *uri && is_sparkline_uri(**uri);
      return {};
    }
    if (!in_ext) return {};
    if (name == "sparklineGroup") {
      auto type = read_start_tag_attr(tag, "type");
      if (!type) return std::unexpected(std::move(type.error()));
      group.emplace();
      group->type = *type == "stacked" ? "stacked" : *type == "column" ? "column" : "line";
    } else if ((name == "colorSeries" || name == "colorNegative") && group) {
      auto rgb = read_start_tag_attr(tag, "rgb");
      if (!rgb) return std::unexpected(std::move(rgb.error()));
      (name == "colorSeries" ? group->color : group->negative_color) = parse_sparkline_rgb(*rgb);
    } else if (name == "sparkline" && start) {
      source.clear();
      cell.clear();
      in_sparkline = true;
    } else if (in_sparkline && start && name == "f") {
      target = Target::Source;
    } else if (in_sparkline && start && name == "sqref") {
      target = Target::Cell;
    }
    return {};
  };
  // A reference anywhere in a sparkline is resolved, though only its source and cell are kept.
  auto read = read_tags_and_text(reader, on_tag, [&] { return in_sparkline; }, append);
  if (!read) return std::unexpected(std::move(read.error()));
  return groups;
}

}  // namespace xlsx_engine
