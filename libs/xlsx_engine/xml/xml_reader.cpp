#include "xlsx_engine/xml/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace xlsx_engine {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Built in place in the result: an event assembled apart and then copied in
// costs a stalled load on every call.
std::expected<XmlEvent, XmlError> event(XmlEventKind kind, std::string_view text) {
  return std::expected<XmlEvent, XmlError>(std::in_place, kind, text);
}

}  // namespace

std::expected<std::optional<XmlAttribute>, XmlError> XmlAttributeScanner::next() {
  auto fault = [&](std::string message) {
    pos_ = text_.size();
    return std::unexpected(XmlError{std::move(message), 0});
  };
  bool spaced = pos_ == 0;
  while (pos_ < text_.size() && is_xml_space(text_[pos_])) {
    ++pos_;
    spaced = true;
  }
  if (pos_ >= text_.size()) return std::optional<XmlAttribute>{};
  if (!spaced) return fault("attributes must be separated by white space");
  std::size_t start = pos_;
  pos_ += xml_name_end(text_.substr(pos_));
  std::string_view name = text_.substr(start, pos_ - start);
  if (name.empty())
    return fault(fmt::format("malformed attribute near `{}`", text_.substr(start, 16)));
  while (pos_ < text_.size() && is_xml_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size() || text_[pos_] != '=') {
    return fault(fmt::format("attribute `{}` has no value", name));
  }
  ++pos_;
  while (pos_ < text_.size() && is_xml_space(text_[pos_])) ++pos_;
  if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) {
    return fault(fmt::format("value of attribute `{}` is not quoted", name));
  }
  char quote = text_[pos_++];
  std::size_t close = pos_;
  while (close < text_.size() && text_[close] != quote) ++close;
  if (close == text_.size()) {
    return fault(fmt::format("value of attribute `{}` is not closed", name));
  }
  XmlAttribute attr{name, text_.substr(pos_, close - pos_)};
  pos_ = close + 1;
  return std::optional<XmlAttribute>{attr};
}

XmlReader::XmlReader(std::string_view document)
    : data_(document.data()), end_(document.size()), source_done_(true) {}

XmlReader::XmlReader(Source source, std::size_t chunk)
    : source_(std::move(source)), chunk_(std::max<std::size_t>(chunk, 64)), source_done_(false) {
  owned_.resize(chunk_);
  data_ = owned_.data();
}

bool XmlReader::refill() {
  if (source_done_) return false;
  if (pos_ > 0) {
    std::memmove(owned_.data(), owned_.data() + pos_, end_ - pos_);
    discarded_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  // A token larger than the buffer doubles it, so rescans stay linear.
  if (owned_.size() - end_ < chunk_ / 2) owned_.resize(owned_.size() * 2);
  data_ = owned_.data();
  auto got = source_(owned_.data() + end_, owned_.size() - end_);
  if (!got) {
    source_error_ = std::move(got.error());
    source_done_ = true;
    return false;
  }
  if (*got == 0) {
    source_done_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

bool XmlReader::have(std::size_t n) {
  while (end_ - pos_ < n) {
    if (!refill()) return false;
  }
  return true;
}

std::size_t XmlReader::find_or_fill(std::string_view needle, std::size_t from) {
  while (true) {
    std::string_view window(data_ + pos_, end_ - pos_);
    auto at = window.find(needle, from);
    if (at != std::string_view::npos) return at;
    if (window.size() >= needle.size()) from = std::max(from, window.size() - needle.size() + 1);
    if (!refill()) return std::string_view::npos;
  }
}

std::expected<XmlEvent, XmlError> XmlReader::fail(std::string message) {
  failed_ = true;
  if (!source_error_.empty()) message = source_error_;
  return std::unexpected(XmlError{std::move(message), position()});
}

std::expected<XmlEvent, XmlError> XmlReader::next() {
  if (failed_) return std::unexpected(XmlError{"the XML reader already failed", position()});
  // Every fault goes through fail(), which marks the reader failed; events
  // are built straight in the result.
  if (position() == 0 && have(3) && std::memcmp(data_ + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
  if (pos_ == end_ && !refill()) {
    if (!source_error_.empty()) return fail(source_error_);
    if (!open_starts_.empty()) {
      return fail(fmt::format("unexpected end of document: element `{}` is not closed",
                              std::string_view(open_names_).substr(open_starts_.back())));
    }
    return event(XmlEventKind::Eof, {});
  }
  char c = data_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  // Cell texts are short: their end is looked for by hand first.
  {
    const char* begin = data_ + pos_;
    const char* stop = begin + std::min<std::size_t>(end_ - pos_, 32);
    for (const char* at = begin; at < stop; ++at) {
      if (*at == '<' || *at == '&') {
        const auto span = static_cast<std::size_t>(at - begin);
        pos_ += span;
        return event(XmlEventKind::Text, std::string_view(begin, span));
      }
    }
  }
  while (true) {
    const char* begin = data_ + pos_;
    std::size_t size = end_ - pos_;
    const char* lt = static_cast<const char*>(std::memchr(begin, '<', size));
    std::size_t span = lt ? static_cast<std::size_t>(lt - begin) : size;
    const char* amp = static_cast<const char*>(std::memchr(begin, '&', span));
    if (amp) span = static_cast<std::size_t>(amp - begin);
    if (lt || amp || source_done_ || size >= chunk_) {
      const auto event_text = std::string_view(begin, span);
      pos_ += span;
      return event(XmlEventKind::Text, event_text);
    }
    if (!refill()) continue;  // the loop now emits what is buffered
  }
}

std::expected<XmlEvent, XmlError> XmlReader::read_reference() {
  // A reference is short; anything that does not close soon is malformed.
  constexpr std::size_t kMaxReference = 64;
  std::size_t i = 1;
  while (true) {
    while (pos_ + i < end_ && i <= kMaxReference) {
      char c = data_[pos_ + i];
      if (c == ';') {
        std::string_view name(data_ + pos_ + 1, i - 1);
        if (name.empty()) return fail("empty entity reference `&;`");
        pos_ += i + 1;
        return event(XmlEventKind::Reference, name);
      }
      if (c == '<' || c == '&' || is_xml_space(c)) return fail("unterminated entity reference");
      ++i;
    }
    if (i > kMaxReference) return fail("unterminated entity reference");
    if (!refill()) return fail("unterminated entity reference");
  }
}

std::expected<XmlEvent, XmlError> XmlReader::read_markup() {
  if (!have(2)) return fail("unexpected end of document after `<`");
  char c = data_[pos_ + 1];
  if (c == '/') {
    // End tags are short: their ">" is looked for by hand first.
    const std::size_t near = std::min<std::size_t>(end_ - pos_, 64);
    for (std::size_t i = 2; i < near; ++i) {
      if (data_[pos_ + i] == '>') return read_end_tag(i);
    }
    auto close = find_or_fill(">", 2);
    if (close == std::string_view::npos) return fail("unexpected end of document in an end tag");
    return read_end_tag(close);
  }
  if (c == '!') return read_bang();
  if (c == '?') return read_question();
  return read_start_tag();
}

std::expected<XmlEvent, XmlError> XmlReader::read_end_tag(std::size_t close) {
  std::string_view name(data_ + pos_ + 2, close - 2);
  while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
  if (open_starts_.empty()) return fail(fmt::format("unexpected end tag `</{}>`", name));
  std::string_view open = std::string_view(open_names_).substr(open_starts_.back());
  if (open != name) {
    return fail(
        fmt::format("ill-formed document: expected `</{}>`, but `</{}>` was found", open, name));
  }
  open_names_.resize(open_starts_.back());
  open_starts_.pop_back();
  // The view into open_names_ is gone; hand back the name from the buffer.
  pos_ += close + 1;
  return event(XmlEventKind::End, name);
}

std::expected<XmlEvent, XmlError> XmlReader::read_start_tag() {
  std::size_t i = 1;
  char quote = 0;
  while (true) {
    const std::size_t avail = end_ - pos_;
    for (; i < avail; ++i) {
      char c = data_[pos_ + i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        bool empty = data_[pos_ + i - 1] == '/' && i >= 2;
        std::string_view body(data_ + pos_ + 1, i - 1 - (empty ? 1 : 0));
        const auto name = XmlTag(body).name();
        if (name.empty()) return fail("start tag without a name");
        pos_ += i + 1;
        if (empty) return event(XmlEventKind::Empty, body);
        open_starts_.push_back(open_names_.size());
        open_names_.append(name);
        return event(XmlEventKind::Start, body);
      }
    }
    if (!refill()) return fail("unexpected end of document in a start tag");
  }
}

std::expected<XmlEvent, XmlError> XmlReader::read_bang() {
  have(9);
  std::string_view head(data_ + pos_, std::min<std::size_t>(end_ - pos_, 9));
  if (head.starts_with("<!--")) {
    auto close = find_or_fill("-->", 4);
    if (close == std::string_view::npos) return fail("comment is not closed");
    const auto event_text = std::string_view(data_ + pos_ + 4, close - 4);
    pos_ += close + 3;
    return event(XmlEventKind::Comment, event_text);
  }
  if (head == "<![CDATA[") {
    auto close = find_or_fill("]]>", 9);
    if (close == std::string_view::npos) return fail("CDATA section is not closed");
    const auto event_text = std::string_view(data_ + pos_ + 9, close - 9);
    pos_ += close + 3;
    return event(XmlEventKind::CData, event_text);
  }
  if (head == "<!DOCTYPE") {
    // Skip to the closing ">", past any internal subset and quoted text; the
    // declarations themselves are never read.
    std::size_t i = 9;
    int depth = 0;
    char quote = 0;
    bool in_comment = false;
    while (true) {
      const std::size_t avail = end_ - pos_;
      for (; i < avail; ++i) {
        char c = data_[pos_ + i];
        if (in_comment) {
          if (c == '-') {
            if (i + 3 > avail) break;
            if (data_[pos_ + i + 1] == '-' && data_[pos_ + i + 2] == '>') {
              in_comment = false;
              i += 2;
            }
          }
        } else if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '<' && depth > 0) {
          if (i + 4 > avail) break;
          if (std::memcmp(data_ + pos_ + i, "<!--", 4) == 0) {
            in_comment = true;
            i += 3;
          }
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          const auto event_text = std::string_view(data_ + pos_ + 9, i - 9);
          pos_ += i + 1;
          return event(XmlEventKind::DocType, event_text);
        }
      }
      // Near the end of the buffer a marker may be cut; more bytes settle it.
      if (!refill()) return fail("document type declaration is not closed");
    }
  }
  return fail("unknown markup after `<!`");
}

std::expected<XmlEvent, XmlError> XmlReader::read_question() {
  auto close = find_or_fill("?>", 2);
  if (close == std::string_view::npos) return fail("processing instruction is not closed");
  std::string_view content(data_ + pos_ + 2, close - 2);
  pos_ += close + 2;
  if (content.starts_with("xml") && (content.size() == 3 || is_xml_space(content[3]))) {
    return event(XmlEventKind::Declaration, content.substr(3));
  }
  if (content.empty()) return fail("processing instruction without a target");
  return event(XmlEventKind::ProcessingInstruction, content);
}

}  // namespace xlsx_engine
