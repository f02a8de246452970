#pragma once
// Pictures that sit inside cells by name (xl/cellimages.xml, placed by
// DISPIMG formulas) and pictures placed by the rich-value model (a cell's vm
// index through the metadata and rich-value parts). Both readers never fail:
// every defect only leaves pictures out.

#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace xlsx_engine {

class Archive;

// Picture name (cNvPr name, case-sensitive) -> package path of an image entry
// that exists.
using CellImageMap = std::unordered_map<std::string, std::string>;

// 1-based value-metadata index (a cell's vm) -> resolved package path.
using RichValuePictureMap = std::map<std::uint64_t, std::string>;

CellImageMap read_cell_images(Archive& archive);
RichValuePictureMap read_rich_value_pictures(Archive& archive);

// Walks of the parsed metadata part.
pugi::xml_node find_rich_value_future_metadata(const pugi::xml_node& metadata);
std::vector<std::optional<std::uint64_t>> future_metadata_rich_value_indices(
    const pugi::xml_node& future_metadata);
pugi::xml_node find_value_metadata(const pugi::xml_node& metadata);
std::vector<pugi::xml_node> value_metadata_blocks(const pugi::xml_node& value_metadata);
pugi::xml_node rich_value_record_of_block(const pugi::xml_node& block,
                                          const std::vector<std::string>& type_names);

}  // namespace xlsx_engine
