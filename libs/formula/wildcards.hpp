#pragma once
// Glob patterns of characters (code points): a literal, any one character, any run of them.
// Matching takes time linear in the text: the pattern is cut at its runs into pieces of fixed
// length, and each piece is found once, leftmost after the one before, by a search that never
// steps back (Knuth-Morris-Pratt for a piece of literals, a bit-parallel shift-and, a word of
// state per 64 characters of the piece, for one with any-one characters). Placing each piece as
// early as it fits is what every match can do, so no other placement need be tried.

#include <cstddef>
#include <span>
#include <string_view>

namespace formula::wildcards {

enum class Kind : unsigned char { Literal, AnyOne, AnyRun };

struct Token {
  Kind kind = Kind::Literal;
  char32_t ch = 0;
};

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Whether the tokens match the whole text.
bool matches_whole(std::span<const Token> tokens, std::u32string_view text);
// The first position p at or after `from` where the tokens match text[p, q) for some q, or npos.
std::size_t find_first(std::span<const Token> tokens, std::u32string_view text,
                       std::size_t from = 0);

}  // namespace formula::wildcards
