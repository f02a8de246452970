#pragma once
// OpenDocument formulas ("of:" syntax, [.A1] references, ";" separators)
// rewritten in the A1 syntax of an xlsx package.

#include <optional>
#include <string>
#include <string_view>

namespace xlsx_engine {

// The formula without "of:=" and without a leading "=", or none when it
// uses something the A1 form cannot say this simply.
std::optional<std::string> translate_odf_formula(std::string_view text);
// What stands between "[" and "]": [.A1], [$Sheet.$B$3], [.A1:.B2].
std::optional<std::string> translate_odf_reference(std::string_view text);

}  // namespace xlsx_engine
