#pragma once
// The worksheet streaming reader: one pass over a sheet part on the sheet's
// index thread, cutting its cells and row properties into 256-row blocks that
// are written as chunk files and published into the sheet's index while the
// stream goes on.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/model/chunk_records.hpp"
#include "xlsx_engine/package/package_file.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kChunkRows = 256;

struct WorksheetStreamInputs {
  SharedPackageFile file;   // the package the session opened
  std::string source_path;  // opened again only when no file is kept
  std::string part_name;
  std::size_t sheet_position = 0;
  std::filesystem::path index_dir;
  std::shared_ptr<const SessionTables> tables;
  // Sorted (row, column) positions of the sheet's in-cell pictures.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> picture_cells;
  std::shared_ptr<SheetIndex> index;
  const std::atomic<bool>* cancel = nullptr;
  // Test seams: the part size from which the rows are read in pieces on helpers, and the
  // bytes a piece holds (a row start ends each); the engine's own when unset.
  std::optional<std::uint64_t> pieces_from;
  std::optional<std::size_t> piece_bytes;
  // Test seam: called after each published block with its chunk number.
  std::function<void(std::uint64_t)> after_publish;
};

// Success also when the cancel flag stopped the pass.
EngineResult<void> read_worksheet_stream(const WorksheetStreamInputs& inputs);

// "sheet-{position}-chunk-{chunk}.json" in the index directory.
std::filesystem::path chunk_file_path(const std::filesystem::path& index_dir,
                                      std::size_t sheet_position, std::uint64_t chunk);

// The body of a sheet's index thread: the reader, then complete or the
// failure's text, and every waiter woken.
void index_thread_main(const IndexThreadContext& context);

// What the stored cells of one sheet name, as a reply shows them: the session's shared
// strings and the sheet's shared formula groups.
class SheetCellSources final : public StoredCellSources {
 public:
  explicit SheetCellSources(std::shared_ptr<const SessionTables> tables)
      : StoredCellSources(tables->shared_string_views()), tables_(std::move(tables)) {}
  // Takes the groups the index has added since the last call; under the index's lock.
  void take_groups(const SheetIndex& index);

  std::optional<std::string> shared_formula(std::uint32_t si, std::uint64_t row,
                                            std::uint64_t column) const override;

 private:
  std::shared_ptr<const SessionTables> tables_;
  std::map<std::uint32_t, SharedFormulaAnchor> anchors_;
};

}  // namespace xlsx_engine
