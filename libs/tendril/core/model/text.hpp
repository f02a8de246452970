#pragma once
// Small text helpers shared by the vocabulary, the records and the reference map.

#include <string_view>

namespace tendril {

// Removes Unicode white space at both ends (the set that platform texts use).
std::string_view trim_whitespace(std::string_view text);
// True when the text holds something other than white space.
bool is_non_blank(std::string_view text);

}  // namespace tendril
