#pragma once
// Typing text into an editable element: headless, the text replaces the element's selection
// through accessibility; headed, it goes to the element's process as keyboard events carrying
// the text in chunks, once the time left is known to cover every chunk and while the element
// keeps the keyboard focus.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tendril/core/model/operation_report.hpp"
#include "tendril/macos/ax/call.hpp"
#include "tendril/macos/system/platform.hpp"

namespace tendril::macos {

inline constexpr std::uint64_t kMaxTypedUnits = 1'000'000;
inline constexpr std::size_t kTypedChunkUnits = 32;
inline constexpr std::uint64_t kTypedChunkBudgetMs = 400;

// The text in UTF-16 chunks of at most 32 units, a surrogate pair never split.
std::vector<std::u16string> text_chunks(std::u16string_view text);
// The number of chunks, or INVALID_ARGS past 1,000,000 units.
AdapterResult<std::uint64_t> check_text_length(std::u16string_view text);
// TIMEOUT when what is left of the deadline is less than 400 ms per chunk.
AdapterResult<void> check_text_budget(std::uint64_t chunks, const Deadline& deadline);

AdapterResult<OperationStep> type_text_into_element(const Platform& p, const dt::AxRef& e,
                                                    std::string_view text, bool headed,
                                                    bool allow_cursor_move,
                                                    const Deadline& deadline);

}  // namespace tendril::macos
