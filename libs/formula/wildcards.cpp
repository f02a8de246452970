#include "formula/wildcards.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace formula::wildcards {

namespace {

using Piece = std::span<const Token>;  // tokens between two runs: each takes one character

struct Pieces {
  std::vector<Piece> list;
  bool lead_run = false, trail_run = false, any_run = false;
};

Pieces cut(std::span<const Token> tokens) {
  Pieces p;
  p.lead_run = !tokens.empty() && tokens.front().kind == Kind::AnyRun;
  p.trail_run = !tokens.empty() && tokens.back().kind == Kind::AnyRun;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= tokens.size(); ++i) {
    if (i < tokens.size() && tokens[i].kind != Kind::AnyRun) continue;
    if (i < tokens.size()) p.any_run = true;
    if (i > start) p.list.push_back(tokens.subspan(start, i - start));
    start = i + 1;
  }
  return p;
}

bool fits_at(Piece piece, std::u32string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < piece.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i)
    if (piece[i].kind == Kind::Literal && piece[i].ch != text[at + i]) return false;
  return true;
}

// Knuth-Morris-Pratt over a piece of literals.
std::size_t find_literals(Piece piece, std::u32string_view text, std::size_t from,
                          std::size_t end) {
  const std::size_t k = piece.size();
  std::vector<std::size_t> border(k, 0);
  for (std::size_t i = 1, b = 0; i < k; ++i) {
    while (b > 0 && piece[i].ch != piece[b].ch) b = border[b - 1];
    if (piece[i].ch == piece[b].ch) ++b;
    border[i] = b;
  }
  for (std::size_t i = from, matched = 0; i < end; ++i) {
    while (matched > 0 && text[i] != piece[matched].ch) matched = border[matched - 1];
    if (text[i] == piece[matched].ch) ++matched;
    if (matched == k) return i + 1 - k;
  }
  return npos;
}

// Shift-and over a piece with any-one characters: bit i of the state is set when the piece's
// first i + 1 tokens match the characters up to here. A character's mask has the bits of the
// positions it may stand at; the masks of the 256 most frequent characters of the piece are made
// once, any other's when it comes (it stands at few positions, so that costs about the shift).
std::size_t find_with_any(Piece piece, std::u32string_view text, std::size_t from,
                          std::size_t end) {
  const std::size_t k = piece.size(), words = (k + 63) / 64;
  using Mask = std::vector<std::uint64_t>;
  Mask any(words, 0);
  std::unordered_map<char32_t, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < k; ++i) {
    if (piece[i].kind == Kind::AnyOne)
      any[i / 64] |= std::uint64_t(1) << (i % 64);
    else
      at[piece[i].ch].push_back(i);
  }
  std::vector<char32_t> chars;
  for (const auto& [c, positions] : at) chars.push_back(c);
  std::sort(chars.begin(), chars.end(), [&](char32_t x, char32_t y) {
    const auto nx = at[x].size(), ny = at[y].size();
    return nx > ny || (nx == ny && x < y);
  });
  if (chars.size() > 256) chars.resize(256);
  const auto mask_of = [&](char32_t c, Mask& out) {
    out = any;
    if (auto it = at.find(c); it != at.end())
      for (const std::size_t i : it->second) out[i / 64] |= std::uint64_t(1) << (i % 64);
  };
  std::vector<Mask> made(chars.size());
  std::unordered_map<char32_t, std::size_t> made_for;
  std::array<int, 128> ascii;
  ascii.fill(-1);
  for (std::size_t m = 0; m < chars.size(); ++m) {
    mask_of(chars[m], made[m]);
    if (chars[m] < 128)
      ascii[chars[m]] = int(m);
    else
      made_for.emplace(chars[m], m);
  }
  Mask state(words, 0), scratch;
  const std::uint64_t last = std::uint64_t(1) << ((k - 1) % 64);
  for (std::size_t i = from; i < end; ++i) {
    const char32_t c = text[i];
    int cached = c < 128 ? ascii[c] : -1;
    if (c >= 128)
      if (auto it = made_for.find(c); it != made_for.end()) cached = int(it->second);
    const Mask* mask = &any;
    if (cached >= 0) {
      mask = &made[std::size_t(cached)];
    } else if (at.contains(c)) {
      mask_of(c, scratch);
      mask = &scratch;
    }
    std::uint64_t carry = 1;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t next = state[w] >> 63;
      state[w] = ((state[w] << 1) | carry) & (*mask)[w];
      carry = next;
    }
    if (state[words - 1] & last) return i + 1 - k;
  }
  return npos;
}

// The leftmost start at or after `from` where the piece lies wholly before `end`.
std::size_t find_piece(Piece piece, std::u32string_view text, std::size_t from, std::size_t end) {
  if (from > end || end - from < piece.size()) return npos;
  const bool literal = std::all_of(piece.begin(), piece.end(),
                                   [](const Token& t) { return t.kind == Kind::Literal; });
  return literal ? find_literals(piece, text, from, end) : find_with_any(piece, text, from, end);
}

// Places pieces[first, last) one after the other, each as early as it fits, from `at` on and
// before `end`.
bool place_in_order(const std::vector<Piece>& pieces, std::size_t first, std::size_t last,
                    std::u32string_view text, std::size_t at, std::size_t end) {
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t found = find_piece(pieces[i], text, at, end);
    if (found == npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

}  // namespace

bool matches_whole(std::span<const Token> tokens, std::u32string_view text) {
  const Pieces p = cut(tokens);
  if (!p.any_run) return text.size() == tokens.size() && fits_at(tokens, text, 0);
  std::size_t first = 0, last = p.list.size(), at = 0, end = text.size();
  if (!p.lead_run) {
    if (!fits_at(p.list.front(), text, 0)) return false;
    at = p.list.front().size();
    first = 1;
  }
  if (!p.trail_run && last > first) {
    const Piece tail = p.list.back();
    if (end - at < tail.size() || !fits_at(tail, text, end - tail.size())) return false;
    end -= tail.size();
    --last;
  }
  return place_in_order(p.list, first, last, text, at, end);
}

std::size_t find_first(std::span<const Token> tokens, std::u32string_view text, std::size_t from) {
  if (from > text.size()) return npos;
  const Pieces p = cut(tokens);
  if (p.lead_run || p.list.empty())
    return place_in_order(p.list, 0, p.list.size(), text, from, text.size()) ? from : npos;
  // A later start of the first piece only leaves less room for the others, so the first one
  // that fits decides.
  const std::size_t start = find_piece(p.list.front(), text, from, text.size());
  if (start == npos) return npos;
  return place_in_order(p.list, 1, p.list.size(), text, start + p.list.front().size(), text.size())
             ? start
             : npos;
}

}  // namespace formula::wildcards
