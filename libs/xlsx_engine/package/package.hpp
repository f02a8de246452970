#pragma once
// Reaching the parts of a workbook package: tolerant entry lookup, text
// reads, XML trees, relationships and safe relationship targets.

#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

struct Relationship {
  std::string target;  // as written, not resolved
  std::string type;    // "" when absent
};
using RelationshipMap = std::unordered_map<std::string, Relationship>;
// The same relationships in the document order of the relationships part; an
// Id written twice keeps its first place and its last value, as in the map.
using RelationshipList = std::vector<std::pair<std::string, Relationship>>;

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// "/"-separated, without empty, "." or ".." segments or a leading "/"; a
// trailing separator is kept as one "/". None for a NUL or an escape above
// the root.
std::optional<std::string> normalize_zip_path(std::string_view name);

inline constexpr std::size_t kMaxZipEntries = 10'000;

// More than 10,000 entries, an entry that cannot be opened, or a name that
// is not a safe relative path refuses the package.
EngineResult<void> check_zip_entries(Archive& archive);

// Exact name first; then the name and its percent-decoded form, compared by
// normalised path with ASCII letters lower-cased, the first entry in archive
// order winning.
std::expected<ZipEntry, ZipError> open_entry_by_name(Archive& archive, std::string_view name);

// None when the entry cannot be found or opened; io_error when reading fails.
EngineResult<std::optional<std::string>> read_entry_to_string(Archive& archive,
                                                              std::string_view name);
// "Workbook is missing {}." when absent.
EngineResult<std::string> read_required_entry(Archive& archive, std::string_view name);

// A tree of the part; document type declarations are refused.
EngineResult<XmlDocument> parse_xml_part(std::string_view text, std::string_view display_name);

// The relationships part of a package part: xl/workbook.xml gives
// xl/_rels/workbook.xml.rels. None when the path has no file name.
std::optional<std::string> relationships_part_path(std::string_view part_path);
EngineResult<RelationshipMap> read_part_relationships(Archive& archive, std::string_view part_path);
EngineResult<RelationshipList> read_part_relationship_list(Archive& archive,
                                                           std::string_view part_path);
// The relationships of a relationships part already read; faults name it as `display_name`.
EngineResult<RelationshipList> parse_relationship_list(std::string_view text,
                                                       std::string_view display_name);
// The first relationship in document order whose Type ends with `type_end`.
const Relationship* first_relationship_of_kind(const RelationshipList& rels,
                                               std::string_view type_end);

EngineResult<std::string> percent_decode_target(std::string_view text);
// The package path a relationship target names, refusing schemes, network
// paths and escapes above the package root.
EngineResult<std::string> resolve_relationship_target(std::string_view source_part,
                                                      std::string_view target);

// Appends the entry's bytes, reading at most one byte past min(limit,
// declared size). Returns the count appended.
EngineResult<std::size_t> inflate_entry_bounded(ZipEntry& entry, std::uint64_t declared_size,
                                                std::uint64_t limit, std::string& buffer);

std::optional<std::string_view> media_type_for_path(std::string_view path);

// Texts of the non-empty `f` elements of the parts, in order; unreadable
// parts are passed over.
std::vector<std::string> collect_part_formula_texts(Archive& archive,
                                                    const std::vector<std::string>& paths);
std::vector<bool> pivot_row_field_outline_flags(const pugi::xml_node& node,
                                                const std::vector<pugi::xml_node>& pivot_fields);
std::unordered_map<std::string, std::string> read_person_names(const pugi::xml_document& document);

}  // namespace xlsx_engine
