#include "xlsx_engine/model/chunk_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "common/json/json.hpp"

namespace xlsx_engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

CellRecord number_cell(std::uint64_t row, std::uint64_t column, double v) {
  CellRecord c;
  c.row = row;
  c.column = column;
  c.value = CellValue{v};
  return c;
}

std::string stored_value(double v) {
  ChunkData chunk;
  chunk.cells.push_back(number_cell(0, 0, v));
  const std::string s = serialize_chunk_data(chunk);
  const std::string prefix = R"({"cells":[{"row":0,"column":0,"value":)";
  EXPECT_TRUE(s.starts_with(prefix)) << s;
  return s.substr(prefix.size(), s.size() - prefix.size() - std::strlen(R"(}],"rows":[]})"));
}

TEST(ChunkData, StoredFloatForms) {
  const struct {
    double value;
    const char* stored;
  } cases[] = {
      {5.0, "5.0"}, {0.0, "0.0"},   {-0.0, "-0.0"}, {-12.0, "-12.0"}, {0.1, "0.1"},
      {1.5, "1.5"}, {1e21, "1e21"}, {kNaN, "null"}, {kInf, "null"},   {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_value(c.value), c.stored) << c.value;
}

// The plain cells written in place and the others written by parts give
// the same shape: styles, texts with and without escapes, every value kind.
TEST(ChunkData, GoldenPlainCells) {
  CellRecord text;
  text.row = 9;
  text.column = 16383;
  text.value = CellValue{std::string("text 12")};
  text.style_index = 4;
  CellRecord escaped = text;
  escaped.value = CellValue{std::string("a\\b")};
  CellRecord tiny = number_cell(1048575, 3, 1e-7);
  tiny.style_index = 0;
  CellRecord styled_empty;
  styled_empty.style_index = 2;
  ChunkData chunk;
  chunk.cells = {text, escaped, tiny, styled_empty, number_cell(1, 2, -2.5)};
  EXPECT_EQ(serialize_chunk_data(chunk),
            R"({"cells":[{"row":9,"column":16383,"value":"text 12","styleIndex":4},)"
            R"({"row":9,"column":16383,"value":"a\\b","styleIndex":4},)"
            R"({"row":1048575,"column":3,"value":1e-7,"styleIndex":0},)"
            R"({"row":0,"column":0,"value":null,"styleIndex":2},)"
            R"({"row":1,"column":2,"value":-2.5}],"rows":[]})");
}

TEST(ChunkData, GoldenStoredText) {
  ChunkData chunk;
  CellRecord rich;
  rich.row = 2;
  rich.column = 1;
  rich.value = CellValue{std::string("a\"b\n\x01\xC3\xA9")};
  rich.formula = "SUM(A1:A2)";
  rich.array_ref = "B3:B4";
  rich.style_index = 7;
  rich.rich = std::vector<RichRun>{
      {"a", true, false, false, false, "#FF0000", 11.0, "Arial", "superscript"},
      {"b", false, true, true, true, {}, {}, {}, {}}};
  CellRecord empty;
  empty.row = 3;
  CellRecord flag;
  flag.row = 3;
  flag.column = 2;
  flag.value = CellValue{true};
  chunk.cells = {number_cell(0, 0, 5.0), rich, empty, flag};
  chunk.rows = {RowProperty{0, 20.0, true, false, 1, true, 3},
                RowProperty{1, {}, false, true, {}, false, {}}};
  EXPECT_EQ(serialize_chunk_data(chunk),
            R"({"cells":[{"row":0,"column":0,"value":5.0},)"
            R"({"row":2,"column":1,"value":"a\"b\n\u0001)"
            "\xC3\xA9"
            R"j(","formula":"SUM(A1:A2)","arrayRef":"B3:B4","styleIndex":7,"rich":[)j"
            R"({"text":"a","bold":true,"italic":false,"underline":false,"strikethrough":false,)"
            R"("color":"#FF0000","size":11.0,"family":"Arial","vertAlign":"superscript"},)"
            R"({"text":"b","bold":false,"italic":true,"underline":true,"strikethrough":true}]},)"
            R"({"row":3,"column":0,"value":null},{"row":3,"column":2,"value":true}],)"
            R"("rows":[{"row":0,"height":20.0,"customHeight":true,"hidden":false,"outlineLevel":1,)"
            R"("collapsed":true,"styleIndex":3},{"row":1,"hidden":true}]})");
  const auto back = deserialize_chunk_data(serialize_chunk_data(chunk));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, chunk);
}

TEST(ChunkData, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(20261231);
  ChunkData chunk;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) v = static_cast<double>(i) / 7.0;
    chunk.cells.push_back(number_cell(i, 0, v));
  }
  const auto back = deserialize_chunk_data(serialize_chunk_data(chunk));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->cells.size(), chunk.cells.size());
  for (std::size_t i = 0; i < chunk.cells.size(); ++i) {
    const double want = std::get<double>(*chunk.cells[i].value);
    const double got = std::get<double>(*back->cells[i].value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << want;
  }
}

TEST(ChunkData, NonFiniteNumberReadsBackAsNoValue) {
  ChunkData chunk;
  chunk.cells.push_back(number_cell(0, 0, kNaN));
  const auto back = deserialize_chunk_data(serialize_chunk_data(chunk));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->cells[0].value.has_value());
}

TEST(ChunkData, TolerantReader) {
  const auto read = [](const char* text) { return deserialize_chunk_data(text); };

  // Object form in any key order, unknown keys skipped, trailing whitespace allowed.
  auto r = read(R"({"rows":[{"hidden":false,"row":4,"extra":[1,2]}],"zzz":{},
      "cells":[{"value":5,"column":1,"row":0,"styleIndex":null,"rich":null,"formula":"A1"},
               {"row":1,"column":0,"value":"5"},{"row":2,"column":0},
               {"row":3,"column":0,"value":-2.5e1},{"row":4,"column":0,"value":false}]}  )"
                "\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->cells.size(), 5u);
  EXPECT_EQ(r->cells[0].value, CellValue{5.0});  // integer 5 reads as the number 5.0
  EXPECT_EQ(r->cells[0].formula, "A1");
  EXPECT_EQ(r->cells[0].style_index, std::nullopt);
  EXPECT_EQ(r->cells[1].value, CellValue{std::string("5")});
  EXPECT_EQ(r->cells[2].value, std::nullopt);
  EXPECT_EQ(r->cells[3].value, CellValue{-25.0});
  EXPECT_EQ(r->cells[4].value, CellValue{false});
  EXPECT_EQ(r->rows, (std::vector<RowProperty>{{4, {}, false, false, {}, false, {}}}));

  // Array form, records in declaration order; trailing optional fields may be missing.
  r = read(R"([[[0,1,3,null,null,2,[["t",true,false,false,false,null,3]]]],)"
           R"([[7,3,true,false,255]]])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cells[0].value, CellValue{3.0});
  EXPECT_EQ(r->cells[0].style_index, 2u);
  ASSERT_TRUE(r->cells[0].rich);
  EXPECT_EQ((*r->cells[0].rich)[0].size, 3.0);  // integer 3 read as a float
  EXPECT_EQ(r->rows[0], (RowProperty{7, 3.0, true, false, 255, false, {}}));

  const struct {
    const char* text;
    const char* error;
  } failures[] = {
      {R"({"cells":[],"cells":[],"rows":[]})", "duplicate field `cells`"},
      {R"({"cells":[]})", "missing field `rows`"},
      {R"({"rows":[]})", "missing field `cells`"},
      {R"({"cells":[{"row":0,"column":0,"value":[1]}],"rows":[]})",
       "data did not match any variant of untagged enum CellValue"},
      {R"({"cells":[{"row":0,"column":0,"value":{}}],"rows":[]})",
       "data did not match any variant of untagged enum CellValue"},
      {R"({"cells":[],"rows":[{"row":0,"hidden":false,"outlineLevel":256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"cells":[{"row":1.5,"column":0}],"rows":[]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"cells":[{"row":0,"column":-1}],"rows":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"cells":[],"rows":[{"row":0}]})", "missing field `hidden`"},
      {R"({"cells":[],"rows":[{"row":0,"hidden":false,"customHeight":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"cells":[{"row":0,"column":0,"row":1}],"rows":[]})", "duplicate field `row`"},
      {R"({"cells":{},"rows":[]})", "invalid type: map, expected a sequence"},
      {R"([])", "invalid length 0, expected struct ChunkData with 2 elements"},
      {R"("chunk")", "invalid type: string \"chunk\", expected struct ChunkData"},
  };
  for (const auto& f : failures) {
    const auto got = read(f.text);
    ASSERT_FALSE(got) << f.text;
    EXPECT_EQ(got.error(), f.error) << f.text;
  }
  EXPECT_FALSE(read(R"({"cells":[],"rows":[]} x)"));
  EXPECT_FALSE(read(R"({"cells":[],"rows":[]}{})"));
  EXPECT_FALSE(read(""));
}

TEST(ChunkData, ReplyFormSortsKeys) {
  CellRecord c = number_cell(2, 1, 5.0);
  c.formula = "A1";
  c.style_index = 0;
  nlohmann::json j = c;
  EXPECT_EQ(pelto::json::dump(j),
            R"({"column":1,"formula":"A1","row":2,"styleIndex":0,"value":5.0})");

  CellRecord empty;
  j = empty;
  EXPECT_EQ(pelto::json::dump(j), R"({"column":0,"row":0,"value":null})");
  j = number_cell(0, 0, kInf);
  EXPECT_EQ(pelto::json::dump(j), R"({"column":0,"row":0,"value":null})");

  RichRun run{"t", false, true, false, false, "#00FF00", 9.5, "Calibri", "baseline"};
  j = run;
  EXPECT_EQ(pelto::json::dump(j),
            R"({"bold":false,"color":"#00FF00","family":"Calibri","italic":true,"size":9.5,)"
            R"("strikethrough":false,"text":"t","underline":false,"vertAlign":"baseline"})");

  j = RowProperty{5, {}, false, false, {}, false, {}};
  EXPECT_EQ(pelto::json::dump(j), R"({"hidden":false,"row":5})");
  j = RowProperty{5, 15.0, true, true, 2, true, 1};
  EXPECT_EQ(pelto::json::dump(j),
            R"({"collapsed":true,"customHeight":true,"height":15.0,"hidden":true,)"
            R"("outlineLevel":2,"row":5,"styleIndex":1})");
}

// What a cell names is held once and put in place by a reader: a shared string with its runs,
// and a shared formula moved to the cell.
class OneGroup final : public StoredCellSources {
 public:
  explicit OneGroup(std::span<const SharedStringView> strings) : StoredCellSources(strings) {}
  std::optional<std::string> shared_formula(std::uint32_t si, std::uint64_t row,
                                            std::uint64_t column) const override {
    if (si != 7) return std::nullopt;
    return "=R" + std::to_string(row) + "C" + std::to_string(column);
  }
};

TEST(ChunkData, NamedTextsAndFormulasArePutInPlace) {
  ChunkData chunk;
  for (const std::uint64_t k : {0, 1, 9}) {
    CellRecord c;
    c.column = k;
    c.shared_string = k;
    chunk.cells.push_back(c);
  }
  CellRecord member = number_cell(2, 3, 4.0);
  member.shared_formula = 7;
  chunk.cells.push_back(member);
  const std::string stored = serialize_chunk_data(chunk);
  EXPECT_NE(stored.find(R"({"row":0,"column":1,"value":null,"sharedString":1})"), std::string::npos)
      << stored;
  EXPECT_NE(stored.find(R"("value":4.0,"sharedFormula":7})"), std::string::npos) << stored;

  RichRun bold;
  bold.text = "bold";
  bold.bold = true;
  const std::vector<RichRun> runs{bold};
  const std::vector<SharedStringView> strings{shared_string_view("plain", nullptr),
                                              shared_string_view("bold", &runs)};
  const OneGroup sources(strings);
  ChunkData expected = *deserialize_chunk_data(stored);
  EXPECT_EQ(expected, chunk);
  for (auto& c : expected.cells) resolve_stored_cell(c, &sources);
  EXPECT_EQ(expected.cells[0].value, CellValue{std::string("plain")});
  EXPECT_EQ(expected.cells[1].rich->size(), 1u);
  EXPECT_FALSE(expected.cells[2].value);  // past the table
  EXPECT_EQ(expected.cells[3].formula, "=R2C3");
  std::string reply;
  for (const auto& c : expected.cells) {
    if (!reply.empty()) reply += ',';
    append_reply_cell(reply, c);
  }
  ChunkReplyText text;
  ASSERT_TRUE(transcode_chunk_to_reply(stored, CellRange{0, 9, 0, 9}, text, &sources));
  EXPECT_EQ(text.cells, reply);

  // Past its budget the reply stops short and says so.
  ReplyBytes budget(16);
  ChunkReplyText bounded;
  bounded.budget = &budget;
  ASSERT_TRUE(transcode_chunk_to_reply(stored, CellRange{0, 9, 0, 9}, bounded, &sources));
  EXPECT_TRUE(budget.exceeded);
}

// A stored number is shown by its text as stored, whether it reads at a glance (a plain decimal)
// or only once converted; a token that does not convert is no number of the chunk.
TEST(ChunkData, StoredNumbersAreVisitedByTheirOwnText) {
  const std::string long_whole(301, '9');
  const struct {
    std::string token;
    bool read;
  } cases[] = {
      {"5", true},      {"-0", true},       {"0.30000000000000004", true},
      {"-2.5e1", true}, {"1E+300", true},   {"007", true},
      {"1.", true},     {long_whole, true}, {"1e400", false},
      {"-", false},     {"1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string text =
        R"({"cells":[{"row":0,"column":0,"value":)" + c.token + R"(}],"rows":[]})";
    std::vector<std::string> tokens;
    const auto visited = for_each_stored_cell(
        text,
        [&](const StoredCellView& v) {
          if (v.kind == CellView::Kind::Number) tokens.emplace_back(v.number_token);
        },
        [&] { tokens.clear(); });
    EXPECT_EQ(visited.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(tokens, std::vector<std::string>{c.token});
    }
  }
}

}  // namespace
}  // namespace xlsx_engine
