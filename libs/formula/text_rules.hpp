#pragma once
// Texts as formulas compare them: case folding, case-insensitive order, wildcards, and
// lengths and offsets in characters of UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace formula {

// ASCII letters alike in either case: names, keywords, format codes.
bool equal_ignore_case(std::string_view a, std::string_view b);
std::string fold_case(std::string_view s);
std::string upper_case(std::string_view s);
std::string lower_case(std::string_view s);
int compare_text(std::string_view a, std::string_view b);  // case-insensitive
// Glob matching with * ? and ~ escapes, ignoring case.
bool wildcard_match(std::string_view pattern, std::string_view text);
std::size_t utf8_length(std::string_view s);
// Byte offset of the `chars`-th character (clamped to the end).
std::size_t utf8_offset(std::string_view s, std::size_t chars);
std::string utf8_encode(char32_t cp);
char32_t first_code_point(std::string_view s);

}  // namespace formula
