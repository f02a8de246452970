#pragma once
// A sheet's legacy comments part as comment records, and the sheet's
// CommentInfo list with the note pictures numbered across the workbook.

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xlsx_engine/engine/engine_error.hpp"
#include "xlsx_engine/model/sheet_records.hpp"

namespace xlsx_engine {

class Archive;

struct RawComment {
  std::string ref;  // as written
  std::string author;
  std::string text;
  std::optional<CommentThread> thread;
  std::optional<std::string> note_picture;  // package path
};

struct CommentLookups {
  std::vector<std::string> authors;
  std::unordered_map<std::string, CommentThread> threads;      // by ref as written
  std::unordered_map<std::string, std::string> note_pictures;  // by cell (B3) -> path
};

std::vector<std::string> comment_author_texts(const pugi::xml_node& authors);
std::optional<RawComment> read_legacy_comment(const pugi::xml_node& comment,
                                              const CommentLookups& lookups);
std::vector<RawComment> read_legacy_comments(const pugi::xml_node& document,
                                             const CommentLookups& lookups);

// The comments of the sheet's legacy comments part; none without one.
// Threads and note pictures are not looked up here: both maps stay empty.
EngineResult<std::vector<RawComment>> read_sheet_comments(Archive& archive,
                                                          std::string_view worksheet_part);

// `note_pictures` counts the workbook's note pictures so far and is advanced.
std::vector<CommentInfo> comment_picture_name(std::vector<RawComment> comments,
                                              std::uint64_t& note_pictures);

}  // namespace xlsx_engine
