#pragma once
// Selectors, the texts a wait names what it waits for by ("button:Submit", "button", ":Saved!"),
// read into locator queries, and the pause between two polls of what they match.

#include <cstdint>
#include <string_view>

#include "tendril/core/locator/locator_query.hpp"
#include "tendril/core/response/error.hpp"
#include "tendril/core/wait/deadline.hpp"

namespace tendril {

inline constexpr std::uint64_t kSelectorPollMs = 100;
inline constexpr std::string_view kSelectorSuggestion =
    "Use forms like \"button:Submit\", \"button\", or \":Saved!\".";

// Role before the first colon, text after it (lower-cased and normalised), either may be empty.
AdapterResult<LocatorQuery> parse_selector(std::string_view text);

// Sleeps until the earlier of the deadline and 100 ms from now.
void poll_pause(const Deadline& deadline);

}  // namespace tendril
