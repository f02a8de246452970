#include "xlsx_engine/sheet/header_footer.hpp"

#include <algorithm>
#include <cmath>

#include "common/encoding/ascii.hpp"
#include "xlsx_engine/package/metadata_part.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/text_numbers.hpp"
#include "xlsx_engine/xml/xml_tree.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

constexpr std::size_t kSlotCount = 18;

using pelto::encoding::ascii_lower;
using pelto::encoding::ascii_upper;
using pelto::encoding::trim_ascii_space;

bool is_slot(std::string_view s) {
  if (s.size() < 2) return false;
  if (s[0] != 'L' && s[0] != 'C' && s[0] != 'R') return false;
  if (s[1] != 'H' && s[1] != 'F') return false;
  const auto suffix = s.substr(2);
  return suffix.empty() || suffix == "EVEN" || suffix == "FIRST";
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<double> parse_css_length_pt(std::string_view text) {
  std::size_t split = 0;
  while (split < text.size() && !is_ascii_letter(text[split]) && text[split] != '%') ++split;
  const auto number_text = trim_ascii_space(text.substr(0, split));
  if (number_text.empty()) return std::nullopt;
  const auto unit = ascii_lower(trim_ascii_space(text.substr(split)));
  const auto number = parse_decimal_double(number_text);
  if (!number) return std::nullopt;
  double factor = 0;
  if (unit.empty() || unit == "pt")
    factor = 1;
  else if (unit == "in")
    factor = 72;
  else if (unit == "cm")
    factor = 72.0 / 2.54;
  else if (unit == "mm")
    factor = 72.0 / 25.4;
  else if (unit == "px")
    factor = 0.75;
  else if (unit == "pc")
    factor = 12;
  else
    return std::nullopt;
  const double points = *number * factor;
  if (!std::isfinite(points) || points <= 0 || points > 2000) return std::nullopt;
  return points;
}

std::optional<std::pair<double, double>> parse_vml_style_size(
    std::optional<std::string_view> style) {
  if (!style) return std::nullopt;
  std::optional<double> width;
  std::optional<double> height;
  bool saw_width = false;
  bool saw_height = false;
  std::string_view rest = *style;
  while (true) {
    const auto semi = rest.find(';');
    const auto piece = rest.substr(0, semi);
    if (const auto colon = piece.find(':'); colon != std::string_view::npos) {
      const auto name = ascii_lower(trim_ascii_space(piece.substr(0, colon)));
      const auto value = piece.substr(colon + 1);
      if (name == "width") {
        width = parse_css_length_pt(value);
        saw_width = true;
      } else if (name == "height") {
        height = parse_css_length_pt(value);
        saw_height = true;
      }
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  if (!saw_width || !saw_height || !width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

EngineResult<std::vector<HeaderFooterPictureEntry>> read_header_footer_pictures(
    Archive& archive, std::string_view worksheet_part, std::string_view relationship_id,
    std::size_t sheet_position) {
  std::vector<HeaderFooterPictureEntry> out;
  auto sheet_rels = read_part_relationships(archive, worksheet_part);
  if (!sheet_rels) return std::unexpected(std::move(sheet_rels.error()));
  const auto rel = sheet_rels->find(std::string(relationship_id));
  if (rel == sheet_rels->end()) return out;
  auto vml_part = resolve_relationship_target(worksheet_part, rel->second.target);
  if (!vml_part) return std::unexpected(std::move(vml_part.error()));
  // Bounded like every whole-part read: a drawing can declare gigabytes.
  auto text = read_optional_metadata_part(archive, *vml_part);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return out;
  // A drawing that is not well-formed XML only has no pictures.
  pugi::xml_document doc;
  if (!doc.load_buffer((*text)->data(), (*text)->size(), pugi::parse_default,
                       pugi::encoding_utf8)) {
    return out;
  }
  auto vml_rels = read_part_relationships(archive, *vml_part);
  if (!vml_rels) return std::unexpected(std::move(vml_rels.error()));

  std::vector<std::string> taken;
  for (const auto& shape : descendants_named(doc, "shape")) {
    const auto id = attribute_by_local_name(shape, "id");
    if (!id) continue;
    const auto slot = ascii_upper(trim_ascii_space(*id));
    if (slot.empty() || !is_slot(slot)) continue;
    if (std::find(taken.begin(), taken.end(), slot) != taken.end()) continue;
    const auto imagedata = find_child_element(shape, "imagedata");
    if (!imagedata) continue;
    std::optional<std::string_view> rel_id;
    for (const auto& a : imagedata.attributes()) {
      const auto local = xml_local_name(a.name());
      if (local == "relid" || local == "id") {
        rel_id = a.value();
        break;
      }
    }
    if (!rel_id || vml_rels->empty()) continue;
    const auto target = vml_rels->find(std::string(*rel_id));
    if (target == vml_rels->end()) continue;
    auto media_path = resolve_relationship_target(*vml_part, target->second.target);
    if (!media_path) return std::unexpected(std::move(media_path.error()));
    const auto media_type = media_type_for_path(*media_path);
    if (!media_type) continue;
    const auto size = parse_vml_style_size(attribute_by_local_name(shape, "style"));
    if (!size) continue;
    auto entry = open_entry_by_name(archive, *media_path);
    if (!entry || entry->declared_size() == 0 ||
        entry->declared_size() > kHeaderFooterPictureLimit) {
      continue;
    }
    HeaderFooterPictureEntry picture;
    picture.picture.id = "hf-picture-" + std::to_string(sheet_position) + "-" + ascii_lower(slot);
    picture.picture.position = slot;
    picture.picture.media_type = std::string(*media_type);
    picture.picture.width_pt = size->first;
    picture.picture.height_pt = size->second;
    picture.path = std::move(*media_path);
    out.push_back(std::move(picture));
    taken.push_back(slot);
    if (out.size() == kSlotCount) break;
  }
  return out;
}

}  // namespace xlsx_engine
