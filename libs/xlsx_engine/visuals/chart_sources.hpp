#pragma once
// The number formats of the cells a chart's series refer to: a reference's
// first cell, streamed from its worksheet to that cell's style index, cached
// per workbook, and warmed with one stream per worksheet for every reference
// of every chart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/model/source_formats.hpp"

namespace xlsx_engine {

class Archive;

// What the chart reader is lent to look source formats up; the chart reader
// works without one (no source formats).
struct ChartSources {
  Archive& archive;
  SourceFormatContext& context;
};

// (sheet name, first cell in upper case without "$") of Sheet!A1:B2 forms.
std::optional<std::pair<std::string, std::string>> split_sheet_ref(std::string_view reference);
std::optional<std::uint64_t> cell_ref_row(std::string_view cell);
std::optional<std::string> find_sheet_part_by_name(const SourceFormatContext& context,
                                                   std::string_view sheet_name);
// General and "@" say nothing about the source.
std::optional<std::string> filter_number_format(std::optional<std::string> code);

std::optional<std::string> read_source_cell_formats(ChartSources& sources,
                                                    std::string_view reference);

// The bounded whole-part reads of the chart parts; a part that cannot be read
// or parsed is passed over.
void warm_source_format_cache(Archive& archive, SourceFormatContext& context,
                              const std::vector<std::string>& chart_parts);

}  // namespace xlsx_engine
