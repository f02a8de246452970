#pragma once
// Number texts as workbook attributes carry them. The rules are stricter (or
// looser) than the C library's on purpose, so a value reads the same in every
// reader of the engine.

#include <cstdint>
#include <optional>
#include <string_view>

namespace xlsx_engine {

// An optional "+", then one or more decimal digits and nothing else, within
// 64 bits. Anything else, or no text, gives none.
std::optional<std::uint64_t> parse_unsigned_text(std::optional<std::string_view> text);

// Standard decimal syntax: optional sign, digits with an optional fraction and
// an optional exponent, or the words inf, infinity and nan in any case. No
// surrounding spaces. Values beyond the double range become infinite or zero.
std::optional<double> parse_decimal_double(std::string_view text);

}  // namespace xlsx_engine
