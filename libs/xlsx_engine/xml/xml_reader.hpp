#pragma once
// A small non-validating pull tokenizer for the streaming part readers.
//
// It never reads document type declarations (their text is handed over
// whole, uninterpreted) and never expands entities: a reference met in text
// comes back as its own event for the reader to resolve. Event texts are views
// into the reader's buffer and stay valid until the next call of next().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx_engine {

struct XmlError {
  std::string message;
  std::uint64_t offset = 0;  // byte offset in the document where the fault was met
};

enum class XmlEventKind : std::uint8_t {
  Start,                  // <a ...>: text is the tag body (name and attributes)
  Empty,                  // <a .../>: text is the tag body without the "/"
  End,                    // </a>: text is the name
  Text,                   // character data between markup; long runs come in several
                          // pieces, cut anywhere, that the reader joins
  CData,                  // <![CDATA[...]]>: the content
  Reference,              // &name; or &#...;: text is what stands between "&" and ";"
  Comment,                // <!--...-->: the content
  ProcessingInstruction,  // <?target ...?>: the content
  Declaration,            // <?xml ...?>: the content after "xml"
  DocType,                // <!DOCTYPE ...>: the content, never interpreted
  Eof,
};

// The local name of a qualified name: the part after the first ":".
std::string_view xml_local_name(std::string_view qualified);

// Whether a short attribute value holds a reference, looked through by hand.
inline bool holds_reference(std::string_view value) {
  for (const char c : value) {
    if (c == '&') return true;
  }
  return false;
}

// Equality of two short names, compared in line: the attribute readers run
// it for every attribute of every cell.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The attributes named in `names` of a tag whose attributes are all plain:
// name="value" or name='value', white space apart, no value holding a
// reference, no name twice, at most 8. `values` gets each name's value (by
// local name). False, with `values` unspecified, for any other tag, which the
// general scan then reads, meeting its faults.
inline bool read_plain_attributes(std::string_view text, std::span<const std::string_view> names,
                                  std::span<std::optional<std::string_view>> values) {
  constexpr std::size_t kMaxNames = 8;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Left unset: clearing them for every cell costs more than the scan.
  const char* seen_data[kMaxNames];
  std::size_t seen_size[kMaxNames];
  std::size_t count = 0;
  for (auto& v : values) v.reset();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    const std::size_t spaced_from = i;
    while (i < n && space(text[i])) ++i;
    if (i == n) return true;
    if (i == spaced_from || count == kMaxNames) return false;
    const std::size_t name_start = i;
    while (i < n && !space(text[i]) && text[i] != '=' && text[i] != '/' && text[i] != '>') ++i;
    if (i == name_start || i + 1 >= n || text[i] != '=') return false;
    const char quote = text[i + 1];
    if (quote != '"' && quote != '\'') return false;
    // Values are short: their end is looked for by hand.
    std::size_t close = i + 2;
    while (close < n && text[close] != quote) ++close;
    if (close == n) return false;
    const std::string_view name = text.substr(name_start, i - name_start);
    const std::string_view value = text.substr(i + 2, close - i - 2);
    if (holds_reference(value)) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (same_name(std::string_view(seen_data[k], seen_size[k]), name)) return false;
    }
    seen_data[count] = name.data();
    seen_size[count] = name.size();
    ++count;
    const std::string_view local = xml_local_name(name);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!values[k] && same_name(local, names[k])) {
        values[k] = value;
        break;
      }
    }
    i = close + 1;
  }
}

struct XmlAttribute {
  std::string_view name;       // qualified name as written
  std::string_view raw_value;  // between the quotes, not yet unescaped
};

// Walks the attributes of one tag body lazily, in document order.
class XmlAttributeScanner {
 public:
  explicit XmlAttributeScanner(std::string_view text) : text_(text) {}
  // The next attribute, none at the end, or the fault of a malformed one.
  std::expected<std::optional<XmlAttribute>, XmlError> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A start or empty-element tag.
class XmlTag {
 public:
  explicit XmlTag(std::string_view body);
  std::string_view name() const { return name_; }
  std::string_view local_name() const { return xml_local_name(name_); }
  XmlAttributeScanner attributes() const { return XmlAttributeScanner(attributes_); }
  // What follows the name, as written.
  std::string_view attribute_text() const { return attributes_; }

 private:
  std::string_view name_;
  std::string_view attributes_;
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string_view text;

  XmlTag tag() const { return XmlTag(text); }  // Start and Empty only
};

// Takes the tags a skim passes over: Start, Empty or End with the text the
// event of that kind would carry, and the plain text between them (in pieces
// a reader joins, as next() gives it). Returning false stops the skim.
class XmlTagSink {
 public:
  virtual bool on_tag(XmlEventKind kind, std::string_view text) = 0;
  virtual bool on_text(std::string_view) { return true; }

 protected:
  ~XmlTagSink() = default;
};

class XmlReader {
 public:
  // Fills `buffer` with up to `capacity` bytes; returns the count (0 at the
  // end) or the source's error text.
  using Source =
      std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)>;

  // Reads a document held whole in memory (not copied; must outlive the reader).
  explicit XmlReader(std::string_view document);
  // Reads a document pulled from `source` in pieces of about `chunk` bytes.
  explicit XmlReader(Source source, std::size_t chunk = 64 * 1024);

  std::expected<XmlEvent, XmlError> next();

  // The fast way over the body of a long element (a sheet's cells): hands
  // each start, empty and end tag and each plain text to `sink`, and stops before the end tag that
  // would leave fewer than `depth` elements open. It also stops, consuming nothing more, at
  // whatever needs next(): a reference, comment, CDATA section, processing instruction, a token cut
  // by the end of the buffer, or a fault, which next() then reports as it would have. Reading on
  // with next() gives the events a skim did not consume.
  void skim(XmlTagSink& sink, std::size_t depth);
  // How many elements are open.
  std::size_t open_depth() const { return open_starts_.size(); }

  // Byte offset of the next unread byte of the document.
  std::uint64_t position() const { return discarded_ + pos_; }

 private:
  bool refill();  // false when the source is exhausted or failed
  // Marks the reader failed.
  std::expected<XmlEvent, XmlError> fail(std::string message);
  std::expected<XmlEvent, XmlError> read_markup();
  std::expected<XmlEvent, XmlError> read_end_tag(std::size_t close);
  std::expected<XmlEvent, XmlError> read_start_tag();
  std::expected<XmlEvent, XmlError> read_bang();
  std::expected<XmlEvent, XmlError> read_question();
  std::expected<XmlEvent, XmlError> read_reference();
  // Position of `needle` at or after `from`, growing the buffer as needed;
  // npos when the document ends first.
  std::size_t find_or_fill(std::string_view needle, std::size_t from);
  // Ensures at least `n` bytes from pos_ are buffered when the document has them.
  bool have(std::size_t n);

  Source source_;
  std::vector<char> owned_;
  const char* data_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t chunk_ = 0;
  std::uint64_t discarded_ = 0;
  bool source_done_ = true;
  std::string source_error_;
  bool failed_ = false;
  // Names of the open elements, concatenated, with their start offsets.
  std::string open_names_;
  std::vector<std::size_t> open_starts_;
};

}  // namespace xlsx_engine
