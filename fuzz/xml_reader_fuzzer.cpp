// The XML tokenizer: a document read whole and the same bytes handed over in small pieces
// must give the same events (text runs joined, since the reader may cut them anywhere) and
// the same fault at the same offset. Read in pieces again with a skim wherever an element is
// open, it must still give them. A tag whose attributes the plain read takes must give what
// the general scan gives.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace {

using namespace xlsx_engine;

struct Event {
  XmlEventKind kind;
  std::string text;
  bool operator==(const Event&) const = default;
};

struct Reading {
  std::vector<Event> events;
  std::optional<XmlError> error;
};

// The plain read of a tag's attributes against the general scan: when it takes the tag, every
// attribute is well formed, none holds a reference, none is named twice, and each name it was
// asked for has the value of the first attribute of that local name.
void check_plain_attributes(const XmlTag& tag) {
  std::vector<XmlAttribute> all;
  auto scanner = tag.attributes();
  bool sound = true;
  while (true) {
    auto a = scanner.next();
    if (!a) {
      sound = false;
      break;
    }
    if (!*a) break;
    all.push_back(**a);
  }
  std::array<std::string_view, 3> names{"r", "s", "t"};
  // The last attribute's name too, unless it is one of the others (which takes one value).
  if (!all.empty()) {
    const auto last = xml_local_name(all.back().name);
    if (last != names[0] && last != names[1]) names[2] = last;
  }
  std::array<std::optional<std::string_view>, 3> values;
  if (!read_plain_attributes(tag.attribute_text(), names, values)) return;
  if (!sound) pelto::fuzz::fail("the plain read takes a tag the scan refuses");
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].raw_value.find('&') != std::string_view::npos) {
      pelto::fuzz::fail("the plain read takes a reference");
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (all[k].name == all[i].name) pelto::fuzz::fail("the plain read takes a repeated name");
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::optional<std::string_view> want;
    for (const auto& a : all) {
      if (xml_local_name(a.name) == names[k]) {
        want = a.raw_value;
        break;
      }
    }
    if (want != values[k]) pelto::fuzz::fail("the plain read and the scan give other values");
  }
}

// The attributes of a tag, as one more event each, so the scanner is read on every tag.
void scan_attributes(const XmlEvent& ev, std::vector<Event>& out) {
  check_plain_attributes(ev.tag());
  auto attributes = ev.tag().attributes();
  for (int guard = 0; guard < 10'000; ++guard) {
    auto a = attributes.next();
    if (!a) {
      out.push_back({XmlEventKind::Eof, "attribute fault: " + a.error().message});
      return;
    }
    if (!*a) return;
    out.push_back(
        {XmlEventKind::Eof, std::string((*a)->name) + "=" + std::string((*a)->raw_value)});
  }
  pelto::fuzz::fail("the attribute scanner does not end");
}

Reading read_all(XmlReader& reader, std::size_t input_size) {
  Reading r;
  // Every event but Eof consumes at least one byte.
  for (std::size_t guard = 0; guard <= input_size + 1; ++guard) {
    auto ev = reader.next();
    if (!ev) {
      r.error = ev.error();
      return r;
    }
    if (ev->kind == XmlEventKind::Eof) return r;
    if (ev->kind == XmlEventKind::Text && !r.events.empty() &&
        r.events.back().kind == XmlEventKind::Text) {
      r.events.back().text.append(ev->text);
      continue;
    }
    if (ev->kind == XmlEventKind::Text && ev->text.empty()) pelto::fuzz::fail("empty text event");
    r.events.push_back({ev->kind, std::string(ev->text)});
    if (ev->kind == XmlEventKind::Start || ev->kind == XmlEventKind::Empty) {
      (void)ev->tag().local_name();
      scan_attributes(*ev, r.events);
    }
  }
  pelto::fuzz::fail("the reader does not reach the end");
}

// The tags and texts next() alone gives, or a skim wherever an element is open with next()
// reading what it leaves; texts are joined, and the fault ends the list with its offset.
std::vector<Event> tags_of(XmlReader& reader, bool skim, std::size_t input_size) {
  struct Sink final : XmlTagSink {
    std::vector<Event>* out = nullptr;
    void text(std::string_view piece) {
      if (!out->empty() && out->back().kind == XmlEventKind::Text) {
        out->back().text.append(piece);
      } else {
        out->push_back({XmlEventKind::Text, std::string(piece)});
      }
    }
    bool on_tag(XmlEventKind kind, std::string_view body) override {
      out->push_back({kind, std::string(body)});
      return true;
    }
    bool on_text(std::string_view piece) override {
      text(piece);
      return true;
    }
  };
  std::vector<Event> out;
  Sink sink;
  sink.out = &out;
  for (std::size_t guard = 0; guard <= input_size + 1; ++guard) {
    if (skim && reader.open_depth() >= 1) reader.skim(sink, 1);
    auto ev = reader.next();
    if (!ev) {
      out.push_back(
          {XmlEventKind::Eof, ev.error().message + "@" + std::to_string(ev.error().offset)});
      return out;
    }
    if (ev->kind == XmlEventKind::Eof) return out;
    if (ev->kind == XmlEventKind::Text) {
      sink.text(ev->text);
    } else {
      out.push_back({ev->kind, std::string(ev->text)});
    }
  }
  pelto::fuzz::fail("the reader does not reach the end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and the reader's buffer size; the rest is the document.
  const std::size_t piece = 1 + data[0] % 13;
  const std::size_t chunk = 64 + (data[0] >> 4) * 16;
  const std::string document(pelto::fuzz::as_text(data + 1, size - 1));

  XmlReader whole(document);
  const Reading a = read_all(whole, document.size());

  std::size_t offset = 0;
  XmlReader pieces(
      [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece, capacity, document.size() - offset});
        std::memcpy(buffer, document.data() + offset, n);
        offset += n;
        return n;
      },
      chunk);
  const Reading b = read_all(pieces, document.size());

  if (a.events != b.events) pelto::fuzz::fail("whole and piecewise reads give other events");
  if (a.error.has_value() != b.error.has_value()) {
    pelto::fuzz::fail("only one of the whole and piecewise reads failed");
  }
  if (a.error && (a.error->message != b.error->message || a.error->offset != b.error->offset)) {
    pelto::fuzz::fail("whole and piecewise reads fail differently: " + a.error->message + " at " +
                      std::to_string(a.error->offset) + " / " + b.error->message + " at " +
                      std::to_string(b.error->offset));
  }

  XmlReader plain(document);
  offset = 0;
  XmlReader skimmed(
      [&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece * 37, capacity, document.size() - offset});
        std::memcpy(buffer, document.data() + offset, n);
        offset += n;
        return n;
      },
      chunk);
  if (tags_of(plain, false, document.size()) != tags_of(skimmed, true, document.size())) {
    pelto::fuzz::fail("a skim gives other tags, texts or faults than next()");
  }
  return 0;
}
