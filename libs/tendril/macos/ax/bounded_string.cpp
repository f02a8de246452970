#include "tendril/macos/ax/bounded_string.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/encoding/ascii.hpp"
#include "common/encoding/encoding.hpp"

namespace tendril::macos {

namespace dt = pelto::desktop;

NodeReadBudget NodeReadBudget::for_limits(const TreeLimits& limits) {
  return NodeReadBudget{limits.max_field_bytes, limits.max_text_bytes, 0};
}

std::uint64_t NodeReadBudget::allowance() const {
  const std::uint64_t left =
      text_bytes_used < max_text_bytes ? max_text_bytes - text_bytes_used : 0;
  return std::min(max_field_bytes, left);
}

void NodeReadBudget::spend(std::uint64_t bytes) {
  const std::uint64_t sum = text_bytes_used + bytes;
  text_bytes_used = std::min(sum < text_bytes_used ? max_text_bytes : sum, max_text_bytes);
}

std::optional<BoundedText> read_bounded_cf_string(std::u16string_view string,
                                                  NodeReadBudget& budget) {
  const std::int64_t length = dt::string_length(string);
  const std::int64_t largest = dt::string_maximum_utf8_size(length);
  if (largest < 0) return std::nullopt;
  const std::uint64_t size = std::min(static_cast<std::uint64_t>(largest), budget.allowance());
  BoundedText out;
  out.text.resize(static_cast<std::size_t>(size));
  std::int64_t used = 0;
  const std::int64_t converted =
      dt::string_get_utf8_bytes(string, 0, length, reinterpret_cast<std::uint8_t*>(out.text.data()),
                                static_cast<std::int64_t>(size), &used);
  if (used < 0 || static_cast<std::uint64_t>(used) > size) return std::nullopt;
  out.text.resize(static_cast<std::size_t>(used));
  if (!pelto::encoding::is_valid_utf8(out.text)) return std::nullopt;
  budget.spend(static_cast<std::uint64_t>(used));
  out.complete = converted == length;
  return out;
}

BoundedText truncate_to_text_budget(std::string text, NodeReadBudget& budget) {
  const std::uint64_t allowance = budget.allowance();
  BoundedText out{std::move(text), true};
  if (out.text.size() > allowance) {
    std::size_t cut = static_cast<std::size_t>(allowance);
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.complete = false;
  }
  budget.spend(out.text.size());
  return out;
}

namespace {

// The shortest decimal that reads back as the same value, in fixed notation.
template <class F>
std::optional<std::string> shortest_fixed(F value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Room for the largest double's 309 digits and the smallest's 1,074 decimals.
  std::array<char, 1100> buffer;
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buffer.data(), end);
}

}  // namespace

std::optional<std::string> cf_number_text(const dt::AxValue& number) {
  if (const auto* f = std::get_if<float>(&number.v)) return shortest_fixed(*f);
  if (const auto* d = std::get_if<double>(&number.v)) return shortest_fixed(*d);
  if (const auto* i = std::get_if<std::int64_t>(&number.v)) return std::to_string(*i);
  return std::nullopt;
}

}  // namespace tendril::macos
