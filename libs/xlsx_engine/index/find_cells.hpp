#pragma once
// find_cells: a Find dialog over the chunk files of the sheets' indexes, with
// case folding, whole-cell and wildcard matching, a time budget and a cursor
// to resume from.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/wildcards.hpp"
#include "xlsx_engine/model/results.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/request/request.hpp"
#include "xlsx_engine/session/session.hpp"

namespace xlsx_engine {

inline constexpr std::uint64_t kFindMatchLimit = 100'000;
inline constexpr std::chrono::seconds kFindBudget{8};

// Full Unicode lower-casing; ASCII text is folded without ICU.
std::string fold_case(std::string_view text);

// A number as JavaScript's Number#toString writes it: plain decimals for
// 1e-6 <= |x| < 1e21 (and 0), "1e-7" and "1.5e+21" forms otherwise.
std::string number_value_text(double value);

// The value text a search tests: the text, the number's text, "1" or "0".
std::optional<std::string> cell_value_text(const std::optional<CellValue>& value);

struct FindPattern {
  using Kind = formula::wildcards::Kind;
  using Token = formula::wildcards::Token;
  std::string needle;  // folded unless match_case, then trimmed
  std::vector<Token> tokens;
  bool match_case = false;
  bool entire_cell = false;
  bool wildcards = false;
  // The needle can match a number's text or "1"/"0" only when it is made
  // of what such texts hold.
  bool may_match_numbers = true;
};

// None when the query is empty once folded and trimmed.
std::optional<FindPattern> compile_find_pattern(std::string_view query, bool match_case,
                                                bool entire_cell, bool wildcards);
bool match_text(const FindPattern& pattern, std::string_view candidate);

struct FindOptions {
  // The clock the 8 s budget is read from (a test seam).
  std::function<std::chrono::steady_clock::time_point()> now;
  // The bytes the reply may hold: the search stops, to be resumed, before the match that
  // would pass them.
  std::size_t reply_budget = kReplyByteBudget;
};

EngineResult<FindCellsResult> handle_find_cells(SessionRegistry& registry,
                                                const FindCellsCommand& command,
                                                const std::atomic<bool>* cancel,
                                                const FindOptions& options = {});

}  // namespace xlsx_engine
