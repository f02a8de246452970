#pragma once
// Texts as formulas compare them: case folding, case-insensitive order, wildcards, and
// lengths and offsets in characters of UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formula/wildcards.hpp"

namespace formula {

// ASCII letters alike in either case: names, keywords, format codes.
bool equal_ignore_case(std::string_view a, std::string_view b);
std::string fold_case(std::string_view s);
std::string upper_case(std::string_view s);
std::string lower_case(std::string_view s);
int compare_text(std::string_view a, std::string_view b);  // case-insensitive
// Glob matching with * ? and ~ escapes, ignoring case, in time linear in the text.
bool wildcard_match(std::string_view pattern, std::string_view text);
// The tokens of a pattern as formulas write it: * a run (several in a row as one), ? one
// character, ~ before *, ? or ~ that character itself; any other ~ is itself.
std::vector<wildcards::Token> wildcard_tokens(std::u32string_view pattern);
// Code points of UTF-8 text; a byte that begins no well-formed sequence stands for itself.
std::u32string code_points(std::string_view s);
// Where `needle` first occurs in `hay` at or after byte `from`, or npos, in time linear in
// both (a plain find compares the needle again from every position).
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0);
std::size_t utf8_length(std::string_view s);
// Byte offset of the `chars`-th character (clamped to the end).
std::size_t utf8_offset(std::string_view s, std::size_t chars);
std::string utf8_encode(char32_t cp);
char32_t first_code_point(std::string_view s);

}  // namespace formula
