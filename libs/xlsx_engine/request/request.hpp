#pragma once
// The engine's request: the envelope keys and the 18 commands with their keys,
// read strictly from the request text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json.hpp"
#include "xlsx_engine/model/cell_range.hpp"

namespace xlsx_engine {

enum class LookIn : std::uint8_t { Values, Formulas, FormulasOnly, Both };

struct FindCursor {
  std::string sheet_id;
  std::uint64_t row = 0;
  std::uint64_t column = 0;
  friend bool operator==(const FindCursor&, const FindCursor&) = default;
};

struct RecalcRead {
  std::string sheet;
  CellRange range;
  friend bool operator==(const RecalcRead&, const RecalcRead&) = default;
};

struct RecalcEdit {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string input;
  friend bool operator==(const RecalcEdit&, const RecalcEdit&) = default;
};

struct EntryContent {
  std::string name;
  std::string content_path;
  friend bool operator==(const EntryContent&, const EntryContent&) = default;
};

struct StreamPatchEntry {
  std::string name;
  std::string patch_path;
  friend bool operator==(const StreamPatchEntry&, const StreamPatchEntry&) = default;
};

struct OpenCommand {
  std::string path;
  std::string locale = "zh";
  std::optional<std::string> short_date_format;
};
struct ReadRangeCommand {
  std::string session_id;
  std::string sheet_id;
  CellRange range;
};
struct CloseCommand {
  std::string session_id;
};
struct ReadMediaCommand {
  std::string session_id;
  std::string visual_id;
};
struct ReadFormulaCellsCommand {
  std::string session_id;
  std::string sheet_id;
};
struct FindCellsCommand {
  std::string session_id;
  std::optional<std::string> sheet_id;
  std::string query;
  bool match_case = false;
  bool match_entire_cell = false;
  LookIn look_in = LookIn::Formulas;
  bool wildcards = false;
  std::optional<FindCursor> resume_at;
  std::uint64_t limit = 100000;
};
struct ReadRowOutlineCommand {
  std::string session_id;
  std::string sheet_id;
};
struct CancelCommand {
  std::string target_request_id;
};
struct ArchiveManifestCommand {
  std::string path;
};
struct ReadEntriesCommand {
  std::string path;
  std::vector<std::string> entries;
  std::string output_dir;
};
struct ScanEntriesCommand {
  std::string path;
  std::vector<std::string> entries;
  std::string needle;
};
struct ConvertWorkbookCommand {
  std::string path;
  std::string target_path;
};
struct SaveArchiveCommand {
  std::string source_path;
  std::string target_path;
  std::vector<EntryContent> replacements;
  std::vector<std::string> removals;
  std::vector<EntryContent> additions;
  std::vector<StreamPatchEntry> stream_patches;
};
struct RecalcCellsCommand {
  std::string path;
  std::vector<RecalcEdit> edits;
  std::vector<RecalcRead> reads;
  bool report_stale = false;
};
struct UpdateExternalLinksCommand {
  std::string path;
};
struct ReadExternalLinksCommand {
  std::string path;
};
struct ListExternalLinksCommand {
  std::string path;
};
struct ReadExternalLinkUsageCommand {
  std::string path;
};

// In the commands' fixed order: the variant index is the command's position.
using RequestCommand =
    std::variant<OpenCommand, ReadRangeCommand, CloseCommand, ReadMediaCommand,
                 ReadFormulaCellsCommand, FindCellsCommand, ReadRowOutlineCommand, CancelCommand,
                 ArchiveManifestCommand, ReadEntriesCommand, ScanEntriesCommand,
                 ConvertWorkbookCommand, SaveArchiveCommand, RecalcCellsCommand,
                 UpdateExternalLinksCommand, ReadExternalLinksCommand, ListExternalLinksCommand,
                 ReadExternalLinkUsageCommand>;

inline constexpr std::array<std::string_view, 18> kCommandNames = {
    "open",
    "read_range",
    "close",
    "read_media",
    "read_formula_cells",
    "find_cells",
    "read_row_outline",
    "cancel",
    "archive_manifest",
    "read_entries",
    "scan_entries",
    "convert_workbook",
    "save_archive",
    "recalc_cells",
    "update_external_links",
    "read_external_links",
    "list_external_links",
    "read_external_link_usage",
};

inline constexpr std::array<std::string_view, 4> kLookInNames = {"values", "formulas",
                                                                 "formulas_only", "both"};

struct Request {
  std::uint8_t version = 0;
  std::string request_id;
  RequestCommand command;
};

inline std::string_view command_name(const RequestCommand& command) {
  return kCommandNames[command.index()];
}

// Reads one request text; the error is the reader's description of the first fault.
pelto::json::Result<Request> deserialize_request(std::string_view text);

}  // namespace xlsx_engine
