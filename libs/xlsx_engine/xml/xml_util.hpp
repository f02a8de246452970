#pragma once
// Reading rules shared by every part reader: attribute values, references in
// text, cell-text decoding, formula-text cleaning and UTF-16 truncation.

#include <array>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

// Resolves the predefined entities and character references of an attribute
// value; any other entity is an error.
std::expected<std::string, XmlError> unescape_xml_value(std::string_view raw);

EngineError xml_error_to_engine_error(const XmlError& error);

// Whole-tree accessors. Names are local names, matched byte for byte.
pugi::xml_node find_child_element(const pugi::xml_node& element, std::string_view name);
std::optional<std::uint64_t> parse_attr_usize(const pugi::xml_node& element, std::string_view name);

// The first attribute of a streamed start tag whose local name is `name`,
// unescaped; none when absent. A malformed attribute, a name repeated before
// the match or a value that cannot be unescaped is a workbook_error.
EngineResult<std::optional<std::string>> read_start_tag_attr(const XmlTag& tag,
                                                             std::string_view name);

// One scan for several names, stopping once each has its first match: `raw`
// gets the values still escaped. A fault met before the scan ended is
// returned, and names not found by then stay empty.
EngineResult<void> scan_start_tag_attrs(const XmlTag& tag, std::span<const std::string_view> names,
                                        std::span<std::optional<std::string_view>> raw);

// Several attributes of one streamed start tag read in a single scan, with
// the values and faults read_start_tag_attr gives when called once per name
// in the order given. Values are views into the tag, or into this reader's
// storage when they held a reference.
template <std::size_t N>
class StartTagAttrs {
 public:
  EngineResult<void> read(const XmlTag& tag, const std::array<std::string_view, N>& names) {
    std::array<std::optional<std::string_view>, N> raw;
    if (read_plain_attributes(tag.attribute_text(), names, raw)) {
      values_ = raw;
      return {};
    }
    raw.fill(std::nullopt);
    auto scanned = scan_start_tag_attrs(tag, names, raw);
    for (std::size_t i = 0; i < N; ++i) {
      values_[i].reset();
      // The per-name read of a name the scan did not reach meets its fault.
      if (!raw[i]) {
        if (!scanned) return scanned;
        continue;
      }
      if (!holds_reference(*raw[i])) {
        values_[i] = raw[i];
        continue;
      }
      auto value = unescape_xml_value(*raw[i]);
      if (!value) return std::unexpected(xml_error_to_engine_error(value.error()));
      buffers_[i] = std::move(*value);
      values_[i] = std::string_view(buffers_[i]);
    }
    return {};
  }
  std::optional<std::string_view> operator[](std::size_t i) const { return values_[i]; }

 private:
  std::array<std::optional<std::string_view>, N> values_{};
  std::array<std::string, N> buffers_{};
};

// The text of a Reference event (what stands between "&" and ";"): character
// references and the five predefined names resolve; any other name comes back
// as "&name;".
EngineResult<std::string> resolve_text_reference(std::string_view reference);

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

// Appends a piece of an element's text as XML reads it: each literal CR LF pair and each lone CR
// becomes one LF. `after_cr` says that the piece appended before this one, of the same run of
// text, ended in a literal CR, so a pair cut between two pieces counts once; it is set again for
// the next piece. A CR that a character reference stands for is appended apart, unchanged.
void append_xml_text(std::string& out, std::string_view piece, bool& after_cr);
// The _xHHHH_ escapes of cell and shared-string text; the CR that _x000D_ stands for is kept,
// like one written as a character reference.
void decode_cell_text(std::string& text);
std::string trim_xml_text(std::string_view text, bool preserve_space);
std::string normalize_formula_text(std::string_view formula);
std::size_t scan_name_run(std::string_view text, std::size_t start);
void truncate_utf16_units(std::string& text, std::size_t limit);

}  // namespace xlsx_engine
