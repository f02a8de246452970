#pragma once
// The shared string table, streamed once at open and then shared read-only
// with every worksheet index thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/cell_events.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

class Archive;

struct SharedStringItem {
  std::string text;
  // Only for rich text: two or more runs, or one run with any formatting.
  std::optional<std::vector<RichRun>> rich;

  friend bool operator==(const SharedStringItem&, const SharedStringItem&) = default;
};

using SharedStringTable = std::vector<SharedStringItem>;

// Sets one property of an open run from a child of its property element
// (b, i, u, strike, sz, rFont, color, vertAlign); other elements change
// nothing. Only a malformed attribute fails.
EngineResult<void> read_run_property(RichRun& run, const XmlTag& tag, const ThemePalette& palette);

// What one workbook's table may hold; beyond it open fails.
struct SharedStringLimits {
  std::uint64_t text_bytes = 256ull * 1024 * 1024;
  std::uint64_t entries = 16'777'216;
  // One entry: what one cell may hold.
  std::uint64_t entry_bytes = kCellTextLimit;
};

// xl/sharedStrings.xml, one entry per si element (an empty <si/> too, so
// later positions never shift); phonetic text is left out. No part gives an
// empty table; malformed markup is workbook_error.
EngineResult<SharedStringTable> read_shared_strings(Archive& archive, const ThemePalette& palette,
                                                    const SharedStringLimits& limits = {});

// The same reading over a document already in memory.
EngineResult<SharedStringTable> read_shared_strings_text(std::string_view document,
                                                         const ThemePalette& palette,
                                                         const SharedStringLimits& limits = {});

}  // namespace xlsx_engine
