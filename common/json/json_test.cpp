#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace pelto::json {
namespace {

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Value{};
}

std::string read_error(std::string_view text, auto reader) {
  auto r = reader(parsed(text));
  if (r) return "accepted";
  return r.error().message;
}

TEST(JsonParse, KeepsRepeatsOrderAndNumberKinds) {
  Value v = parsed(R"({"b":1,"a":-2,"b":5000.0,"c":[1e2,-0,18446744073709551616]})");
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[2].first, "b");
  EXPECT_EQ(v.members[0].second.kind, Value::Kind::Unsigned);
  EXPECT_EQ(v.members[1].second.kind, Value::Kind::Integer);
  EXPECT_EQ(v.members[2].second.kind, Value::Kind::Float);
  EXPECT_EQ(v.find("b")->unsigned_number, 1u);
  const auto& c = v.find("c")->items;
  ASSERT_EQ(c.size(), 3u);
  for (const auto& item : c) EXPECT_EQ(item.kind, Value::Kind::Float);
  EXPECT_EQ(v.find("missing"), nullptr);
}

TEST(JsonParse, RefusesBadText) {
  for (std::string_view text : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{\"a\" 1}", "\"\xff\""}) {
    auto v = parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_FALSE(v.error().message.empty());
    EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
  }
  EXPECT_TRUE(parse("  {\"a\":1}\n ").has_value());
}

TEST(JsonParse, BoundsDepth) {
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "JSON nested deeper than 512 levels");
  EXPECT_FALSE(parse_nlohmann(deep).has_value());
}

TEST(JsonErrors, DescribeUnexpected) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"5000.0", "floating point `5000.0`"},
      {"0.5", "floating point `0.5`"},
      {"1e-7", "floating point `1e-7`"},
      {"1.5e300", "floating point `1.5e300`"},
      {"0.0001", "floating point `0.0001`"},
      {"-0", "floating point `-0.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"0.1", "floating point `0.1`"},
      {"-1", "integer `-1`"},
      {"7", "integer `7`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"{}", "map"},
      {"[]", "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unexpected(parsed(c.text)), c.want) << c.text;
}

TEST(JsonErrors, BuilderWording) {
  using Names = std::array<std::string_view, 3>;
  Names names{"node", "client", "dual"};
  std::span<const std::string_view> all(names);
  EXPECT_EQ(unknown_variant("admin", all).message,
            "unknown variant `admin`, expected one of `node`, `client`, `dual`");
  EXPECT_EQ(unknown_variant("admin", all.first(2)).message,
            "unknown variant `admin`, expected `node` or `client`");
  EXPECT_EQ(unknown_variant("admin", all.first(1)).message,
            "unknown variant `admin`, expected `node`");
  EXPECT_EQ(unknown_variant("admin", all.first(0)).message,
            "unknown variant `admin`, there are no variants");
  EXPECT_EQ(unknown_field("mode", all).message,
            "unknown field `mode`, expected one of `node`, `client`, `dual`");
  EXPECT_EQ(unknown_field("mode", all.first(2)).message,
            "unknown field `mode`, expected `node` or `client`");
  EXPECT_EQ(unknown_field("mode", all.first(0)).message,
            "unknown field `mode`, there are no fields");
  EXPECT_EQ(invalid_length(12, "struct NodeConfig with 22 elements").message,
            "invalid length 12, expected struct NodeConfig with 22 elements");
  EXPECT_EQ(duplicate_field("x").message, "duplicate field `x`");
  EXPECT_EQ(missing_field("x").message, "missing field `x`");
  EXPECT_EQ(invalid_value(parsed("-1"), "u64").message,
            "invalid value: integer `-1`, expected u64");
}

TEST(JsonScalars, ReadersTable) {
  struct Case {
    std::string_view text;
    std::string (*run)(std::string_view);
    std::string_view want;
  };
  auto u64 = [](std::string_view t) { return read_error(t, read_u64); };
  auto u32 = [](std::string_view t) { return read_error(t, read_u32); };
  auto u8 = [](std::string_view t) { return read_error(t, read_u8); };
  auto i32 = [](std::string_view t) { return read_error(t, read_i32); };
  auto i64 = [](std::string_view t) { return read_error(t, read_i64); };
  auto f64 = [](std::string_view t) { return read_error(t, read_f64); };
  auto str = [](std::string_view t) { return read_error(t, read_string); };
  auto opt = [](std::string_view t) { return read_error(t, read_optional_string); };
  auto boolean = [](std::string_view t) { return read_error(t, read_bool); };
  const Case cases[] = {
      {"0", u64, "accepted"},
      {"18446744073709551615", u64, "accepted"},
      {"5000.0", u64, "invalid type: floating point `5000.0`, expected u64"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {R"("7")", u64, R"(invalid type: string "7", expected u64)"},
      {"4294967295", u32, "accepted"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"-2147483648", i32, "accepted"},
      {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
      {"3", f64, "accepted"},
      {"-3", f64, "accepted"},
      {"true", f64, "invalid type: boolean `true`, expected f64"},
      {"1", str, "invalid type: integer `1`, expected a string"},
      {"null", str, "invalid type: null, expected a string"},
      {"null", opt, "accepted"},
      {"[]", opt, "invalid type: sequence, expected a string"},
      {"{}", boolean, "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.want) << c.text;
  EXPECT_EQ(*read_i32(parsed("-5")), -5);
  EXPECT_EQ(*read_f64(parsed("-3")), -3.0);
  EXPECT_EQ(*read_optional_string(parsed("\"x\"")), std::optional<std::string>("x"));
}

struct Point {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::string label = "none";
};

const std::array<Field<Point>, 3> kPointFields{
    field("x", &Point::x),
    field("y", &Point::y),
    field("label", &Point::label).defaulted(),
};

std::string read_point(std::string_view text) {
  auto p = read_record(parsed(text), "struct Point", kPointFields);
  if (!p) return p.error().message;
  return std::to_string(p->x) + "," + std::to_string(p->y) + "," + p->label;
}

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"y":2,"x":1})", "1,2,none"},
      {R"({"x":1,"y":2,"label":"a","extra":[{}],"extra":0})", "1,2,a"},
      {R"({"x":1,"x":2,"y":3})", "duplicate field `x`"},
      // Errors come in source order: the bad value before the later duplicate.
      {R"({"y":-1,"x":1,"x":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"x":1,"y":2,"y":"bad"})", "duplicate field `y`"},
      {R"({"label":"a"})", "missing field `x`"},
      {R"({"x":5000.0,"y":1})", "invalid type: floating point `5000.0`, expected u64"},
      {R"([1,2])", "1,2,none"},
      {R"([1,2,"b"])", "1,2,b"},
      {R"([1])", "invalid length 1, expected struct Point with 3 elements"},
      {R"([])", "invalid length 0, expected struct Point with 3 elements"},
      {R"([1,2,"b",4])", "invalid length 4, expected fewer elements in array"},
      {R"("p")", R"(invalid type: string "p", expected struct Point)"},
      {"null", "invalid type: null, expected struct Point"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_point(c.text), c.want) << c.text;
}

TEST(JsonRecord, StrictRecordsRefuseUnknownMembersInSourceOrder) {
  const auto read = [](std::string_view text) -> std::string {
    auto p = read_strict_record(parsed(text), "struct Point", kPointFields);
    if (!p) return p.error().message;
    return std::to_string(p->x) + "," + std::to_string(p->y) + "," + p->label;
  };
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"y":2,"x":1})", "1,2,none"},
      {R"({"x":1,"y":2,"z":0})", "unknown field `z`, expected one of `x`, `y`, `label`"},
      {R"({"z":0,"x":1,"x":2})", "unknown field `z`, expected one of `x`, `y`, `label`"},
      {R"({"x":1,"x":2,"z":0})", "duplicate field `x`"},
      {R"({"x":-1,"z":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"x":1,"z":0})", "unknown field `z`, expected one of `x`, `y`, `label`"},
      {R"({"x":1})", "missing field `y`"},
      {R"([1,2])", "invalid type: sequence, expected struct Point"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

struct Tagged {
  std::optional<std::string> name;
  std::vector<std::uint8_t> levels;
  bool flag = true;
};

TEST(JsonRecord, MemberTypesChooseTheirReaders) {
  static const std::array<Field<Tagged>, 3> kFields{
      field("name", &Tagged::name),
      field("levels", &Tagged::levels),
      field("flag", &Tagged::flag).defaulted_in_objects(),
  };
  auto read = [](std::string_view text) -> std::string {
    auto t = read_record(parsed(text), "struct Tagged", kFields);
    if (!t) return t.error().message;
    std::string out = t->name.value_or("-");
    for (auto l : t->levels) out += "," + std::to_string(l);
    return out + (t->flag ? ",on" : ",off");
  };
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {R"({"name":"a","levels":[1,2]})", "a,1,2,on"},
      {R"({"name":null,"levels":[],"flag":false})", "-,off"},
      {R"({"levels":[]})", "missing field `name`"},
      {R"({"name":1,"levels":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","levels":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","levels":{}})", "invalid type: map, expected a sequence"},
      {R"(["a",[3],false])", "a,3,off"},
      {R"(["a",[3]])", "invalid length 2, expected struct Tagged with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

TEST(JsonRecord, UnitVariantsByNameOrSingleKeyMap) {
  static constexpr std::array<std::string_view, 3> kNames = {"off", "on-miss", "always"};
  const UnitVariants plain{kNames};
  const UnitVariants lenient{kNames, "enum Ask", "unit", true};
  auto read = [](std::string_view text, const UnitVariants& form) -> std::string {
    auto i = read_unit_variant(parsed(text), form);
    return i ? std::to_string(*i) : i.error().message;
  };
  struct Case {
    std::string_view text;
    const UnitVariants& form;
    std::string_view want;
  };
  const Case cases[] = {
      {R"("always")", plain, "2"},
      {R"({"on-miss":null})", plain, "1"},
      {R"("never")", plain, "unknown variant `never`, expected one of `off`, `on-miss`, `always`"},
      {R"({})", plain, "invalid value: map, expected map with a single key"},
      {R"({"off":{}})", plain, "invalid type: map, expected unit variant"},
      {R"({"off":{}})", lenient, "0"},
      {R"({"off":true})", lenient, "invalid type: boolean `true`, expected unit"},
      {R"(3)", plain, "invalid type: integer `3`, expected string or map"},
      {R"([])", lenient, "invalid type: sequence, expected enum Ask"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.form), c.want) << c.text;
}

TEST(JsonConvert, KeepsNumberKindsAndLastRepeat) {
  Value v = parsed(R"({"b":1,"a":5000.0,"n":-3,"b":2,"s":[true,null]})");
  nlohmann::json j = to_nlohmann(v);
  EXPECT_TRUE(j["a"].is_number_float());
  EXPECT_TRUE(j["b"].is_number_unsigned());
  EXPECT_EQ(j["b"], 2);
  EXPECT_EQ(dump(j), R"({"a":5000.0,"b":2,"n":-3,"s":[true,null]})");
  nlohmann::ordered_json o = to_ordered(v);
  EXPECT_EQ(dump(o), R"({"b":2,"a":5000.0,"n":-3,"s":[true,null]})");

  Value back = from_nlohmann(nlohmann::json{{"k", 5}, {"m", -5}, {"f", 1.0}});
  EXPECT_EQ(back.find("k")->kind, Value::Kind::Unsigned);
  EXPECT_EQ(back.find("m")->kind, Value::Kind::Integer);
  EXPECT_EQ(back.find("f")->kind, Value::Kind::Float);
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  Value from_o = from_ordered(ordered);
  EXPECT_EQ(from_o.members[0].first, "z");
}

TEST(JsonWrite, ReplacesInvalidUtf8AndOrdersKeys) {
  nlohmann::json j;
  j["z"] = std::string(
      "a\xff"
      "b");
  j["a"] = 1;
  EXPECT_EQ(dump(j),
            "{\"a\":1,\"z\":\"a\xEF\xBF\xBD"
            "b\"}");
  nlohmann::ordered_json o;
  o["z"] = std::string("\xc3");
  o["a"] = 1;
  EXPECT_EQ(dump(o), "{\"z\":\"\xEF\xBF\xBD\",\"a\":1}");
  EXPECT_EQ(dump_pretty(o, 2), "{\n  \"z\": \"\xEF\xBF\xBD\",\n  \"a\": 1\n}");
}

// parse_nlohmann reads the common texts in one pass and hands the rest to the strict reader:
// either way the tree, its number kinds (compared through dump, where 5 and 5.0 differ) and the
// error text are the strict reader's.
TEST(JsonWrite, ParseNlohmannGivesTheStrictReadersTreeAndErrors) {
  const std::string texts[] = {
      R"({"type":"event","event":"node.invoke.request","payload":{"id":"a","params":{"x":1}}})",
      R"([0, 1, -1, 1234567890123456789, 9999999999999999999, -999999999999999999])",
      "[18446744073709551615]",
      "[18446744073709551616]",
      "[-9223372036854775808]",
      "[-9223372036854775809]",
      "[99999999999999999999]",
      "[-0]",
      "[-0.0]",
      "[0.0]",
      R"([1.5, 1e3, 1E-7, 2.5e+300, 5e-324, 0.1, 123456789012345678901234.5, -2.25])",
      "[1e400]",
      "[1e-400]",
      R"({"a":1,"a":2,"b":{"a":[{},[]]}})",
      R"("plain \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20ac \uFFFF")",
      R"("\ud83d\ude00 pair" )",
      R"("\ud83d alone")",
      R"(["\uD83D\uDE00", "\udbff\udfff", "\ud800\udc00"])",
      R"("\ude00 low first")",
      R"("\ud83d\u0041")",
      R"("\ud83d\n")",
      R"("\ud83d)",
      "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "\"\xC3\"",              // cut short
      "\"\xC0\x80\"",          // overlong
      "\"\xED\xA0\x80\"",      // a surrogate
      "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
      "\"tab\tinside\"",
      "\xEF\xBB\xBF{\"bom\":true}",
      " \t\r\n[true,false,null] \n",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[-]",
      "[1e]",
      "[+1]",
      "[1 2]",
      "tru",
      "nul",
      "{} x",
      "",
      "   ",
      "[\"\\x\"]",
      "[\"\\u12G4\"]",
      "{1:2}",
      "[NaN]",
      "[1true]",
      "[-01]",
      "\"unterminated",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto strict = parse(text);
    const auto read = parse_nlohmann(text);
    ASSERT_EQ(read.has_value(), strict.has_value());
    if (strict) {
      EXPECT_EQ(dump(*read), dump(to_nlohmann(*strict)));
    } else {
      EXPECT_EQ(read.error().message, strict.error().message);
    }
  }
  std::string deep(70, '[');
  deep += std::string(70, ']');
  ASSERT_TRUE(parse_nlohmann(deep).has_value());
  EXPECT_EQ(dump(*parse_nlohmann(deep)), dump(to_nlohmann(*parse(deep))));
}

TEST(JsonWrite, ParseNlohmannReturnsErrors) {
  auto ok = parse_nlohmann(R"({"a":[1,2.5]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)["a"][1].is_number_float());
  auto bad = parse_nlohmann("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message.empty());
}

}  // namespace
}  // namespace pelto::json

namespace pelto::json {
namespace {

// Replies are compared byte for byte with what peers produce.
TEST(JsonWriter, NumberAndStringFormsMatchThePeers) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {0.1, "0.1"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.5e300, "1.5e300"},
      {-2.25, "-2.25"},
      {0.0, "0.0"},
      {4.1752050594835e+78, "4.1752050594835e78"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(nlohmann::json(c.d)), c.text) << c.d;
  }
  EXPECT_EQ(dump(nlohmann::json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump(nlohmann::json(std::nan(""))), "null");
  EXPECT_EQ(dump(nlohmann::json("a\"\\\x01\x1f\x7f/é\n")), "\"a\\\"\\\\\\u0001\\u001f\x7f/é\\n\"");
  EXPECT_EQ(dump(nlohmann::json("\xed\xa0\x80x")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\"");
  EXPECT_EQ(dump(nlohmann::json::parse(R"({"b":[],"a":{}})")), R"({"a":{},"b":[]})");
}

// Strings are copied in runs found many bytes at a time and written in slices; each escape
// and each code point must come out the same wherever it falls against those widths.
TEST(JsonWrite, EscapesTheSameAtEveryOffset) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {"\x7f", "\x7f"},
      {"é", "é"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const std::size_t offsets[] = {0, 1, 15, 16, 17, 31, 16381, 16382, 16383, 16384, 16385};
  for (const auto& c : cases) {
    for (const std::size_t at : offsets) {
      SCOPED_TRACE(testing::Message() << "offset " << at << " of " << c.out);
      const std::string plain(at, 'a');
      const std::string tail = "bcd\"" + std::string(40, 'e') + "\\f";
      std::string out = "[";
      append_string(out, plain + c.in + tail);
      EXPECT_EQ(out, "[\"" + plain + c.out + "bcd\\\"" + std::string(40, 'e') + "\\\\f\"");
      // At the very end too, where a sequence may be cut short.
      out.clear();
      append_string(out, plain + c.in);
      EXPECT_EQ(out, "\"" + plain + c.out + "\"");
    }
  }
  // Every byte escaped, longer than a slice: the widest output a slice can take.
  std::string wide;
  std::string expected = "\"";
  for (int i = 0; i < 40000; ++i) {
    wide += "\x01\"";
    expected += "\\u0001\\\"";
  }
  std::string out;
  append_string(out, wide);
  EXPECT_EQ(out, expected + "\"");
}

}  // namespace
}  // namespace pelto::json
