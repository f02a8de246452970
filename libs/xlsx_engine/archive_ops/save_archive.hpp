#pragma once
// save_archive: a new package from an old one with entries replaced,
// removed, added or stream-patched. The package is written beside the target
// under a temporary name, flushed and renamed over it, so a failure leaves
// the old target as it was.

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::string_view kChangedOnDiskMessage =
    "The workbook changed on disk since it was opened.";

// `sessions` tells which files open sessions read, so a save never
// overwrites changes made since they were opened.
EngineResult<SaveArchiveResult> handle_save_archive(SessionRegistry& sessions,
                                                    const SaveArchiveCommand& command);

}  // namespace xlsx_engine
