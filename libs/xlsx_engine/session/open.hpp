#pragma once
// The open and close commands: a workbook package on disk becomes a
// registered session, and a session ends.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::string_view kEncryptedWorkbookMessage =
    "This workbook is password-protected and must be decrypted by the host application.";
inline constexpr std::string_view kNoSheetsMessage = "Workbook contains no readable worksheets.";

struct OpenObserver {
  // Called before each sheet is read, with its position (a test seam for
  // cancellation between sheets).
  std::function<void(std::size_t)> before_sheet;
};

EngineResult<OpenResult> handle_open(SessionRegistry& registry, const OpenCommand& command,
                                     const std::atomic<bool>* cancel,
                                     const OpenObserver* observer = nullptr);

EngineResult<void> handle_close(SessionRegistry& registry, std::string_view session_id);

}  // namespace xlsx_engine
