#pragma once
// The engine's request: the envelope keys and the 18 commands with their keys,
// read strictly from the request text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
  static constexpr std::string_view kName = "open";
  std::string path;
  std::string locale = "zh";
  std::optional<std::string> short_date_format;
};
struct ReadRangeCommand {
  static constexpr std::string_view kName = "read_range";
  std::string session_id;
  std::string sheet_id;
  CellRange range;
};
struct CloseCommand {
  static constexpr std::string_view kName = "close";
  std::string session_id;
};
struct ReadMediaCommand {
  static constexpr std::string_view kName = "read_media";
  std::string session_id;
  std::string visual_id;
};
struct ReadFormulaCellsCommand {
  static constexpr std::string_view kName = "read_formula_cells";
  std::string session_id;
  std::string sheet_id;
};
struct FindCellsCommand {
  static constexpr std::string_view kName = "find_cells";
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
  static constexpr std::string_view kName = "read_row_outline";
  std::string session_id;
  std::string sheet_id;
};
struct CancelCommand {
  static constexpr std::string_view kName = "cancel";
  std::string target_request_id;
};
struct ArchiveManifestCommand {
  static constexpr std::string_view kName = "archive_manifest";
  std::string path;
};
struct ReadEntriesCommand {
  static constexpr std::string_view kName = "read_entries";
  std::string path;
  std::vector<std::string> entries;
  std::string output_dir;
};
struct ScanEntriesCommand {
  static constexpr std::string_view kName = "scan_entries";
  std::string path;
  std::vector<std::string> entries;
  std::string needle;
};
struct ConvertWorkbookCommand {
  static constexpr std::string_view kName = "convert_workbook";
  std::string path;
  std::string target_path;
};
struct SaveArchiveCommand {
  static constexpr std::string_view kName = "save_archive";
  std::string source_path;
  std::string target_path;
  std::vector<EntryContent> replacements;
  std::vector<std::string> removals;
  std::vector<EntryContent> additions;
  std::vector<StreamPatchEntry> stream_patches;
};
struct RecalcCellsCommand {
  static constexpr std::string_view kName = "recalc_cells";
  std::string path;
  std::vector<RecalcEdit> edits;
  std::vector<RecalcRead> reads;
  bool report_stale = false;
};
struct UpdateExternalLinksCommand {
  static constexpr std::string_view kName = "update_external_links";
  std::string path;
};
struct ReadExternalLinksCommand {
  static constexpr std::string_view kName = "read_external_links";
  std::string path;
};
struct ListExternalLinksCommand {
  static constexpr std::string_view kName = "list_external_links";
  std::string path;
};
struct ReadExternalLinkUsageCommand {
  static constexpr std::string_view kName = "read_external_link_usage";
  std::string path;
};

// The one list of the commands, in their fixed order: the variant index is the command's
// position, and the wire's numeric form of a command.
using RequestCommand =
    std::variant<OpenCommand, ReadRangeCommand, CloseCommand, ReadMediaCommand,
                 ReadFormulaCellsCommand, FindCellsCommand, ReadRowOutlineCommand, CancelCommand,
                 ArchiveManifestCommand, ReadEntriesCommand, ScanEntriesCommand,
                 ConvertWorkbookCommand, SaveArchiveCommand, RecalcCellsCommand,
                 UpdateExternalLinksCommand, ReadExternalLinksCommand, ListExternalLinksCommand,
                 ReadExternalLinkUsageCommand>;

// Each command's position in the variant, computed from its type.
template <class Command, class Variant = RequestCommand>
struct CommandPosition;
template <class Command, class... Commands>
struct CommandPosition<Command, std::variant<Commands...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<Command, Commands>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};
template <class Command>
inline constexpr std::size_t command_position = CommandPosition<Command>::value;

inline constexpr std::size_t kCommandCount = std::variant_size_v<RequestCommand>;

// The commands' names, by position: each type's own.
template <class Variant>
struct CommandNames;
template <class... Commands>
struct CommandNames<std::variant<Commands...>> {
  static constexpr std::array<std::string_view, sizeof...(Commands)> value = {Commands::kName...};
};
inline constexpr auto kCommandNames = CommandNames<RequestCommand>::value;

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
