#include "xlsx_engine/xml/xml_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {
namespace {

const char* kind_name(XmlEventKind k) {
  switch (k) {
    case XmlEventKind::Start:
      return "Start";
    case XmlEventKind::Empty:
      return "Empty";
    case XmlEventKind::End:
      return "End";
    case XmlEventKind::Text:
      return "Text";
    case XmlEventKind::CData:
      return "CData";
    case XmlEventKind::Reference:
      return "Ref";
    case XmlEventKind::Comment:
      return "Comment";
    case XmlEventKind::ProcessingInstruction:
      return "PI";
    case XmlEventKind::Declaration:
      return "Decl";
    case XmlEventKind::DocType:
      return "DocType";
    case XmlEventKind::Eof:
      return "Eof";
  }
  return "?";
}

// Every event as "Kind:text", adjacent text pieces joined; the last entry
// is "Error:<message>" when reading failed.
std::vector<std::string> events_of(XmlReader& reader) {
  std::vector<std::string> out;
  while (true) {
    auto ev = reader.next();
    if (!ev) {
      out.push_back("Error:" + ev.error().message);
      return out;
    }
    if (ev->kind == XmlEventKind::Eof) return out;
    if (ev->kind == XmlEventKind::Text && !out.empty() && out.back().starts_with("Text:")) {
      out.back() += ev->text;
      continue;
    }
    out.push_back(std::string(kind_name(ev->kind)) + ":" + std::string(ev->text));
  }
}

std::vector<std::string> events_whole(std::string_view doc) {
  XmlReader reader(doc);
  return events_of(reader);
}

// A reader of the document handed over `step` bytes at a time.
XmlReader trickled_reader(std::string_view doc, std::size_t step) {
  return XmlReader(
      [doc, step, pos = std::size_t{0}](
          char* buf, std::size_t cap) mutable -> std::expected<std::size_t, std::string> {
        std::size_t n = std::min({cap, step, doc.size() - pos});
        std::copy_n(doc.data() + pos, n, buf);
        pos += n;
        return n;
      },
      64);
}

std::vector<std::string> events_trickled(std::string_view doc, std::size_t step) {
  XmlReader reader = trickled_reader(doc, step);
  return events_of(reader);
}

const std::string kDocument =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE r [<!ENTITY e \"a > b\"> <!-- ] > -->]>\n"
    "<x:r xmlns:x=\"u\" a='1>2'>"
    "<!-- note --><?app do it?>"
    "<c r=\"A1\" t='s'/><v>1 &lt; 2 &amp;&#x41;&unknown;</v>"
    "<t xml:space=\"preserve\"> a\r\nb </t>"
    "<![CDATA[<not> &markup;]]>"
    "<e \n/></x:r >\n";

TEST(XmlReader, EventsInDocumentOrder) {
  const std::vector<std::string> want = {
      "Decl: version=\"1.0\" encoding=\"UTF-8\"",
      "Text:\r\n",
      "DocType: r [<!ENTITY e \"a > b\"> <!-- ] > -->]",
      "Text:\n",
      "Start:x:r xmlns:x=\"u\" a='1>2'",
      "Comment: note ",
      "PI:app do it",
      "Empty:c r=\"A1\" t='s'",
      "Start:v",
      "Text:1 ",
      "Ref:lt",
      "Text: 2 ",
      "Ref:amp",
      "Ref:#x41",
      "Ref:unknown",
      "End:v",
      "Start:t xml:space=\"preserve\"",
      "Text: a\r\nb ",
      "End:t",
      "CData:<not> &markup;",
      "Empty:e \n",
      "End:x:r",
      "Text:\n",
  };
  EXPECT_EQ(events_whole(kDocument), want);
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    EXPECT_EQ(events_trickled(kDocument, step), want) << "step " << step;
  }
}

TEST(XmlReader, MalformedDocumentsFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a><b></a>", "expected `</b>`, but `</a>` was found"},
      {"<a>", "element `a` is not closed"},
      {"</a>", "unexpected end tag `</a>`"},
      {"<a><!-- x", "comment is not closed"},
      {"<a><![CDATA[x", "CDATA section is not closed"},
      {"<!DOCTYPE a [ <!ENTITY x 'y'> ", "document type declaration is not closed"},
      {"<a b='1", "unexpected end of document in a start tag"},
      {"<", "unexpected end of document after `<`"},
      {"<a>&;</a>", "empty entity reference"},
      {"<a>&amp </a>", "unterminated entity reference"},
      {"<a>&amp", "unterminated entity reference"},
      {"<!ELEMENT a>", "unknown markup"},
      {"<?xml version='1.0'", "processing instruction is not closed"},
      {"</>", "unexpected end tag"},
      {"< a/>", "start tag without a name"},
  };
  for (const auto& [doc, fault] : cases) {
    auto whole = events_whole(doc);
    ASSERT_FALSE(whole.empty()) << doc;
    EXPECT_TRUE(whole.back().starts_with("Error:")) << doc;
    EXPECT_NE(whole.back().find(fault), std::string::npos) << doc << " gave " << whole.back();
    EXPECT_EQ(events_trickled(doc, 1), whole) << doc;
  }
}

TEST(XmlReader, ErrorOffsetAndSourceFailure) {
  XmlReader reader(std::string_view("<a><b></c></a>"));
  ASSERT_TRUE(reader.next());
  ASSERT_TRUE(reader.next());
  auto bad = reader.next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset, 6u);

  int calls = 0;
  XmlReader failing([&](char* buf, std::size_t) -> std::expected<std::size_t, std::string> {
    if (calls++ == 0) {
      std::copy_n("<a>tex", 6, buf);
      return 6;
    }
    return std::unexpected(std::string("Invalid checksum"));
  });
  auto events = events_of(failing);
  EXPECT_EQ(events.back(), "Error:Invalid checksum");
}

TEST(XmlReader, BillionLaughsIsNeverExpanded) {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&" + prev + ";";
    doc += "\">\n";
  }
  doc += "]>\n<lolz>&lol9;</lolz>";
  auto started = std::chrono::steady_clock::now();
  auto events = events_whole(doc);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_EQ(events.size(), 7u);
  EXPECT_TRUE(events[2].starts_with("DocType: lolz [")) << events[2];
  EXPECT_EQ(events[5], "Ref:lol9");
  EXPECT_EQ(resolve_text_reference("lol9").value(), "&lol9;");
  EXPECT_EQ(events_trickled(doc, 5), events);
}

TEST(XmlReader, LargeTokensAcrossManyRefills) {
  std::string big(300000, 'x');
  std::string doc = "<a v='" + big + "'><!--" + big + "-->" + big + "</a>";
  auto events = events_trickled(doc, 4096);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].size(), std::string("Start:a v=''").size() + big.size());
  EXPECT_EQ(events[2], "Text:" + big);
}

// The events of a document read with next() alone, or with a skim before every next() while
// inside the root element, the pieces of each text joined; the last entry is the fault with its
// offset.
std::vector<std::string> tags_of(std::string_view doc, bool skim, std::size_t step) {
  struct Sink final : XmlTagSink {
    std::vector<std::string>* out = nullptr;
    bool on_tag(XmlEventKind kind, std::string_view text) override {
      out->push_back(std::string(kind_name(kind)) + ":" + std::string(text));
      return true;
    }
    bool on_text(std::string_view piece) override {
      if (out->empty() || !out->back().starts_with("Text:")) out->push_back("Text:");
      out->back() += piece;
      return true;
    }
  };
  XmlReader reader = trickled_reader(doc, step);
  std::vector<std::string> out;
  Sink sink;
  sink.out = &out;
  while (true) {
    if (skim && reader.open_depth() >= 1) reader.skim(sink, 1);
    auto ev = reader.next();
    if (!ev) {
      out.push_back(fmt::format("Error:{}@{}", ev.error().message, ev.error().offset));
      return out;
    }
    if (ev->kind == XmlEventKind::Eof) return out;
    if (ev->kind == XmlEventKind::Text) {
      sink.on_text(ev->text);
      continue;
    }
    out.push_back(std::string(kind_name(ev->kind)) + ":" + std::string(ev->text));
  }
}

// A skim hands over the tags and texts next() would give, in order, leaves the rest to
// next(), and never hides or moves a fault, wherever the buffer is cut.
TEST(XmlReader, SkimGivesTheTagsAndTextsNextGives) {
  const std::string body =
      "<row r=\"1\"><c r=\"A1\" t='a>b'><v>1</v></c><c/><c \n s=\"2\"/>"
      "<x:c r=\"B1\"><x:is><x:t>a &gt; b</x:t></x:is></x:c ></row>"
      "<!-- note --><?pi x?><c><v><![CDATA[<5>]]></v></c><c>t&amp;</c><c>a > b</c>";
  std::vector<std::string> docs = {"<root>" + body + "</root>"};
  for (const char* bad : {"<c><v>1</c>", "<c>&amp</c>", "<c><></c>", "<c>", "<c a='1>", "</c>",
                          "<c>&;</c>", "<c><!-- x", "<c></d></c>"}) {
    docs.push_back("<root>" + body + bad + "</root>");
  }
  // Tags whose quoted '>' and quotes of both kinds fall at every place in a block of sixteen.
  std::string quoted = "<root>";
  for (int pad = 0; pad < 40; ++pad) {
    const std::string x(static_cast<std::size_t>(pad), 'x');
    quoted += "<c r=\"" + x + ">\" t='>\"' u=\"'>'\"><v a='" + x + "'>" + x + "</v ></c>";
    quoted += "<c" + x + " r='>" + x + "\"'/>";
  }
  docs.push_back(quoted + "</root>");
  // Texts, references, quotes in text and tags that end at every place of the blocks of sixteen
  // bytes the skim classes, or run past several.
  std::string windowed = "<root>";
  for (int pad = 0; pad < 70; ++pad) {
    const std::string x(static_cast<std::size_t>(pad), 'x');
    windowed += "<c r=\"A1\"><v>" + x + "</v></c><c><is><t>" + x.substr(0, pad % 9) +
                "\"it's\" &amp; " + x + "</t></is></c><c r=\"" + x + "\" t='s'/><c a=\"" +
                std::string(static_cast<std::size_t>(pad) + 50, 'y') + "'\">&lt;" + x + "</c>";
  }
  docs.push_back(windowed + "</root>");
  std::string many = "<root>";
  for (int i = 0; i < 300; ++i) many += body;
  docs.push_back(many + "</root><after/>");
  for (const auto& doc : docs) {
    const auto want = tags_of(doc, false, 100000);
    for (std::size_t step : {1u, 5u, 64u, 333u, 100000u}) {
      EXPECT_EQ(tags_of(doc, true, step), want) << doc.substr(0, 200) << " step " << step;
    }
  }
}

std::optional<std::string> attr(std::string_view body, std::string_view name,
                                std::string* error = nullptr) {
  auto r = read_start_tag_attr(XmlTag(body), name);
  if (!r) {
    EXPECT_EQ(r.error().kind, EngineError::Kind::Workbook);
    if (error) *error = r.error().message;
    return "<error>";
  }
  return *r;
}

TEST(XmlAttributes, LazyScanByLocalName) {
  EXPECT_EQ(attr("c r=\"A1\" s='3' t=\"s\"", "s"), "3");
  EXPECT_EQ(attr("sheet name=\"A &amp; B\" r:id=\"rId1\"", "id"), "rId1");
  EXPECT_EQ(attr("sheet name=\"A &amp; B\" r:id=\"rId1\"", "name"), "A & B");
  EXPECT_EQ(attr("x v='&#65;&#x42;&lt;&gt;&quot;&apos;'", "v"), "AB<>\"'");
  EXPECT_EQ(attr("x a:v='1' b:v='2'", "v"), "1");
  EXPECT_EQ(attr("x\n\tv = \"sp aced\"", "v"), "sp aced");
  EXPECT_EQ(attr("x v='1'", "V"), std::nullopt);
  EXPECT_EQ(attr("x", "v"), std::nullopt);

  std::string error;
  EXPECT_EQ(attr("x a='1' a='2' v='3'", "v", &error), "<error>");
  EXPECT_NE(error.find("duplicated attribute `a`"), std::string::npos) << error;
  // Long tags: repeats are found however far apart, and distinct names pass.
  const std::string many = "x a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9=''";
  EXPECT_EQ(attr(many + " a1='' v='1'", "v", &error), "<error>");
  EXPECT_NE(error.find("duplicated attribute `a1`"), std::string::npos) << error;
  EXPECT_EQ(attr(many + " a9='' v='1'", "v", &error), "<error>");
  EXPECT_NE(error.find("duplicated attribute `a9`"), std::string::npos) << error;
  EXPECT_EQ(attr(many + " v='1'", "v"), "1");
  // A repeat after the wanted attribute is never scanned.
  EXPECT_EQ(attr("x v='3' a='1' a='2'", "v"), "3");
  // A malformed attribute fails only when the scan reaches it.
  EXPECT_EQ(attr("x v='1' broken", "v"), "1");
  EXPECT_EQ(attr("x broken v='1'", "v", &error), "<error>");
  EXPECT_EQ(attr("x v=1", "v", &error), "<error>");
  EXPECT_EQ(attr("x v='1'w='2'", "w", &error), "<error>");
  EXPECT_EQ(attr("x v='a &nbsp; b'", "v", &error), "<error>");
  EXPECT_NE(error.find("nbsp"), std::string::npos);
  EXPECT_EQ(attr("x v='&#0;'", "v", &error), "<error>");
}

// One scan for two names gives what two single reads give in turn: the same
// values, and the fault the first failing read would meet.
TEST(XmlAttributes, OneScanForSeveralNamesMatchesReadsInTurn) {
  const std::vector<std::string> bodies = {
      "c r=\"A1\" s='3' t=\"s\"",
      "c s='3' r='B2'",
      "c t='n'",
      "c a:r='1' r='2' s='&lt;'",
      "c r='A1' s='x &nbsp;'",
      "c s='&nbsp;' r='A1'",
      "c s='&nbsp;' broken r='A1'",
      "c r='A1' broken",
      "c s='1' s='2' r='A1'",
      "c r='A1' s='1' s='2'",
      "c broken",
      "c a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a1='' r='1'",
  };
  const auto single = [](const XmlTag& tag, std::string_view name) -> std::string {
    auto v = read_start_tag_attr(tag, name);
    if (!v) return "error: " + v.error().message;
    return *v ? **v : "<none>";
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const XmlTag tag(body);
    std::string expected;
    for (std::string_view name : {"r", "s"}) {
      const auto one = single(tag, name);
      expected += one + "|";
      if (one.starts_with("error: ")) {
        expected = one;
        break;
      }
    }
    StartTagAttrs<2> attrs;
    std::string got;
    if (auto read = attrs.read(tag, {"r", "s"}); !read) {
      got = "error: " + read.error().message;
    } else {
      for (std::size_t i = 0; i < 2; ++i) got += std::string(attrs[i].value_or("<none>")) + "|";
    }
    EXPECT_EQ(got, expected);
  }
}

// The plain read of a tag's attributes, looked at through masks for most lengths, gives what
// it gives byte by byte wherever the bytes that decide it fall.
TEST(XmlAttributes, PlainReadAtEveryLength) {
  static constexpr std::array<std::string_view, 2> kNames{"r", "s"};
  const auto plain = [](const std::string& text) -> std::string {
    std::array<std::optional<std::string_view>, 2> values;
    if (!read_plain_attributes(text, kNames, values)) return "refused";
    return std::string(values[0].value_or("-")) + "|" + std::string(values[1].value_or("-"));
  };
  for (std::size_t fill = 0; fill < 72; ++fill) {
    const std::string v(fill, 'v');
    SCOPED_TRACE(fill);
    EXPECT_EQ(plain(" r=\"" + v + "\" s='x'"), v + "|x");
    EXPECT_EQ(plain(" x:s='" + v + "'\t\nr=\"it's\"  "), "it's|" + v);
    EXPECT_EQ(plain(" a=\"" + v + "\" r='\"'"), "\"|-");
    EXPECT_EQ(plain(" a=\"" + v + ">/=\""), "-|-");
    for (const std::string& refused :
         {" r=\"" + v + "&\"", " r=\"" + v + "\"s='x'", " r =\"" + v + "\"", " r=\"" + v, " r=" + v,
          " r/s=\"" + v + "\"", " r=\"" + v + "\" r='x'", " r=\"" + v + "'", "r=\"" + v + "\"",
          " r=\"" + v + "\" =''", " r=\"" + v + "\" s"}) {
      EXPECT_EQ(plain(refused), "refused") << refused;
    }
  }
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += fmt::format(" a{}='1'", i);
  EXPECT_EQ(plain(nine), "refused");
  EXPECT_EQ(plain(nine.substr(0, 8 * 7)), "-|-");
}

TEST(XmlAttributes, TextReferences) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"lt", "<"},        {"gt", ">"},          {"amp", "&"},
      {"apos", "'"},      {"quot", "\""},       {"#65", "A"},
      {"#x41", "A"},      {"#xe9", "\xc3\xa9"}, {"#x1F600", "\xf0\x9f\x98\x80"},
      {"nbsp", "&nbsp;"}, {"AMP", "&AMP;"},
  };
  for (const auto& [ref, want] : ok) EXPECT_EQ(resolve_text_reference(ref).value(), want) << ref;
  for (const char* bad : {"#0", "#xD800", "#x110000", "#xZZ", "#", "#x", "#12a"}) {
    auto r = resolve_text_reference(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, EngineError::Kind::Workbook);
  }
}

}  // namespace
}  // namespace xlsx_engine
