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

#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

struct RawComment {
  std::string ref;  // as written
  std::string author;
  std::string text;
  std::optional<CommentThread> thread;
  std::optional<std::string> note_picture;  // package path
};

using CommentThreadMap = std::unordered_map<std::string, CommentThread>;  // by ref as written

struct CommentLookups {
  std::vector<std::string> authors;
  CommentThreadMap threads;
  std::unordered_map<std::string, std::string> note_pictures;  // by cell (B3) -> path
};

std::vector<std::string> comment_author_texts(const pugi::xml_node& authors);
std::optional<RawComment> read_legacy_comment(const pugi::xml_node& comment,
                                              const CommentLookups& lookups);
std::vector<RawComment> read_legacy_comments(const pugi::xml_node& document,
                                             const CommentLookups& lookups);

// The comments of the sheet's legacy comments part (none without one), each
// joined with its thread and its note picture. The parts are read within the
// metadata part limit; a missing part only gives fewer comments.
EngineResult<std::vector<RawComment>> read_sheet_comments(Archive& archive,
                                                          std::string_view worksheet_part);

// Threads by the exact ref of their first threadedComment; later comments on
// that ref with a parentId are its replies. Authors come from the persons part.
EngineResult<void> read_threaded_comments(Archive& archive, std::string_view threads_part,
                                          CommentThreadMap& threads);

// Cell (B3) -> picture path of the sheet's VML note shapes with a picture
// fill. Never fails: whatever cannot be read gives no pictures.
std::unordered_map<std::string, std::string> read_vml_comments(Archive& archive,
                                                               std::string_view worksheet_part);

// `note_pictures` counts the workbook's note pictures so far and is advanced.
std::vector<CommentInfo> comment_picture_name(std::vector<RawComment> comments,
                                              std::uint64_t& note_pictures);

}  // namespace xlsx_engine
