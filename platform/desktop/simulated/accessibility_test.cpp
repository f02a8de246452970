#include "platform/desktop/faces/accessibility.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/desktop/simulated/simulated_desktop.hpp"

namespace pelto::desktop {
namespace {

std::string utf8_prefix(std::u16string_view text, std::int64_t max_bytes, std::int64_t* units) {
  std::string out(static_cast<std::size_t>(max_bytes), '\0');
  std::int64_t used = -1;
  *units = string_get_utf8_bytes(text, 0, string_length(text),
                                 reinterpret_cast<std::uint8_t*>(out.data()), max_bytes, &used);
  out.resize(static_cast<std::size_t>(used));
  return out;
}

TEST(DesktopStrings, ConversionStopsBeforeACharacterThatDoesNotFit) {
  const std::u16string text = u"a\u00e9\u20ac\U0001F600";  // 1, 2, 3 and 4 bytes
  EXPECT_EQ(string_length(text), 5);
  EXPECT_EQ(string_maximum_utf8_size(5), 15);
  EXPECT_EQ(string_maximum_utf8_size(-1), -1);
  EXPECT_EQ(string_maximum_utf8_size(std::int64_t{1} << 62), -1);
  std::int64_t units = 0;
  EXPECT_EQ(utf8_prefix(text, 9, &units), "a\u00e9\u20ac");
  EXPECT_EQ(units, 3);
  EXPECT_EQ(utf8_prefix(text, 10, &units), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(units, 5);
  // A null buffer measures; an unpaired surrogate is not converted without a loss byte.
  std::int64_t needed = 0;
  EXPECT_EQ(string_get_utf8_bytes(text, 1, 4, nullptr, 0, &needed), 4);
  EXPECT_EQ(needed, 9);
  const std::u16string lone = {u'a', char16_t{0xD800}, u'b'};
  EXPECT_EQ(utf8_prefix(lone, 9, &units), "a");
  EXPECT_EQ(units, 1);
  EXPECT_EQ(string_get_utf8_bytes(text, 4, 2, nullptr, 0, &needed), 0);  // past the end
}

TEST(DesktopAccessibility, ManyValuesComeBackInOneCallWithErrorsInPlace) {
  auto d = SimulatedDesktop::parse(R"({"applications": [{"name": "A", "windows": [
      {"number": 1, "tree": {"key": "w", "children": [
        {"key": "b", "role": "AXButton", "title": "Go"}]}}]}],
    "scripts": [{"element": "b", "call": "copy", "name": "AXTitle", "steps": [{"error": -25204}]},
                {"element": "b", "call": "multiple", "steps": [{"skip": 1}, {"extra_count": -1},
                                                               {"error": -25211}]}]})");
  ASSERT_TRUE(d) << d.error();
  const AxRef b = (*d)->element("b");
  const AxArray names{{{to_utf16("AXRole")}, {to_utf16("AXTitle")}, {to_utf16("AXHelp")}}};
  AxArray out;
  ASSERT_EQ((*d)->copy_multiple_attribute_values(b, names, 0, out), kAXErrorSuccess);
  EXPECT_EQ(out, (AxArray{{{to_utf16("AXButton")},
                           {AxErrorValue{kAXErrorCannotComplete}},
                           {AxErrorValue{kAXErrorNoValue}}}}));
  ASSERT_EQ((*d)->copy_multiple_attribute_values(b, names, 0, out), kAXErrorSuccess);
  EXPECT_EQ(out.items.size(), 2u);  // one value short
  EXPECT_EQ((*d)->copy_multiple_attribute_values(b, names, 0, out), kAXErrorAPIDisabled);
  EXPECT_EQ((*d)->copy_multiple_attribute_values(b, names,
                                                 kAXCopyMultipleAttributeOptionStopOnError, out),
            kAXErrorNoValue);
  EXPECT_TRUE(out.items.empty());
  EXPECT_EQ((*d)->calls().back().name, "AXRole,AXTitle,AXHelp");
  EXPECT_EQ((*d)->copy_multiple_attribute_values(b, AxArray{{{true}}}, 0, out),
            kAXErrorIllegalArgument);
}

}  // namespace
}  // namespace pelto::desktop
