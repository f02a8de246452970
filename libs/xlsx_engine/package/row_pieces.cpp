#include "xlsx_engine/package/row_pieces.hpp"

#include <cstring>

namespace xlsx_engine {

std::size_t row_start(std::string_view text, std::size_t from) {
  while (true) {
    const auto at = text.find("<row", from);
    if (at == std::string_view::npos || at + 4 >= text.size()) return std::string_view::npos;
    const char next = text[at + 4];
    if (next == ' ' || next == '>' || next == '/' || next == '\t' || next == '\n' || next == '\r') {
      return at;
    }
    from = at + 1;
  }
}

bool opens_sheet_data(std::string_view prefix) {
  XmlReader xml(prefix);
  bool open = false;
  bool first = true;
  while (xml.position() < prefix.size()) {
    auto event = xml.next();
    if (!event) return false;
    switch (event->kind) {
      case XmlEventKind::Declaration:
        if (!first) return false;
        break;
      case XmlEventKind::Start:
        open = event->tag().name() == "sheetData" && xml.open_depth() == 2;
        break;
      case XmlEventKind::Empty:
      case XmlEventKind::End:
        open = false;
        break;
      case XmlEventKind::Text:
        for (const char c : event->text) {
          if (c != ' ' && c != '\t' && c != '\r' && c != '\n') open = false;
        }
        break;
      default:
        return false;
    }
    first = false;
  }
  return open;
}

PartHead read_head(const XmlReader::Source& source) {
  PartHead head;
  while (head.first_row == std::string::npos && head.bytes.size() < detail::kMaxPieceHeld) {
    const std::size_t old = head.bytes.size();
    head.bytes.resize(old + detail::kPieceReadBytes);
    auto n = source(head.bytes.data() + old, detail::kPieceReadBytes);
    head.bytes.resize(old + (n ? *n : 0));
    if (!n) {
      head.error = std::move(n.error());
      return head;
    }
    if (*n == 0) {
      head.ended = true;
      return head;
    }
    head.first_row = row_start(head.bytes, old >= 4 ? old - 4 : 0);
  }
  return head;
}

bool rows_can_be_cut(const PartHead& head) {
  return head.first_row != std::string::npos &&
         opens_sheet_data(std::string_view(head.bytes).substr(0, head.first_row));
}

XmlReader::Source after_bytes(std::shared_ptr<std::string> bytes, std::optional<std::string> error,
                              XmlReader::Source rest) {
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at, error = std::move(error), rest = std::move(rest)](
             char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    if (*at < bytes->size()) {
      const std::size_t n = std::min(capacity, bytes->size() - *at);
      std::memcpy(buffer, bytes->data() + *at, n);
      *at += n;
      return n;
    }
    if (error) return std::unexpected(*error);
    return rest(buffer, capacity);
  };
}

XmlReader::Source rows_read_apart(PartHead head, XmlReader::Source source, RowsReader read_rows) {
  struct State {
    std::string head;
    std::size_t first_row = 0;
    std::string suffix;
    std::size_t at = 0;
    bool rows_read = false;
    XmlReader::Source source;
    RowsReader read_rows;
  };
  auto state = std::make_shared<State>();
  state->first_row = head.first_row;
  state->head = std::move(head.bytes);
  state->source = std::move(source);
  state->read_rows = std::move(read_rows);
  return [state](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    State& s = *state;
    if (!s.rows_read) {
      if (s.at < s.first_row) {
        const std::size_t n = std::min(capacity, s.first_row - s.at);
        std::memcpy(buffer, s.head.data() + s.at, n);
        s.at += n;
        return n;
      }
      s.rows_read = true;
      auto rows = s.read_rows(s.head.substr(s.first_row), s.source, s.suffix);
      std::string().swap(s.head);
      s.at = 0;
      if (!rows) return std::unexpected(std::string(kRowsReadAgain));
    }
    if (s.at < s.suffix.size()) {
      const std::size_t n = std::min(capacity, s.suffix.size() - s.at);
      std::memcpy(buffer, s.suffix.data() + s.at, n);
      s.at += n;
      return n;
    }
    return s.source(buffer, capacity);
  };
}

}  // namespace xlsx_engine
