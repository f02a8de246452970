#include "xlsx_engine/sheet/cell_pictures.hpp"

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/package/part_stream.hpp"
#include "xlsx_engine/refs/area_ref.hpp"
#include "xlsx_engine/sheet/tag_stream.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

using pelto::encoding::trim_unicode_white_space;

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  return text.substr(trimmed.empty() ? text.size() : trimmed.data() - text.data());
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  return text.substr(0, trimmed.empty() ? 0 : trimmed.data() - text.data() + trimmed.size());
}

}  // namespace

std::optional<std::string_view> match_dispimg_formula(std::string_view formula) {
  std::string_view text = trim_unicode_white_space(formula);
  while (text.starts_with('=')) text.remove_prefix(1);
  const auto open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string function =
      pelto::encoding::ascii_lower(trim_unicode_white_space(text.substr(0, open)));
  if (function != "dispimg" && function != "_xlfn.dispimg") return std::nullopt;
  std::string_view rest = trim_start(text.substr(open + 1));
  if (!rest.starts_with('"')) return std::nullopt;
  rest.remove_prefix(1);
  const auto close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = rest.substr(0, close);
  const std::string_view after = trim_start(rest.substr(close + 1));
  if (!after.starts_with(',') || !trim_end(after).ends_with(')')) return std::nullopt;
  return name;
}

EngineResult<std::vector<CellImageInfo>> read_dispimg_cells(Archive& archive,
                                                            std::string_view worksheet_part,
                                                            const RichValuePictureMap& rich_values,
                                                            const CellImageMap& cell_images,
                                                            std::uint64_t& counter) {
  std::vector<CellImageInfo> cells;
  if (rich_values.empty() && cell_images.empty()) return cells;
  auto entry = open_entry_by_name(archive, worksheet_part);
  if (!entry) return std::unexpected(zip_error_to_engine_error(entry.error()));
  XmlReader reader = entry_xml_reader(*entry);

  auto list = [&](const CellPosition& at, const std::string& path) {
    if (cells.size() >= kCellPicturesPerSheet) return;
    cells.push_back(
        CellImageInfo{"cell-image-" + std::to_string(counter), at.row, at.column, path});
    ++counter;
  };
  std::uint64_t row = 0;
  bool first_row = true;
  std::uint64_t column = 0;
  std::optional<CellPosition> pending;
  bool collecting = false;
  std::string formula;
  auto on_tag = [&](const XmlEvent& e) -> EngineResult<void> {
    if (e.kind == XmlEventKind::End) {
      const std::string_view name = xml_local_name(e.text);
      if (name == "f") {
        if (collecting) {
          if (auto picture = match_dispimg_formula(formula); picture && pending) {
            if (auto found = cell_images.find(std::string(*picture)); found != cell_images.end()) {
              list(*pending, found->second);
              pending.reset();
            }
          }
        }
        collecting = false;
      } else if (name == "c") {
        pending.reset();
      }
      return {};
    }
    const XmlTag tag = e.tag();
    const std::string_view name = tag.local_name();
    if (name == "row") {
      auto r = read_start_tag_attr(tag, "r");
      if (!r) return std::unexpected(std::move(r.error()));
      const auto number = attr_unsigned(*r);
      if (number && *number >= 1) {
        row = *number - 1;
      } else if (!first_row) {
        ++row;
      } else {
        row = 0;
      }
      first_row = false;
      column = 0;
    } else if (name == "c") {
      auto r = read_start_tag_attr(tag, "r");
      if (!r) return std::unexpected(std::move(r.error()));
      CellPosition at{row, column};
      if (*r) {
        if (auto parsed = parse_cell_ref(**r)) at = *parsed;
      }
      auto vm = read_start_tag_attr(tag, "vm");
      if (!vm) return std::unexpected(std::move(vm.error()));
      pending.reset();
      const auto index = attr_unsigned32(*vm);
      const auto rich = index ? rich_values.find(*index) : rich_values.end();
      if (rich != rich_values.end()) {
        list(at, rich->second);
      } else if (e.kind == XmlEventKind::Start) {
        pending = at;
      }
      column = at.column + 1;
    } else if (name == "f" && e.kind == XmlEventKind::Start) {
      formula.clear();
      collecting = pending.has_value() && !cell_images.empty();
    }
    return {};
  };
  auto read = read_tags_and_text(
      reader, on_tag, [&] { return collecting; },
      [&](std::string_view text) { formula.append(text); });
  if (!read) return std::unexpected(std::move(read.error()));
  return cells;
}

}  // namespace xlsx_engine
