#pragma once
// The one whole-part read of the workbook-level readers: every part that is
// read into memory at once goes through the bounded inflation with the
// metadata part limit, so a zip bomb fails cleanly instead of filling memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx_engine/package/package.hpp"
#include "xlsx_engine/reply/engine_error.hpp"

namespace xlsx_engine {

class Archive;

inline constexpr std::uint64_t kMetadataPartLimit = 67'108'864;

// The part's whole text. A part that cannot be found or opened gives
// workbook_error with the ZIP reader's text; one that declares more than the
// limit, inflates past its declared size or is not UTF-8 gives workbook_error.
EngineResult<std::string> read_metadata_part(Archive& archive, std::string_view name);

// As read_metadata_part, but a part that cannot be found or opened is none.
EngineResult<std::optional<std::string>> read_optional_metadata_part(Archive& archive,
                                                                     std::string_view name);

// The part read as read_optional_metadata_part and parsed as a tree; no document
// when the package does not have it. Faults name the part as `display_name`.
EngineResult<XmlDocument> read_optional_part_tree(Archive& archive, std::string_view name,
                                                  std::string_view display_name);

}  // namespace xlsx_engine
