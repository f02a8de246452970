// The XML tokenizer: a document read whole and the same bytes handed over in small pieces
// must give the same events (text runs joined, since the reader may cut them anywhere) and
// the same fault at the same offset.

#include <cstdint>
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

// The attributes of a tag, as one more event each, so the scanner is read on every tag.
void scan_attributes(const XmlEvent& ev, std::vector<Event>& out) {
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
  return 0;
}
