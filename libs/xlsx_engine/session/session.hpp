#pragma once
// Open workbooks: one WorkbookSession per successful open, kept in the
// registry under the engine lock, at most ten at a time. A session owns its
// index directory and the index threads of its sheets; shutting it down stops
// and joins those threads and removes the directory.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/colour/palette.hpp"
#include "xlsx_engine/formula/shared_formulas.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/model/workbook_records.hpp"
#include "xlsx_engine/package/package_file.hpp"
#include "xlsx_engine/parts/cell_images.hpp"
#include "xlsx_engine/parts/shared_strings.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/reply/response.hpp"
#include "xlsx_engine/threads/work_pool.hpp"

namespace xlsx_engine {

inline constexpr std::size_t kMaxOpenSessions = 10;
inline constexpr std::string_view kIndexDirPrefix = "vostrane-ai-excel-";
inline constexpr std::string_view kUnknownSessionMessage = "Unknown workbook session.";

using SessionCancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxIndexedFormulaCells = 100'000;
// The bytes the formula cells and shared groups of one sheet may hold: what one
// read_formula_cells reply may carry.
inline constexpr std::size_t kMaxIndexedFormulaBytes = kReplyByteBudget;

// The indexing state of one worksheet. Waiters wait on `changed` under
// `lock`; shutdown raises the session's cancel flag under `lock` before it
// notifies, so a waiter that tests the flag under the lock cannot miss it.
struct SheetIndex {
  std::mutex lock;
  std::condition_variable changed;

  // Every row up to this one has been published; it never goes down.
  std::optional<std::uint64_t> indexed_through;
  bool complete = false;
  std::optional<std::string> error;  // once set, the index stays failed
  std::map<std::uint64_t, std::filesystem::path> chunks;
  std::vector<CellRecord> formula_cells;
  std::size_t formula_cells_bytes = 0;  // their texts and a little for the rest
  bool formula_cells_truncated = false;
  // The shared formula groups whose anchors the stream has passed, for the cells that name
  // them; a group is added once and never changes.
  std::map<std::uint32_t, SharedFormulaAnchor> formula_anchors;
  std::vector<RowOutlineEntry> outline;
  SheetRecords records;
  // (id, package path) of the page setup's header and footer pictures.
  std::vector<std::pair<std::string, std::string>> header_footer_media;
  std::vector<SharedFormulaGroup> shared_groups;
};

struct SheetSlot {
  std::string part_path;
  std::shared_ptr<SheetIndex> index = std::make_shared<SheetIndex>();
  bool index_started = false;
  JobHandle thread;
};

// What open read once and every later reader of the session shares without
// locks; index threads hold it for as long as they run.
struct SessionTables {
  SessionTables() = default;
  SessionTables(const SessionTables&) = delete;
  SessionTables& operator=(const SessionTables&) = delete;

  // The shared strings as the cells of a chunk name them, made once, when first asked for
  // (the table is not changed after that).
  std::span<const SharedStringView> shared_string_views() const;

  ThemePalette palette;
  SharedStringTable shared_strings;
  std::vector<CellStyle> styles;
  std::vector<bool> style_differs;
  CellImageMap cell_images;
  RichValuePictureMap rich_value_pictures;
  bool date1904 = false;

 private:
  mutable std::once_flag views_made_;
  mutable std::vector<SharedStringView> views_;
};

// A picture or media entry that read_media serves by id.
struct SessionMedia {
  std::string id;
  std::string path;
};

struct WorkbookSession {
  WorkbookSession() = default;
  WorkbookSession(const WorkbookSession&) = delete;
  WorkbookSession& operator=(const WorkbookSession&) = delete;
  // A session dropped without shutdown_session is shut down here.
  ~WorkbookSession();

  std::string id;
  std::string source_path;
  std::vector<SheetInfo> sheets;
  std::vector<SheetSlot> slots;  // by sheet position
  std::shared_ptr<const SessionTables> tables;
  std::vector<SessionMedia> media;
  std::vector<Visual> visuals;
  // The package as open found it; everything the session reads later goes through it.
  SharedPackageFile file;
  // The file as open found it, or as the engine's last save onto it left it.
  FileIdentity disk_identity;
  std::filesystem::path index_dir;
  SessionCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  bool shut_down = false;
};

struct SessionRegistry {
  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;
  // Every session still open is shut down.
  ~SessionRegistry();

  std::unordered_map<std::string, std::unique_ptr<WorkbookSession>> sessions;
  std::deque<std::string> order;  // oldest first
};

// The workbook path of an open session, if there is one.
std::optional<std::string> find_session_path(const SessionRegistry& registry,
                                             std::string_view session_id);
WorkbookSession* find_session(SessionRegistry& registry, std::string_view session_id);

// Raises the cancel flag, wakes and joins the index threads, removes the
// index directory. Only a failed removal is reported (io_error).
EngineResult<void> shutdown_session(WorkbookSession& session);

// Shuts down the oldest sessions until fewer than ten remain.
void evict_oldest_sessions(SessionRegistry& registry);

// The index directory of a session being opened; removed again when the
// guard goes away unless `keep` was set.
class ScratchDirGuard {
 public:
  explicit ScratchDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDirGuard(ScratchDirGuard&& other) noexcept;
  ScratchDirGuard& operator=(ScratchDirGuard&&) = delete;
  ~ScratchDirGuard();
  const std::filesystem::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// "vostrane-ai-excel-" + id in the system's temporary directory, created
// alone (no parents) with mode 0700. Cancelled when the flag is raised once
// it exists (the directory is removed again).
EngineResult<ScratchDirGuard> create_session_index_dir(std::string_view session_id,
                                                       const std::atomic<bool>* cancel);
std::filesystem::path session_index_dir_path(std::string_view session_id);

// What an index thread gets of its session.
struct IndexThreadContext {
  std::size_t sheet_position = 0;
  std::string source_path;
  std::string part_path;
  std::filesystem::path index_dir;
  std::shared_ptr<SheetIndex> index;
  SessionCancelFlag cancel;
  std::shared_ptr<const SessionTables> tables;
  SharedPackageFile file;
  // The sheet's in-cell pictures, by (row, column).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> picture_cells;
};

// Starts the sheet's index thread on the engine's pool, named "xlsx-index-" +
// its position, once; false when it was already started. An index read
// `ahead` of any request starts only while the pool has a thread to spare
// (false otherwise); one a request reads starts at once. The body must return
// soon after it sees the cancel flag.
enum class IndexStart { requested, ahead };
EngineResult<bool> start_index_thread(WorkbookSession& session, std::size_t sheet_position,
                                      std::function<void(const IndexThreadContext&)> body,
                                      IndexStart start = IndexStart::requested);

}  // namespace xlsx_engine
