#include "tendril/macos/ax/attribute_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "common/encoding/encoding.hpp"
#include "tendril/macos/ax/errors.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scenes/scene_fixture.hpp"

namespace tendril::macos {
namespace {

using nlohmann::json;

EvidenceSwitches only(bool EvidenceSwitches::* flag) {
  EvidenceSwitches ev{false, false, false, false, false, false, false, false};
  ev.role = true;
  if (flag) ev.*flag = true;
  return ev;
}

struct BatchFixture {
  explicit BatchFixture(const json& scripts = json::array())
      : desktop(scene_with("ax_calls.json", json{{"scripts", scripts}})) {}
  NodeAttributeBatch read(std::string_view key, std::uint32_t mask) {
    return read_node_attribute_batch(*desktop, desktop->element(key), mask, until(), budget, stats);
  }
  Instant until() const { return ax_deadline_from_budget(deadline_after_ms(5000).value()).value(); }
  // The names the last multiple-values call asked for.
  std::vector<std::string> last_names() const {
    std::vector<std::string> names;
    for (const auto& c : desktop->calls()) {
      if (c.call != "multiple") continue;
      names.clear();
      std::istringstream list(c.name);
      for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    }
    return names;
  }
  std::shared_ptr<dt::SimulatedDesktop> desktop;
  NodeReadBudget budget;
  QueryStats stats;
};

TEST(AttributeBatch, TheEvidenceChoosesTheNamesAskedInOneCall) {
  BatchFixture f;
  f.read("box", node_attribute_request_mask(only(nullptr)));
  EXPECT_EQ(f.last_names(), (std::vector<std::string>{"AXRole", "AXSubrole"}));
  const std::uint32_t states = node_attribute_request_mask(only(&EvidenceSwitches::states));
  f.read("box", states);
  EXPECT_EQ(f.last_names(), (std::vector<std::string>{
                                "AXRole", "AXEnabled", "AXFocused", "AXExpanded", "AXDisclosing",
                                "AXSelected", "AXHidden", "AXElementBusy", "AXModal", "AXRequired",
                                "AXPosition", "AXSize", "AXSubrole"}));
  auto value = f.read("panel", kValueBatchMask);
  EXPECT_EQ(f.last_names(), std::vector<std::string>{"AXValue"});
  EXPECT_EQ(value.texts[kBitValue], "3");
  EXPECT_EQ(f.stats.reads.attribute_batches, 3u);
  EXPECT_EQ(f.stats.reads.attributes_requested, 2u + 13u + 1u);
  EXPECT_EQ(node_attribute_names().items.size(), 23u);
  EXPECT_EQ(requested_name_count(node_attribute_request_mask(kAllEvidence)), 22u);
}

TEST(AttributeBatch, ABatchThatFailsAsAWholeLeavesEveryValueUnread) {
  BatchFixture f(json::array(
      {{{"element", "box"},
        {"call", "multiple"},
        {"steps", {{{"extra_count", -1}}, {{"error", -25205}}, {{"error", -25204}}}}}}));
  // 22 values for 23 names.
  auto short_answer = f.read("box", kAllBatchBits);
  EXPECT_TRUE(short_answer.failed);
  EXPECT_EQ(short_answer.health.failed_mask, kAllBatchBits);
  EXPECT_EQ(short_answer.health.native_read_failures, 1u);
  EXPECT_EQ(short_answer.state(kBitEnabled), true);
  for (unsigned bit = kBitFocused; bit <= kBitRequired; ++bit)
    EXPECT_EQ(short_answer.state(bit), std::nullopt) << bit;
  EXPECT_FALSE(short_answer.texts[kBitTitle]);
  EXPECT_FALSE(short_answer.bounds());
  // A whole call answering "unsupported attribute" is not an element without attributes.
  auto unsupported = f.read("box", node_attribute_request_mask(only(nullptr)));
  EXPECT_TRUE(unsupported.failed);
  EXPECT_EQ(unsupported.health.failed_mask, kAllBatchBits);
  EXPECT_FALSE(unsupported.texts[kBitRole]);
  auto stalled = f.read("box", kAllBatchBits);
  EXPECT_TRUE(stalled.health.cannot_complete);
  EXPECT_EQ(stalled.health.native_read_failures, 0u);

  // No time left: no call, cut by the deadline.
  const std::size_t calls = f.desktop->calls().size();
  auto cut = read_node_attribute_batch(*f.desktop, f.desktop->element("box"), kAllBatchBits,
                                       monotonic_now(), f.budget, f.stats);
  EXPECT_TRUE(cut.deadline_cut && cut.failed && cut.health.cannot_complete);
  EXPECT_EQ(f.desktop->calls().size(), calls);
  EXPECT_EQ(f.stats.reads.attribute_batches, 4u);
  EXPECT_EQ(f.stats.reads.attributes_requested, 23u + 2u + 23u + 23u);
}

TEST(AttributeBatch, ValuesAreTakenApartOneByOne) {
  BatchFixture f(json::array({{{"element", "box"},
                               {"call", "copy"},
                               {"name", "AXDescription"},
                               {"steps", {{{"error", -25204}}}}}}));
  f.desktop->set_attribute("panel", "AXTitle", dt::AxValue{std::u16string(70'000, u'a')});
  auto panel = f.read("panel", kAllBatchBits);
  ASSERT_FALSE(panel.failed);
  // The title cut at 65,536 bytes is dropped, marked and counted.
  EXPECT_FALSE(panel.texts[kBitTitle]);
  // "AXGroup", the cut title, "Details" and "3".
  EXPECT_EQ(f.budget.text_bytes_used, 7u + 65'536u + 7u + 1u);
  EXPECT_TRUE(panel.health.failed_mask & batch_bit(kBitTitle));
  EXPECT_EQ(panel.health.truncated_values, 1u);
  EXPECT_EQ(panel.texts[kBitValue], "3");
  EXPECT_EQ(panel.texts[kBitEnabled], "false");  // the number 0
  EXPECT_EQ(panel.state(kBitEnabled), false);
  EXPECT_EQ(panel.state(kBitHidden), true);
  EXPECT_EQ(panel.state(kBitFocused), std::nullopt);
  EXPECT_EQ(panel.texts[kBitDescription], "Details");
  // A boolean identifier, a number subrole, a text title element and scroll bar are unusable.
  const std::uint32_t unusable = batch_bit(kBitIdentifier) | batch_bit(kBitSubrole) |
                                 batch_bit(kBitTitleElement) | batch_bit(kBitVerticalScrollBar);
  EXPECT_EQ(panel.health.failed_mask, unusable | batch_bit(kBitTitle));
  EXPECT_EQ(panel.health.unreadable_values, 4u);
  EXPECT_EQ(panel.bounds(), (Rect{10, 40, 300, 200}));
  EXPECT_FALSE(panel.vertical_scroll_bar);

  auto box = f.read("box", kAllBatchBits);
  EXPECT_EQ(box.texts[kBitTitle], "Remember");
  EXPECT_FALSE(box.texts[kBitLabelValue]);    // a number label is ignored without a mark
  EXPECT_EQ(box.texts[kBitFocused], "true");  // the number 1
  EXPECT_EQ(box.health.failed_mask, batch_bit(kBitDescription));
  EXPECT_TRUE(box.health.cannot_complete);
  EXPECT_EQ(box.health.native_read_failures, 0u);
  EXPECT_EQ(f.read("note", kValueBatchMask).texts[kBitValue], "-42");

  record_title_element_label(box, std::unexpected(dt::kAXErrorIllegalArgument));
  EXPECT_TRUE(box.health.failed_mask & batch_bit(kBitTitleElement));
  EXPECT_EQ(box.health.native_read_failures, 1u);
  record_title_element_label(panel, std::optional<BoundedText>(BoundedText{"Panel", true}));
  EXPECT_EQ(panel.texts[kBitTitleElement], "Panel");
  EXPECT_EQ(complete_text_or_none({"Pan", false}, panel.health), std::nullopt);
  EXPECT_EQ(panel.health.truncated_values, 2u);
}

// The UTF-8 bytes of a hexadecimal text.
std::string unhex(std::string_view hex) {
  auto bytes = pelto::encoding::hex_decode(hex);
  return bytes ? *bytes : std::string();
}

TEST(BoundedStrings, TextsAreCutOnlyBetweenCharacters) {
  PELTO_REQUIRE_PEER(std::system("command -v python3 >/dev/null") == 0, "python3");
  // For each text and each byte allowance, Python's longest prefix of whole characters.
  const auto run = pelto::test::run_command(R"(python3 - <<'EOF'
for s in ["a\u00e9\u20ac\U0001F600b", "\u20ac\u20ac\u20ac", "\U0001F600\U0001F600", "\u00e9\u00e9a"]:
    enc = s.encode("utf-8")
    for budget in range(len(enc) + 1):
        prefix = ""
        for ch in s:
            if len((prefix + ch).encode("utf-8")) > budget:
                break
            prefix += ch
        print(enc.hex(), budget, prefix.encode("utf-8").hex() or "-", int(prefix == s))
EOF
)");
  ASSERT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  int cases = 0;
  for (std::string text, prefix; lines >> text;) {
    std::uint64_t allowance = 0;
    int whole = 0;
    lines >> allowance >> prefix >> whole;
    const std::u16string string = dt::to_utf16(unhex(text));
    NodeReadBudget budget{allowance, 1000, 0};
    auto read = read_bounded_cf_string(string, budget);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, prefix == "-" ? "" : unhex(prefix)) << text << " " << allowance;
    EXPECT_EQ(read->complete, whole == 1) << text << " " << allowance;
    EXPECT_EQ(budget.text_bytes_used, read->text.size());
    NodeReadBudget again{allowance, 1000, 0};
    EXPECT_EQ(truncate_to_text_budget(unhex(text), again), *read);
    ++cases;
  }
  EXPECT_EQ(cases, 12 + 10 + 9 + 6);

  // Once the observation's text is used up, later texts are empty and incomplete.
  NodeReadBudget spent{65'536, 8, 0};
  EXPECT_EQ(read_bounded_cf_string(u"abcdef", spent), (BoundedText{"abcdef", true}));
  EXPECT_EQ(read_bounded_cf_string(u"xyz", spent), (BoundedText{"xy", false}));
  EXPECT_EQ(read_bounded_cf_string(u"more", spent), (BoundedText{"", false}));
  EXPECT_EQ(read_bounded_cf_string(u"", spent), (BoundedText{"", true}));
  EXPECT_EQ(spent.text_bytes_used, 8u);
}

TEST(BoundedStrings, NumbersAndBooleanTexts) {
  const struct {
    dt::AxValue number;
    std::optional<std::string> text;
  } numbers[] = {
      {{3.0}, "3"},
      {{0.1f}, "0.1"},
      {{0.1}, "0.1"},
      {{std::int64_t{-42}}, "-42"},
      {{1e21}, "1000000000000000000000"},
      {{1e-7}, "0.0000001"},
      {{16777216.0f}, "16777216"},
      {{std::numeric_limits<double>::quiet_NaN()}, std::nullopt},
      {{-std::numeric_limits<float>::infinity()}, std::nullopt},
      {{std::u16string(u"3")}, std::nullopt},
  };
  for (const auto& c : numbers) EXPECT_EQ(cf_number_text(c.number), c.text);

  const struct {
    const char* text;
    std::optional<bool> value;
  } words[] = {{" Checked ", true}, {"2", std::nullopt},  {"ON", true},
               {"1", true},         {"Unchecked", false}, {"\tno\n", false},
               {"", std::nullopt},  {"0", false},         {"truthy", std::nullopt}};
  for (const auto& w : words) EXPECT_EQ(parse_bool_text(w.text), w.value) << w.text;

  NodeReadBudget budget;
  EXPECT_EQ(batch_value_text(kBitEnabled, dt::AxValue{std::int64_t{0}}, budget)->text, "false");
  EXPECT_EQ(batch_value_text(kBitModal, dt::AxValue{2.5}, budget)->text, "true");
  EXPECT_FALSE(batch_value_text(kBitEnabled, dt::AxValue{std::nan("")}, budget));
  EXPECT_FALSE(batch_value_text(kBitTitle, dt::AxValue{true}, budget));
  EXPECT_EQ(batch_value_text(kBitValue, dt::AxValue{false}, budget)->text, "false");
  NodeReadBudget tight{2, 100, 0};
  EXPECT_EQ(*batch_value_text(kBitValue, dt::AxValue{123.5}, tight), (BoundedText{"12", false}));
}

TEST(BoundedStrings, SemanticReadFailuresAreCountedOrEndTheObservation) {
  QueryStats stats;
  EXPECT_TRUE(record_semantic_read_failure(dt::kAXErrorCannotComplete, "child_label.text", stats));
  EXPECT_TRUE(
      record_semantic_read_failure(dt::kAXErrorInvalidUIElement, "child_label.text", stats));
  EXPECT_TRUE(record_semantic_read_failure(dt::kAXErrorIllegalArgument, "child_label.text", stats));
  EXPECT_EQ(stats.reads.cannot_complete, 1u);
  EXPECT_EQ(stats.reads.native_read_failures, 1u);
  auto disabled = record_semantic_read_failure(dt::kAXErrorAPIDisabled, "child_label.value", stats);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, ErrorCode::PermDenied);
  EXPECT_EQ(disabled.error().message, "Accessibility API was disabled during observation");
  EXPECT_EQ(*disabled.error().details, (json{{"ax_error", -25211},
                                             {"kind", "observation_semantic_read"},
                                             {"phase", "child_label.value"}}));
  auto other = observation_read_error(dt::kAXErrorCannotComplete, "child_label.children");
  EXPECT_EQ(other.code, ErrorCode::AppUnresponsive);
  EXPECT_EQ(other.retry, RetryDisposition::Safe);
}

}  // namespace
}  // namespace tendril::macos
