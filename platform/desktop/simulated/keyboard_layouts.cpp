#include "platform/desktop/simulated/keyboard_layouts.hpp"

#include <memory>
#include <utility>

namespace pelto::desktop {

namespace {

struct Key {
  std::uint16_t code;
  char16_t ch;
  bool dead = false;
};

// The keys both layouts share: the letters that stay in place, the digits, space.
constexpr Key kCommonKeys[] = {
    {0, u'a'},  {1, u's'},  {2, u'd'},  {3, u'f'},  {4, u'h'},  {5, u'g'},  {7, u'x'},
    {8, u'c'},  {9, u'v'},  {11, u'b'}, {12, u'q'}, {13, u'w'}, {14, u'e'}, {15, u'r'},
    {17, u't'}, {18, u'1'}, {19, u'2'}, {20, u'3'}, {21, u'4'}, {22, u'6'}, {23, u'5'},
    {25, u'9'}, {26, u'7'}, {28, u'8'}, {29, u'0'}, {31, u'o'}, {32, u'u'}, {34, u'i'},
    {35, u'p'}, {37, u'l'}, {38, u'j'}, {40, u'k'}, {45, u'n'}, {46, u'm'}, {49, u' '},
};

constexpr Key kUsKeys[] = {
    {6, u'z'},   {10, u'\u00a7'}, {16, u'y'},  {24, u'='}, {27, u'-'}, {30, u']'}, {33, u'['},
    {39, u'\''}, {41, u';'},      {42, u'\\'}, {43, u','}, {44, u'/'}, {47, u'.'}, {50, u'`'},
};

// Z and Y swap places; the accents are dead keys.
constexpr Key kGermanKeys[] = {
    {6, u'y'},       {10, u'^', true}, {16, u'z'},      {24, u'\u00b4', true},
    {27, u'\u00df'}, {30, u'+'},       {33, u'\u00fc'}, {39, u'\u00e4'},
    {41, u'\u00f6'}, {42, u'#'},       {43, u','},      {44, u'-'},
    {47, u'.'},      {50, u'<'},
};

template <std::size_t N>
void fill(KeyboardLayoutData& data, const Key (&keys)[N]) {
  for (const Key& k : keys) {
    data.keys[k.code] = k.ch;
    data.dead[k.code] = k.dead;
  }
}

template <std::size_t N>
KeyboardLayout make_layout(std::string_view name, const Key (&keys)[N]) {
  auto data = std::make_shared<KeyboardLayoutData>();
  fill(*data, kCommonKeys);
  fill(*data, keys);
  return KeyboardLayout{std::string(name), std::move(data), sizeof(KeyboardLayoutData)};
}

}  // namespace

std::optional<KeyboardLayout> keyboard_layout_named(std::string_view name) {
  if (name == "us") return make_layout("U.S.", kUsKeys);
  if (name == "de") return make_layout("German", kGermanKeys);
  return std::nullopt;
}

KeyTranslation translate_key(const KeyboardLayout& layout, std::uint16_t key_code,
                             std::uint32_t modifier_key_state, std::uint32_t options,
                             std::uint32_t dead_key_state) {
  KeyTranslation out;
  if (!layout.data || layout.data_length == 0 || key_code >= 128) {
    out.status = kParamErr;
    return out;
  }
  const KeyboardLayoutData& data = *layout.data;
  const char16_t ch = data.keys[key_code];
  if (modifier_key_state != 0 || ch == 0) return out;
  const bool no_dead_keys = (options & 1u) != 0;
  if (data.dead[key_code] && !no_dead_keys) {
    // The accent waits for the next key; a second dead key types the first accent.
    if (dead_key_state == 0) {
      out.dead_key_state = key_code + 1u;
      return out;
    }
  }
  if (dead_key_state != 0 && dead_key_state <= 128 && data.keys[dead_key_state - 1] != 0) {
    out.chars.push_back(data.keys[dead_key_state - 1]);
  }
  out.chars.push_back(ch);
  return out;
}

}  // namespace pelto::desktop
