#pragma once
// The definedName elements of xl/workbook.xml: the names the open reply
// lists, each sheet's print area and print titles, and which sheets have
// names scoped to them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

struct PrintSettings {
  std::optional<std::string> print_area;
  std::optional<std::string> print_titles;
};

struct DefinedNamesResult {
  std::vector<DefinedNameInfo> names;
  std::map<std::uint64_t, PrintSettings> print_areas;  // by sheet position
  std::set<std::uint64_t> scoped_sheets;
};

inline constexpr std::size_t kBuiltinNameTextLimit = 2000;

EngineResult<DefinedNamesResult> parse_defined_names(std::string_view workbook_xml);

// Print settings and the scoped flag by each sheet's position.
void apply_defined_names(const DefinedNamesResult& names, std::vector<SheetInfo>& sheets);

}  // namespace xlsx_engine
