#pragma once
// Worksheet patches applied while a sheet part is copied: the rows and cells
// a patch program names are inserted or replaced, every other byte is copied
// through. Memory is bounded by a read buffer and the largest patched row.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kPatchCellXmlLimit = 4'194'304;
inline constexpr std::size_t kPatchCellCountLimit = 4'000'000;
inline constexpr std::size_t kSheetDataTagBound = 65'536;
inline constexpr std::size_t kRowTagBound = 1'048'576;
inline constexpr std::size_t kRowContentBound = 67'108'864;

struct CellUpsert {
  std::uint32_t col = 0;  // 1-based
  std::string xml;        // one c element, its r attribute written in
};

struct RowPatch {
  std::uint32_t row = 0;  // 1-based
  std::vector<CellUpsert> cells;
};

// Reads and checks a patch program file. Each cell's XML must be one
// well-formed, unprefixed c element whose r, when present, names its cell;
// an absent r is written in.
EngineResult<std::vector<RowPatch>> load_patch_program(const std::string& path);

// The same checks over a program's text.
EngineResult<std::vector<RowPatch>> parse_patch_program(std::string_view text);

using PatchSink = std::function<EngineResult<void>(std::string_view)>;
// Reads the decompressed source part in pieces; 0 at its end.
using PatchSource = std::function<EngineResult<std::size_t>(char*, std::size_t)>;

EngineResult<void> stream_patch_worksheet(const PatchSource& source, const PatchSink& sink,
                                          const std::vector<RowPatch>& rows);

}  // namespace xlsx_engine
