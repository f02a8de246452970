#pragma once
// read_media: one picture of a session by id, as Base64 with its media type,
// read from the package the session opened.

#include <cstdint>
#include <string_view>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kMediaResponseLimit = 20'971'520;

// The package path of a picture id: the visuals, then the in-cell pictures,
// the comment pictures and the header/footer pictures of indexed sheets.
std::optional<std::string> find_media_path(WorkbookSession& session, std::string_view id);

EngineResult<ReadMediaResult> handle_read_media(SessionRegistry& registry,
                                                const ReadMediaCommand& command);

}  // namespace xlsx_engine
