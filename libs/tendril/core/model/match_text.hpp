#pragma once
// The one normalisation of texts that are matched by containment: the locator's text clauses,
// the selector parser's texts and the application lookup's "contains" rule.

#include <string>
#include <string_view>

namespace tendril {

// Direction and isolate marks dropped, every run of white space one blank, the ends trimmed,
// and full Unicode lower case (one letter may become up to three).
std::string normalize_match_text(std::string_view text);
// An empty needle is contained in everything; the needle is already normalised.
bool normalized_contains(std::string_view normalized_text, std::string_view needle);

}  // namespace tendril
