#pragma once
// Reading rules shared by every part reader: attribute values, references in
// text, cell-text decoding, formula-text cleaning and UTF-16 truncation.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "xlsx_engine/engine/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

// Whole-tree accessors. Names are local names, matched byte for byte.
pugi::xml_node find_child_element(const pugi::xml_node& element, std::string_view name);
std::optional<std::uint64_t> parse_attr_usize(const pugi::xml_node& element, std::string_view name);

// The first attribute of a streamed start tag whose local name is `name`,
// unescaped; none when absent. A malformed attribute, a name repeated before
// the match or a value that cannot be unescaped is a workbook_error.
EngineResult<std::optional<std::string>> read_start_tag_attr(const XmlTag& tag,
                                                             std::string_view name);

// Resolves the predefined entities and character references of an attribute
// value; any other entity is an error.
std::expected<std::string, XmlError> unescape_xml_value(std::string_view raw);

// The text of a Reference event (what stands between "&" and ";"): character
// references and the five predefined names resolve; any other name comes back
// as "&name;".
EngineResult<std::string> resolve_text_reference(std::string_view reference);

EngineError xml_error_to_engine_error(const XmlError& error);

// Attribute value rules of the streaming readers.
bool attr_flag(const std::optional<std::string>& value);      // "true"/"1"
bool attr_off_flag(const std::optional<std::string>& value);  // "false"/"0"
std::optional<bool> attr_optional_flag(const std::optional<std::string>& value);
std::optional<std::uint64_t> attr_unsigned(const std::optional<std::string>& value);
std::optional<std::uint32_t> attr_unsigned32(const std::optional<std::string>& value);
std::int64_t attr_signed(const std::optional<std::string>& value);
using pelto::encoding::hex_digit_value;

// Decimal digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

using pelto::encoding::is_valid_utf8;

void normalize_line_endings(std::string& text);
void decode_cell_text(std::string& text);
std::string trim_xml_text(std::string_view text, bool preserve_space);
std::string normalize_formula_text(std::string_view formula);
std::size_t scan_name_run(std::string_view text, std::size_t start);
void truncate_utf16_units(std::string& text, std::size_t limit);

}  // namespace xlsx_engine
