#pragma once
// The streaming loop of the sheet readers that act on tags and keep the text of a few elements
// (a cell's formula for its picture, a sparkline's source range and cell).

#include <string>
#include <string_view>
#include <utility>

#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"
#include "xlsx_engine/xml/xml_util.hpp"

namespace xlsx_engine {

// Reads to the end of the document. Every start, empty and end tag goes to `on_tag`; while
// `keeps_text()` holds, every piece of text goes to `on_text`, a CDATA section's as it stands
// and a reference resolved. The reader's first fault, or the first one `on_tag` returns, ends the
// read; a text that is not kept is not resolved, so its references cannot fail it.
template <class OnTag, class KeepsText, class OnText>
EngineResult<void> read_tags_and_text(XmlReader& reader, OnTag&& on_tag, KeepsText&& keeps_text,
                                      OnText&& on_text) {
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(xml_error_to_engine_error(event.error()));
    const XmlEvent& e = *event;
    switch (e.kind) {
      case XmlEventKind::Eof:
        return {};
      case XmlEventKind::Start:
      case XmlEventKind::Empty:
      case XmlEventKind::End:
        if (auto acted = on_tag(e); !acted) return acted;
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (keeps_text()) on_text(e.text);
        break;
      case XmlEventKind::Reference:
        if (keeps_text()) {
          auto text = resolve_text_reference(e.text);
          if (!text) return std::unexpected(std::move(text.error()));
          on_text(std::string_view(*text));
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace xlsx_engine
