#pragma once
// The one reader of a worksheet's cells. It knows the shape every reader of a sheet shares:
// where a row and a cell begin and end, which part of a cell (its value, formula or inline text)
// a text belongs to, and the phonetic runs, whose text is left out. The readers built on it (the
// index, the sheet's metadata, conversion and recalculation) keep in their sink only what they
// take from a cell: the attributes they read, with the checks they need, and what they make of
// the text.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

// The most text one cell may hold, its value, formula and inline text together: a part of a
// few kilobytes can inflate to a cell of gigabytes, which no reader takes.
inline constexpr std::size_t kCellTextLimit = std::size_t(1) << 20;

// A start or end tag inside a cell, by its local name.
enum class CellPart : std::uint8_t {
  Value,         // v
  Formula,       // f
  Text,          // t, a piece of inline text
  InlineString,  // is
  Run,           // r, a formatted run of inline text
  Other,         // a run's properties, or anything else
};

// A cell's texts as the readers that keep them whole take them: its value, formula and inline
// text, each with whether its element was there. The reader opens and closes them for a sink
// that hands them over (kept()), and the text goes to the one open.
struct CellTexts {
  std::string value;
  std::string formula;
  std::string inline_text;
  bool has_value = false;
  bool has_formula = false;
  bool has_inline = false;

  CellTexts() = default;
  // With `inline_as_value`, inline text is kept in `value`.
  explicit CellTexts(bool inline_as_value) : inline_as_value_(inline_as_value) {}

  void open(CellPart part, bool empty) {
    switch (part) {
      case CellPart::Value:
        if (empty) break;
        has_value = true;
        into_ = &CellTexts::value;
        break;
      case CellPart::Formula:
        has_formula = true;
        if (!empty) into_ = &CellTexts::formula;
        break;
      case CellPart::Text:
        if (empty) break;
        has_inline = true;
        into_ = inline_as_value_ ? &CellTexts::value : &CellTexts::inline_text;
        break;
      case CellPart::InlineString:
        has_inline = true;
        break;
      default:
        break;
    }
  }
  void close(CellPart part) {
    if (part == CellPart::Value || part == CellPart::Formula || part == CellPart::Text) {
      into_ = nullptr;
    }
  }
  void append(std::string_view text) {
    if (into_) (this->*into_).append(text);
  }

 private:
  bool inline_as_value_ = false;
  // A member, not a pointer into this object, so a copy keeps its own.
  std::string CellTexts::* into_ = nullptr;
};

// What a sink may take beyond the calls it must.
template <class Sink>
inline constexpr bool kKeepsCellTexts = requires(Sink& s) {
  { s.kept() } -> std::same_as<CellTexts&>;
};
template <class Sink>
inline constexpr bool kTakesPartEnds = requires(Sink& s, CellPart part) {
  { s.part_end(part) } -> std::same_as<EngineResult<void>>;
};
template <class Sink>
inline constexpr bool kTakesText =
    kKeepsCellTexts<Sink> || requires(Sink& s, std::string_view text) { s.text(text); };
template <class Sink>
inline constexpr bool kTakesOutside = requires(Sink& s, const XmlEvent& event) {
  { s.outside(event) } -> std::same_as<EngineResult<void>>;
};

// What a cell reader's sink takes:
//   row(tag)               a row's start tag, outside cells
//   cell(tag, empty)       a cell's start tag; an empty one has no cell_end
//   cell_end()             the end of a cell
//   part(part, tag, empty) a start tag inside a cell, outside phonetic runs
//   stopped()              true once the sink wants no more (cancelled, or done)
// It may take:
//   kept()                 the open cell's CellTexts, which the reader fills, or
//   text(text)             the text of the cell's open value, formula or t element
//   part_end(part)         the end tag of a part
//   outside(event)         every other event outside cells, references unresolved, and the end
template <class Sink>
concept CellEventSink = requires(Sink& s, const XmlTag& tag, CellPart part, bool empty) {
  { s.row(tag) } -> std::same_as<EngineResult<void>>;
  { s.cell(tag, empty) } -> std::same_as<EngineResult<void>>;
  { s.cell_end() } -> std::same_as<EngineResult<void>>;
  { s.part(part, tag, empty) } -> std::same_as<EngineResult<void>>;
  { std::as_const(s).stopped() } -> std::same_as<bool>;
};

inline CellPart cell_part_of(std::string_view local_name) {
  if (local_name.size() == 1) {
    switch (local_name[0]) {
      case 'v':
        return CellPart::Value;
      case 'f':
        return CellPart::Formula;
      case 't':
        return CellPart::Text;
      case 'r':
        return CellPart::Run;
      default:
        return CellPart::Other;
    }
  }
  return local_name == "is" ? CellPart::InlineString : CellPart::Other;
}

// Which character references inside a cell are resolved, and so refused when malformed.
enum class CellReferences : std::uint8_t {
  Kept,     // those in text the sink is given
  Checked,  // every one, kept or not
  Ignored,  // none: the sink takes no text
};

// Fed the events next() reads (handle) and, as a tag sink, those a skim passes over. A sink may
// hold its own CellEvents, so the sink is checked where the reader is made, once it is complete.
template <class Sink>
class CellEvents final : public XmlTagSink {
 public:
  explicit CellEvents(Sink& sink, CellReferences references = CellReferences::Kept)
      : sink_(sink), references_(references) {
    static_assert(CellEventSink<Sink>);
  }

  EngineResult<void> handle(const XmlEvent& event) {
    // Only two pieces of one run of text can hold the two halves of a CR LF pair.
    if (event.kind != XmlEventKind::Text) after_cr_ = false;
    switch (event.kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
        return start(event);
      case XmlEventKind::End:
        return end(event);
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!in_cell_) return outside(event);
        if (kTakesText<Sink> && open_ && phonetic_ == 0) {
          if (auto taken = literal_text(event.text); !taken) return taken;
        }
        if (event.kind == XmlEventKind::CData) after_cr_ = false;
        return {};
      case XmlEventKind::Reference: {
        if (!in_cell_) return outside(event);
        const bool kept =
            kTakesText<Sink> && open_ && phonetic_ == 0 && references_ != CellReferences::Ignored;
        if (!kept && references_ != CellReferences::Checked) return {};
        auto text = resolve_text_reference(event.text);
        if (!text) return std::unexpected(std::move(text.error()));
        if (kept) return this->text(*text);
        return {};
      }
      case XmlEventKind::Eof:
        return outside(event);
      default:
        if (!in_cell_) return outside(event);
        return {};
    }
  }

  // A skim is started only while the sink reads on, and stops at the tag after which it does not.
  bool on_tag(XmlEventKind kind, std::string_view text) override {
    after_cr_ = false;
    const XmlEvent event{kind, text};
    return took(kind == XmlEventKind::End ? end(event) : start(event));
  }

  bool on_text(std::string_view text) override {
    if (!in_cell_) return took(outside(XmlEvent{XmlEventKind::Text, text}));
    if (kTakesText<Sink> && open_ && phonetic_ == 0) return took(literal_text(text));
    return true;
  }

  // The fault that stopped the last skim, if one did.
  std::optional<EngineError> take_skim_error() { return std::exchange(skim_error_, std::nullopt); }

 private:
  // Text as written in the part: its literal line breaks are read as XML reads them, while a
  // reference's text (a CR written as &#13; among them) goes to the sink unchanged.
  EngineResult<void> literal_text(std::string_view text) {
    const bool pair_end = after_cr_ && !text.empty() && text.front() == '\n';
    if (!pair_end && text.find('\r') == std::string_view::npos) {
      if (!text.empty()) after_cr_ = false;
      return this->text(text);
    }
    line_text_.clear();
    append_xml_text(line_text_, text, after_cr_);
    return this->text(line_text_);
  }

  EngineResult<void> text(std::string_view text) {
    cell_text_ += text.size();
    if (cell_text_ > kCellTextLimit) {
      return std::unexpected(EngineError::workbook(
          "A cell holds more than " + std::to_string(kCellTextLimit) + " bytes of text."));
    }
    if constexpr (kKeepsCellTexts<Sink>) {
      sink_.kept().append(text);
    } else if constexpr (kTakesText<Sink>) {
      sink_.text(text);
    }
    return {};
  }

  EngineResult<void> outside(const XmlEvent& event) {
    if constexpr (kTakesOutside<Sink>) {
      return sink_.outside(event);
    } else {
      return {};
    }
  }

  bool took(EngineResult<void> handled) {
    if (!handled) {
      skim_error_ = std::move(handled.error());
      return false;
    }
    return !sink_.stopped();
  }

  // In line in both callers: they run for every tag of the sheet.
  [[gnu::always_inline]] EngineResult<void> start(const XmlEvent& event) {
    const bool empty = event.kind == XmlEventKind::Empty;
    const XmlTag tag = event.tag();
    const std::string_view name = tag.local_name();
    if (!in_cell_) {
      if (name.size() == 1 && name[0] == 'c') {
        if (!empty) {
          in_cell_ = true;
          open_.reset();
          phonetic_ = 0;
          cell_text_ = 0;
        }
        return sink_.cell(tag, empty);
      }
      if (name == "row") return sink_.row(tag);
      return outside(event);
    }
    if (phonetic_ > 0) {
      if (!empty) ++phonetic_;
      return {};
    }
    const CellPart part = cell_part_of(name);
    if (part == CellPart::Other && name == "rPh") {
      if (!empty) phonetic_ = 1;
      return {};
    }
    if (kTakesText<Sink> && !empty &&
        (part == CellPart::Value || part == CellPart::Formula || part == CellPart::Text)) {
      open_ = part;
    }
    auto taken = sink_.part(part, tag, empty);
    if constexpr (kKeepsCellTexts<Sink>) {
      if (taken) sink_.kept().open(part, empty);
    }
    return taken;
  }

  [[gnu::always_inline]] EngineResult<void> end(const XmlEvent& event) {
    if (!in_cell_) return outside(event);
    if (phonetic_ > 0) {
      --phonetic_;
      return {};
    }
    const std::string_view name = xml_local_name(event.text);
    if (name.size() == 1 && name[0] == 'c') {
      in_cell_ = false;
      open_.reset();
      return sink_.cell_end();
    }
    // A sink that takes neither text nor part ends needs no more than where its cell ends.
    if constexpr (kTakesText<Sink> || kTakesPartEnds<Sink>) {
      const CellPart part = cell_part_of(name);
      if (open_ == part) open_.reset();
      if constexpr (kKeepsCellTexts<Sink>) sink_.kept().close(part);
      if constexpr (kTakesPartEnds<Sink>) return sink_.part_end(part);
    }
    return {};
  }

  Sink& sink_;
  const CellReferences references_;
  bool in_cell_ = false;
  std::optional<CellPart> open_;  // the value, formula or t element whose text is kept
  int phonetic_ = 0;              // elements open inside a phonetic run, itself included
  bool after_cr_ = false;         // the last piece of text ended in a literal CR
  std::string line_text_;         // a piece of text with its line breaks read
  std::size_t cell_text_ = 0;     // the open cell's text so far
  std::optional<EngineError> skim_error_;
};

// Reads a whole sheet part into `sink`: what a skim can pass over by the skim, the rest, the
// first event included (past a byte-order mark), by next().
template <CellEventSink Sink>
EngineResult<void> read_cell_events(XmlReader& reader, Sink& sink,
                                    CellReferences references = CellReferences::Kept) {
  CellEvents<Sink> events(sink, references);
  bool started = false;
  while (true) {
    if (started) {
      reader.skim(events, 0);
      if (auto error = events.take_skim_error()) return std::unexpected(std::move(*error));
      if (sink.stopped()) return {};
    }
    started = true;
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    if (auto handled = events.handle(*event); !handled) return handled;
    if (event->kind == XmlEventKind::Eof || sink.stopped()) return {};
  }
}

}  // namespace xlsx_engine
