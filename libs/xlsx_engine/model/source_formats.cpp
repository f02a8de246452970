#include "xlsx_engine/model/source_formats.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace xlsx_engine {

std::string lower_case_sheet_name(const std::string& text) {
  auto s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

SourceFormatContext build_source_format_context(
    const std::vector<std::pair<std::string, std::string>>& sheets,
    const std::vector<CellStyle>& cell_formats) {
  SourceFormatContext context;
  context.sheets.reserve(sheets.size());
  for (const auto& [name, path] : sheets)
    context.sheets.emplace_back(lower_case_sheet_name(name), path);
  context.format_codes.reserve(cell_formats.size());
  for (const auto& format : cell_formats) context.format_codes.push_back(format.number_format);
  return context;
}

}  // namespace xlsx_engine
