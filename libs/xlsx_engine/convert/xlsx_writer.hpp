#pragma once
// The small fixed-layout xlsx package every conversion ends in, and the
// element builders the converters write their worksheet texts with.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/files.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

inline constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

struct ConvertedSheet {
  std::string name;
  std::optional<std::string_view> state;  // "hidden" or "veryHidden"
};

struct MediaFile {
  std::string name;  // full package path, "xl/media/..."
  std::string bytes;
};

struct SheetDrawing {
  std::string drawing_xml;
  std::string rels_xml;
  std::vector<MediaFile> media;
};

// A1 reference of a 0-based row and column.
std::string cell_ref(std::uint32_t row0, std::uint32_t col0);

// Element text: & < > and " escaped; characters XML 1.0 forbids become
// _xHHHH_ (a literal _xHHHH_ is kept by escaping its underscore), so the
// part always parses and the text reads back unchanged.
std::string escape_xml_text(std::string_view text);
// The same escapes, appended to `out`.
void append_escaped_xml_text(std::string& out, std::string_view text);
// Attribute values: the same escapes, with forbidden characters dropped,
// since attributes have no escape form for them.
std::string escape_xml_attr(std::string_view text);

// The fewest digits that read back to the same double, never in exponent form.
std::string plain_number(double value);
// Exactly two decimals.
std::string fixed2(double value);

std::string sheet_element_xml(std::size_t index0, const ConvertedSheet& sheet);

struct ColumnStyle {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::uint16_t style = 0;
};
struct ColumnInfo {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::uint16_t width = 0;  // 1/256 of a character
};
std::string col_element_xml(const std::vector<ColumnStyle>& column_styles, std::size_t style_count,
                            const ColumnInfo& column);

// The default styles' format of a date or time serial that has none of its own: a time of day
// (0 up to 1) as a time, a whole day as a date, any other as a date and time.
std::uint32_t default_date_style(double serial);
// A serial with the given style, or with its default one.
std::string date_cell_xml(std::string_view ref, std::string_view formula_element,
                          std::optional<std::uint32_t> style, double serial);
std::string inline_string_cell_xml(std::string_view attributes, std::string_view formula_element,
                                   std::string_view text);
// worksheet_xml in its two halves, for a writer that puts the rows between them itself.
std::string worksheet_xml_head(std::string_view dimension, std::string_view cols);
std::string worksheet_xml_tail(std::string_view tail);
std::string worksheet_xml(std::string_view dimension, std::string_view cols, std::string_view rows,
                          std::string_view tail);

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// The serial of an ISO date or date-time from year 1 to 9999-12-31: 1899-12-30 is 0, so a time
// of day on it is its fraction of a day, earlier days are below 0, and the days from 1899-12-31
// to 1900-02-28 are 0 to 59 (the 1900 calendar of serials counts a 29 February as 60).
std::optional<double> parse_iso_datetime_serial(std::string_view text);
// An ISO 8601 duration (PnDTnHnMnS, optionally negative) as a number of days.
std::optional<double> parse_iso_duration_days(std::string_view text);

// The styles part for conversions without their own cell formats: general,
// date, date-time, duration ([h]:mm:ss) and time of day (h:mm:ss) as formats 0 to 4.
std::string_view default_styles_xml();
inline constexpr std::uint32_t kDurationStyle = 3;
inline constexpr std::uint32_t kTimeStyle = 4;

// Writes the package atomically: a private temporary file beside the
// destination, synced and renamed over it. On failure the destination is as
// it was and no temporary remains. A shared strings text, when not empty,
// becomes xl/sharedStrings.xml.
EngineResult<void> write_minimal_xlsx(const std::filesystem::path& destination,
                                      const std::vector<ConvertedSheet>& sheets,
                                      std::string_view defined_names,
                                      const std::vector<std::string>& worksheets,
                                      const std::vector<std::optional<SheetDrawing>>& drawings,
                                      std::string_view styles, std::string_view shared_strings = {},
                                      pelto::files::Env& env = pelto::files::Env::real());

}  // namespace xlsx_engine
