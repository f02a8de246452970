#pragma once
// Pictures placed in a sheet's headers and footers, read from the sheet's
// header/footer VML drawing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/model/rule_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

struct HeaderFooterPictureEntry {
  HeaderFooterPicture picture;
  std::string path;  // package path of the media, served by read_media
};

inline constexpr std::uint64_t kHeaderFooterPictureLimit = 2'097'152;

// A CSS length in points: no unit, pt, in, cm, mm, px or pc; none for any
// other unit or a length not in (0, 2000].
std::optional<double> parse_css_length_pt(std::string_view text);
// width and height of a VML style, in points; none unless both read.
std::optional<std::pair<double, double>> parse_vml_style_size(
    std::optional<std::string_view> style);

// At most one picture per slot (LH .. RFFIRST), at most 18, in shape order.
EngineResult<std::vector<HeaderFooterPictureEntry>> read_header_footer_pictures(
    Archive& archive, std::string_view worksheet_part, std::string_view relationship_id,
    std::size_t sheet_position);

}  // namespace xlsx_engine
