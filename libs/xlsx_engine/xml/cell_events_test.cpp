#include "xlsx_engine/xml/cell_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xlsx_engine {
namespace {

// Writes down every call the reader makes, one line each.
class Recorder {
 public:
  std::vector<std::string> lines;

  bool stopped() const { return stop_after_ != 0 && lines.size() >= stop_after_; }
  void stop_after(std::size_t calls) { stop_after_ = calls; }

  EngineResult<void> row(const XmlTag& tag) { return note("row " + std::string(tag.name())); }
  EngineResult<void> cell(const XmlTag& tag, bool empty) {
    auto r = read_start_tag_attr(tag, "r");
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == "refused") return std::unexpected(EngineError::workbook("a refused cell"));
    return note(std::string(empty ? "empty cell " : "cell ") + r->value_or("-"));
  }
  EngineResult<void> cell_end() { return note("cell end"); }
  EngineResult<void> part(CellPart part, const XmlTag& tag, bool empty) {
    return note(fmt::format("part {} {}{}", static_cast<int>(part), tag.name(), empty ? "/" : ""));
  }
  EngineResult<void> part_end(CellPart part) {
    return note(fmt::format("part end {}", static_cast<int>(part)));
  }
  void text(std::string_view text) {
    // Pieces of one text arrive as the reader finds them; they are one text here.
    if (!lines.empty() && lines.back().starts_with("text ")) {
      lines.back() += text;
    } else {
      lines.push_back("text " + std::string(text));
    }
  }
  EngineResult<void> outside(const XmlEvent& event) {
    if (event.kind == XmlEventKind::Eof) return note("eof");
    if (event.kind == XmlEventKind::Start)
      return note("outside " + std::string(event.tag().name()));
    return {};
  }

 private:
  EngineResult<void> note(std::string line) {
    lines.push_back(std::move(line));
    return {};
  }
  std::size_t stop_after_ = 0;
};

// Only next(), every event through handle().
std::vector<std::string> by_events(std::string_view xml, CellReferences references) {
  Recorder recorder;
  CellEvents<Recorder> events(recorder, references);
  XmlReader reader(xml);
  while (true) {
    auto event = reader.next();
    if (!event) return {"xml fault"};
    if (auto r = events.handle(*event); !r) {
      recorder.lines.push_back("fault " + r.error().message);
      return recorder.lines;
    }
    if (event->kind == XmlEventKind::Eof) return recorder.lines;
  }
}

std::vector<std::string> by_skim(std::string_view xml, CellReferences references) {
  Recorder recorder;
  XmlReader reader(xml);
  if (auto r = read_cell_events(reader, recorder, references); !r) {
    recorder.lines.push_back("fault " + r.error().message);
  }
  return recorder.lines;
}

constexpr std::string_view kHead = "<worksheet><sheetData>";
constexpr std::string_view kTail = "</sheetData></worksheet>";

std::string sheet(std::string_view rows) {
  return std::string(kHead) + std::string(rows) + std::string(kTail);
}

// The shape every sink relies on, read the same way by next() alone and with the skim.
TEST(CellEvents, RowsCellsPartsAndTheirText) {
  struct Case {
    std::string_view rows;
    CellReferences references;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"<row r=\"1\"><c r=\"A1\"><v>4</v></c><c r=\"B1\"/></row>",
       CellReferences::Kept,
       {"outside worksheet", "outside sheetData", "row row", "cell A1", "part 0 v", "text 4",
        "part end 0", "cell end", "empty cell B1", "eof"}},
      // A phonetic run's text, nested elements and all, is left out; the inline text around
      // it is kept, references resolved.
      {"<row><c r=\"C2\" t=\"inlineStr\"><is><t>a&amp;b</t><rPh><t>x<b>y</b></t></rPh>"
       "<r><rPr><b/></rPr><t>c</t></r></is></c></row>",
       CellReferences::Kept,
       {"outside worksheet", "outside sheetData", "row row", "cell C2", "part 3 is", "part 2 t",
        "text a&b", "part end 2", "part 4 r", "part 5 rPr", "part 5 b/", "part end 5", "part 2 t",
        "text c", "part end 2", "part end 4", "part end 3", "cell end", "eof"}},
      // A formula's text, then its value; a cell's own row and column tags are only tags.
      {"<row><c><f t=\"shared\" si=\"0\">A1+1</f><v>2</v><row/><c/></c></row>",
       CellReferences::Kept,
       {"outside worksheet", "outside sheetData", "row row", "cell -", "part 1 f", "text A1+1",
        "part end 1", "part 0 v", "text 2", "part end 0", "part 5 row/", "part 5 c/", "cell end",
        "eof"}},
      // A malformed character reference where no text is kept: refused only when checked.
      {"<row><c><rPh><t>&#0;</t></rPh></c></row>",
       CellReferences::Kept,
       {"outside worksheet", "outside sheetData", "row row", "cell -", "cell end", "eof"}},
      {"<row><c><rPh><t>&#0;</t></rPh></c></row>",
       CellReferences::Checked,
       {"outside worksheet", "outside sheetData", "row row", "cell -",
        "fault invalid character reference `&#0;`"}},
      {"<row><c><v>&#0;</v></c></row>",
       CellReferences::Ignored,
       {"outside worksheet", "outside sheetData", "row row", "cell -", "part 0 v", "part end 0",
        "cell end", "eof"}},
      // A sink's own fault stops the reading.
      {"<row><c r=\"refused\"/><c r=\"C1\"/></row>",
       CellReferences::Kept,
       {"outside worksheet", "outside sheetData", "row row", "fault a refused cell"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rows));
    const auto xml = sheet(c.rows);
    EXPECT_EQ(by_events(xml, c.references), c.expected);
    EXPECT_EQ(by_skim(xml, c.references), c.expected);
  }
}

TEST(CellEvents, ASinkThatStopsIsGivenNothingMore) {
  Recorder recorder;
  recorder.stop_after(4);
  const auto xml = sheet("<row><c r=\"A1\"><v>1</v></c><c r=\"A2\"><v>2</v></c></row>");
  XmlReader reader(xml);
  ASSERT_TRUE(read_cell_events(reader, recorder));
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"outside worksheet", "outside sheetData",
                                                      "row row", "cell A1"}));
}

// A sink that keeps whole texts is handed them without taking the text itself.
struct Kept {
  CellTexts texts{true};
  std::vector<std::string> values;
  bool stopped() const { return false; }
  EngineResult<void> row(const XmlTag&) { return {}; }
  EngineResult<void> cell(const XmlTag&, bool) {
    texts = CellTexts(true);
    return {};
  }
  EngineResult<void> cell_end() {
    values.push_back(fmt::format("{}|{}|{}{}{}", texts.value, texts.formula, texts.has_value,
                                 texts.has_formula, texts.has_inline));
    return {};
  }
  EngineResult<void> part(CellPart, const XmlTag&, bool) { return {}; }
  CellTexts& kept() { return texts; }
};

TEST(CellEvents, KeptTextsGatherTheCellsValueFormulaAndInlineText) {
  Kept sink;
  const auto xml = sheet(
      "<row><c><f>SUM(A1)</f><v> 3 </v></c><c t=\"inlineStr\"><is><t>a</t><t>b</t></is>"
      "</c><c><f/><v/></c></row>");
  XmlReader reader(xml);
  ASSERT_TRUE(read_cell_events(reader, sink));
  EXPECT_EQ(sink.values, (std::vector<std::string>{" 3 |SUM(A1)|truetruefalse",
                                                   "ab||falsefalsetrue", "||falsetruefalse"}));
}

// Literal line breaks are read as XML reads them, also when a CR LF pair is cut between two
// pieces of text; a CR written as a character reference, or in a CDATA section before a line
// feed outside it, stays.
TEST(CellEvents, LiteralLineBreaksAreReadAsXmlReadsThem) {
  const auto xml = sheet(
      "<row><c><v>a\r\nb\rc\n&#13;d&#13;&#10;e\r<![CDATA[f\r]]>\ng\r\n</v><f>1\r\n+2</f></c>"
      "</row>");
  const std::string want = "a\nb\nc\n\rd\r\ne\nf\n\ng\n|1\n+2|truetruefalse";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, xml.size()}) {
    SCOPED_TRACE(piece);
    std::size_t at = 0;
    XmlReader reader(
        [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
          const std::size_t n = std::min({piece, capacity, xml.size() - at});
          std::copy_n(xml.data() + at, n, buffer);
          at += n;
          return n;
        },
        piece);
    Kept sink;
    ASSERT_TRUE(read_cell_events(reader, sink));
    EXPECT_EQ(sink.values, std::vector<std::string>{want});
  }
}

}  // namespace
}  // namespace xlsx_engine
