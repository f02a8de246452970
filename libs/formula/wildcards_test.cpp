#include "formula/wildcards.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace formula::wildcards {
namespace {

std::vector<Token> tokens_of(std::u32string_view pattern) {
  std::vector<Token> out;
  for (const char32_t c : pattern) {
    if (c == '*')
      out.push_back({Kind::AnyRun, 0});
    else if (c == '?')
      out.push_back({Kind::AnyOne, 0});
    else
      out.push_back({Kind::Literal, c});
  }
  return out;
}

// The definition, tried every way: exponential, for small cases only.
bool reference_whole(std::span<const Token> t, std::u32string_view s) {
  if (t.empty()) return s.empty();
  if (t[0].kind == Kind::AnyRun) {
    for (std::size_t k = 0; k <= s.size(); ++k)
      if (reference_whole(t.subspan(1), s.substr(k))) return true;
    return false;
  }
  if (s.empty() || (t[0].kind == Kind::Literal && t[0].ch != s[0])) return false;
  return reference_whole(t.subspan(1), s.substr(1));
}

std::size_t reference_first(std::span<const Token> t, std::u32string_view s, std::size_t from) {
  for (std::size_t p = from; p <= s.size(); ++p)
    for (std::size_t q = p; q <= s.size(); ++q)
      if (reference_whole(t, s.substr(p, q - p))) return p;
  return npos;
}

// Random patterns over a small alphabet, where runs, repeats and near misses are frequent,
// agree with the definition for whole matches and for the first match from every position.
TEST(Wildcards, MatchesAgreeWithTheDefinition) {
  std::mt19937 rng(7);
  const std::u32string pattern_chars = U"ab?*", text_chars = U"ab";
  for (int round = 0; round < 4000; ++round) {
    std::u32string pattern, text;
    for (std::size_t n = rng() % 7; n > 0; --n) pattern += pattern_chars[rng() % 4];
    for (std::size_t n = rng() % 10; n > 0; --n) text += text_chars[rng() % 2];
    const auto tokens = tokens_of(pattern);
    ASSERT_EQ(matches_whole(tokens, text), reference_whole(tokens, text))
        << "pattern " << std::string(pattern.begin(), pattern.end()) << " text "
        << std::string(text.begin(), text.end());
    for (std::size_t from = 0; from <= text.size() + 1; ++from)
      ASSERT_EQ(find_first(tokens, text, from), reference_first(tokens, text, from))
          << "pattern " << std::string(pattern.begin(), pattern.end()) << " text "
          << std::string(text.begin(), text.end()) << " from " << from;
  }
}

// Long pieces use several words of state, and a piece with more distinct characters than the
// masks made ahead makes the others as they come.
TEST(Wildcards, LongPiecesAndManyDistinctCharacters) {
  std::u32string text(300, U'x');
  std::u32string piece;
  for (char32_t c = 0x4E00; c < 0x4E00 + 290; ++c) piece += c;
  piece[7] = '?';
  text += piece;
  text[300 + 7] = U'z';
  text += U"tail";
  auto tokens = tokens_of(piece);
  EXPECT_EQ(find_first(tokens, text), 300u);
  EXPECT_TRUE(matches_whole(tokens_of(U"*" + piece + U"t??l"), text));
  tokens[200] = {Kind::Literal, U'q'};
  EXPECT_EQ(find_first(tokens, text), npos);
}

// A search over a million characters that fails only at the end is one pass, where trying each
// start again costs the square of the length.
TEST(Wildcards, AMillionCharactersAreOnePass) {
  const std::u32string text(1'000'000, U'a');
  EXPECT_EQ(find_first(tokens_of(U"a*b"), text), npos);
  EXPECT_FALSE(matches_whole(tokens_of(U"*a?a*b"), text));
  EXPECT_EQ(find_first(tokens_of(std::u32string(5000, U'a') + U"b"), text), npos);
  EXPECT_EQ(find_first(tokens_of(U"a?a?a"), text, 999'990), 999'990u);
}

}  // namespace
}  // namespace formula::wildcards
