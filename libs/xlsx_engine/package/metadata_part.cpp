#include "xlsx_engine/package/metadata_part.hpp"

#include <fmt/format.h>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

namespace {

EngineResult<std::string> read_opened(ZipEntry& entry, std::string_view name) {
  const std::uint64_t declared = entry.declared_size();
  if (declared > kMetadataPartLimit) {
    return std::unexpected(EngineError::workbook(
        fmt::format("{} is {} bytes uncompressed, above the {} byte metadata part limit.", name,
                    declared, kMetadataPartLimit)));
  }
  std::string text;
  auto read = inflate_entry_bounded(entry, declared, kMetadataPartLimit, text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!is_valid_utf8(text)) {
    return std::unexpected(EngineError::workbook(fmt::format("{} is not valid UTF-8.", name)));
  }
  return text;
}

}  // namespace

EngineResult<std::string> read_metadata_part(Archive& archive, std::string_view name) {
  auto entry = open_entry_by_name(archive, name);
  if (!entry) return std::unexpected(EngineError::workbook(entry.error().message));
  return read_opened(*entry, name);
}

EngineResult<std::optional<std::string>> read_optional_metadata_part(Archive& archive,
                                                                     std::string_view name) {
  auto entry = open_entry_by_name(archive, name);
  if (!entry) return std::optional<std::string>{};
  auto text = read_opened(*entry, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

EngineResult<XmlDocument> read_optional_part_tree(Archive& archive, std::string_view name,
                                                  std::string_view display_name) {
  auto text = read_optional_metadata_part(archive, name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return XmlDocument{};
  return parse_xml_part(**text, display_name);
}

}  // namespace xlsx_engine
