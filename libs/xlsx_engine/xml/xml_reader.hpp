#pragma once
// A small non-validating pull tokenizer for the streaming part readers.
//
// It never reads document type declarations (their text is handed over
// whole, uninterpreted) and never expands entities: a reference met in text
// comes back as its own event for the reader to resolve. Event texts are views
// into the reader's buffer and stay valid until the next call of next().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The local name of a qualified name: the part after the first ":". In line: the cell readers
// ask it of every tag.
inline std::string_view xml_local_name(std::string_view qualified) {
  // Names are short: looked through by hand rather than with memchr.
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    if (qualified[i] == ':') return qualified.substr(i + 1);
  }
  return qualified;
}

// Where a tag's name ends: at white space, '/', '>' or '='.
inline std::size_t xml_name_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
         text[i] != '\r' && text[i] != '/' && text[i] != '>' && text[i] != '=') {
    ++i;
  }
  return i;
}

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

namespace detail {

inline bool is_attribute_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last step of both scans of plain attributes: a name met twice refuses the tag; the
// first of `names` whose local name matches and is still unset takes the value.
struct PlainAttributeNames {
  static constexpr std::size_t kMax = 8;
  // Left unset: clearing them for every cell costs more than the scan.
  const char* data[kMax];
  std::size_t size[kMax];
  std::size_t count = 0;

  // `value` holds no reference.
  bool take(std::string_view name, std::string_view value, std::span<const std::string_view> names,
            std::span<std::optional<std::string_view>> values) {
    for (std::size_t k = 0; k < count; ++k) {
      if (same_name(std::string_view(data[k], size[k]), name)) return false;
    }
    data[count] = name.data();
    size[count] = name.size();
    ++count;
    const std::string_view local = xml_local_name(name);
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (!values[k] && same_name(local, names[k])) {
        values[k] = value;
        break;
      }
    }
    return true;
  }
};

// Where the scan over bit masks stops: it holds at most 64 bytes, and below 8 the bytes are
// looked at one by one.
inline constexpr std::size_t kPlainAttributeMaskBytes = 64;

#if defined(__SSE2__)
struct AttributeMasks {
  std::uint64_t space = 0, equals = 0, double_quote = 0, single_quote = 0, name_stop = 0,
                reference = 0;
};

// The classes of sixteen bytes, one bit a byte.
struct AttributeBits {
  unsigned space, equals, double_quote, single_quote, name_stop, reference;
};

[[gnu::always_inline]] inline AttributeBits attribute_bits(__m128i v) {
  const auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const __m128i space =
      _mm_or_si128(_mm_or_si128(is(' '), is('\t')), _mm_or_si128(is('\n'), is('\r')));
  const __m128i equals = is('=');
  return {bits(space),
          bits(equals),
          bits(is('"')),
          bits(is('\'')),
          bits(_mm_or_si128(_mm_or_si128(space, equals), _mm_or_si128(is('/'), is('>')))),
          bits(is('&'))};
}

// Adds the bits of `b` kept by `keep`, moved up to `shift`.
[[gnu::always_inline]] inline void add_attribute_bits(AttributeMasks& m, const AttributeBits& b,
                                                      unsigned keep, unsigned down,
                                                      unsigned shift) {
  const auto place = [&](unsigned bits) {
    return static_cast<std::uint64_t>((bits >> down) & keep) << shift;
  };
  m.space |= place(b.space);
  m.equals |= place(b.equals);
  m.double_quote |= place(b.double_quote);
  m.single_quote |= place(b.single_quote);
  m.name_stop |= place(b.name_stop);
  m.reference |= place(b.reference);
}

// The masks of `n` bytes, 8 to 64, loaded without reading past them: a short text as two
// overlapping halves, the last sixteen of a longer one ending at its end.
inline AttributeMasks attribute_masks(const char* p, std::size_t n) {
  AttributeMasks m;
  if (n < 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    const AttributeBits b =
        attribute_bits(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head)));
    add_attribute_bits(m, b, 0xFF, 0, 0);
    add_attribute_bits(m, b, 0xFF, 8, static_cast<unsigned>(n - 8));
    return m;
  }
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    add_attribute_bits(m, attribute_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k))),
                       0xFFFF, 0, static_cast<unsigned>(k));
  }
  if (k < n) {
    const auto cut = static_cast<unsigned>(16 - (n - k));
    add_attribute_bits(
        m, attribute_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))),
        0xFFFFu >> cut << cut, 0, static_cast<unsigned>(n - 16));
  }
  return m;
}

// The bits of `mask` from `at` up (none past 63).
inline std::uint64_t bits_from(std::uint64_t mask, std::size_t at) {
  return at >= 64 ? 0 : mask & (~std::uint64_t{0} << at);
}

// read_plain_attributes over the masks of a text of 8 to 64 bytes: a step per attribute
// rather than per byte.
inline bool read_plain_attributes_masked(std::string_view text,
                                         std::span<const std::string_view> names,
                                         std::span<std::optional<std::string_view>> values) {
  const std::size_t n = text.size();
  const AttributeMasks m = attribute_masks(text.data(), n);
  const std::uint64_t within = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  const std::uint64_t unspaced = ~m.space & within;
  PlainAttributeNames seen;
  std::size_t i = 0;
  while (true) {
    const std::uint64_t rest = bits_from(unspaced, i);
    if (rest == 0) return true;
    const auto name_start = static_cast<std::size_t>(__builtin_ctzll(rest));
    if (name_start == i || seen.count == PlainAttributeNames::kMax) return false;
    const std::uint64_t stops = bits_from(m.name_stop, name_start);
    if (stops == 0) return false;
    const auto name_end = static_cast<std::size_t>(__builtin_ctzll(stops));
    if (name_end == name_start || name_end + 1 >= n || ((m.equals >> name_end) & 1) == 0) {
      return false;
    }
    const std::uint64_t quote_at = std::uint64_t{1} << (name_end + 1);
    const std::uint64_t quotes = (m.double_quote & quote_at)   ? m.double_quote
                                 : (m.single_quote & quote_at) ? m.single_quote
                                                               : 0;
    const std::uint64_t closing = bits_from(quotes, name_end + 2);
    if (closing == 0) return false;
    const auto close = static_cast<std::size_t>(__builtin_ctzll(closing));
    // A reference in the value leaves the tag to the general scan.
    if ((bits_from(m.reference, name_end + 2) & ~bits_from(~std::uint64_t{0}, close)) != 0) {
      return false;
    }
    if (!seen.take(text.substr(name_start, name_end - name_start),
                   text.substr(name_end + 2, close - name_end - 2), names, values)) {
      return false;
    }
    i = close + 1;
  }
}
#endif

}  // namespace detail

// The attributes named in `names` of a tag whose attributes are all plain:
// name="value" or name='value', white space apart, no value holding a
// reference, no name twice, at most 8. `values` gets each name's value (by
// local name). False, with `values` unspecified, for any other tag, which the
// general scan then reads, meeting its faults.
inline bool read_plain_attributes(std::string_view text, std::span<const std::string_view> names,
                                  std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 8 && n <= detail::kPlainAttributeMaskBytes) {
    return detail::read_plain_attributes_masked(text, names, values);
  }
#endif
  const auto space = detail::is_attribute_space;
  detail::PlainAttributeNames seen;
  std::size_t i = 0;
  while (true) {
    const std::size_t spaced_from = i;
    while (i < n && space(text[i])) ++i;
    if (i == n) return true;
    if (i == spaced_from || seen.count == detail::PlainAttributeNames::kMax) return false;
    const std::size_t name_start = i;
    while (i < n && !space(text[i]) && text[i] != '=' && text[i] != '/' && text[i] != '>') ++i;
    if (i == name_start || i + 1 >= n || text[i] != '=') return false;
    const char quote = text[i + 1];
    if (quote != '"' && quote != '\'') return false;
    // Values are short: their end is looked for by hand.
    std::size_t close = i + 2;
    while (close < n && text[close] != quote) ++close;
    if (close == n) return false;
    const std::string_view value = text.substr(i + 2, close - i - 2);
    if (holds_reference(value)) return false;
    if (!seen.take(text.substr(name_start, i - name_start), value, names, values)) {
      return false;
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
  // In line: built for every tag a cell reader is handed.
  explicit XmlTag(std::string_view body) {
    const std::size_t n = xml_name_end(body);
    name_ = body.substr(0, n);
    attributes_ = body.substr(n);
  }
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

// The skim's searches, in line in it: the quotes, tag ends and text ends of sixteen bytes are
// classed at once.
namespace detail {

#if defined(__SSE2__)
inline __m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline unsigned byte_mask(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
// Bit k set where an odd number of bits at or below k are: the bytes inside a quoted run
// of sixteen, its opening quote included and its closing one not.
inline unsigned prefix_xor16(unsigned m) {
  m ^= m << 1;
  m ^= m << 2;
  m ^= m << 4;
  m ^= m << 8;
  return m & 0xFFFF;
}
#endif

// The first '<' or '&' in [p, end), or end: where a text stops.
inline const char* find_markup(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time from the start, so a cell's short text takes one step; the last few
  // bytes by hand.
  for (; end - p >= 16; p += 16) {
    const __m128i v = load16(p);
    if (const unsigned m = byte_mask(v, '<') | byte_mask(v, '&')) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && *p != '<' && *p != '&') ++p;
  return p;
}

// The first `c` in [p, end), or end.
inline const char* find_byte(const char* p, const char* end, char c) {
  for (const char* near = p + std::min<std::ptrdiff_t>(end - p, 16); p < near; ++p) {
    if (*p == c) return p;
  }
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned m = byte_mask(load16(p), c)) return p + __builtin_ctz(m);
  }
#endif
  while (p < end && *p != c) ++p;
  return p;
}

// The offset of the first '>' in p[from, to) outside quoted values, or `to`; `quote` is the
// quote open at `from` (0 for none) and, at `to`, still open.
inline std::size_t find_tag_close_bytewise(const char* p, std::size_t from, std::size_t to,
                                           char& quote) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = p[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return to;
}

// The same over p[from, n), sixteen bytes at a time while they hold quotes of one kind only,
// which a sheet's tags do.
inline std::size_t find_tag_close(const char* p, std::size_t n, std::size_t from, char& quote) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = load16(p + i);
    const unsigned gt = byte_mask(v, '>');
    const unsigned dq = byte_mask(v, '"');
    const unsigned sq = byte_mask(v, '\'');
    unsigned quotes;
    char kind;
    if (sq == 0 && quote != '\'') {
      quotes = dq;
      kind = '"';
    } else if (dq == 0 && quote != '"') {
      quotes = sq;
      kind = '\'';
    } else {
      // Both kinds, one inside the other: this block byte by byte.
      if (const std::size_t at = find_tag_close_bytewise(p, i, i + 16, quote); at < i + 16) {
        return at;
      }
      continue;
    }
    const unsigned inside = prefix_xor16(quotes) ^ (quote ? 0xFFFFu : 0u);
    if (const unsigned closes = gt & ~inside) return i + __builtin_ctz(closes);
    quote = (inside & 0x8000u) ? kind : 0;
  }
#endif
  return find_tag_close_bytewise(p, i, n, quote);
}

}  // namespace detail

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
  // whatever needs next(): a reference (the text before it handed over), comment, CDATA
  // section, processing instruction, a token cut by the end of the buffer, or a fault, which
  // next() then reports as it would have. Reading on with next() gives the events a skim did not
  // consume. `Sink` is an XmlTagSink; a final one is called in line.
  template <class Sink>
  void skim(Sink& sink, std::size_t depth);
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

template <class Sink>
void XmlReader::skim(Sink& sink, std::size_t depth) {
  using namespace detail;
  if (failed_) return;
  // A skim never refills, so the buffer stays where it is.
  const char* const end = data_ + end_;
  // The position is kept here and told to pos_ before each hand-over.
  const char* p = data_ + pos_;
  while (true) {
    if (p == end) return;
    if (*p != '<') {
      // The text before a reference is handed over; next() reads the reference.
      const char* stop = find_markup(p, end);
      if (stop == end || stop == p) return;
      pos_ = static_cast<std::size_t>(stop - data_);
      if (!sink.on_text(std::string_view(p, stop - p)) || *stop == '&') return;
      p = stop;
    }
    if (end - p < 2) return;
    const auto avail = static_cast<std::size_t>(end - p);
    if (p[1] == '/') {
      if (open_starts_.size() <= depth) return;
      const std::size_t open_at = open_starts_.back();
      const std::string_view open(open_names_.data() + open_at, open_names_.size() - open_at);
      std::size_t close = 2 + open.size();
      // The end tag as it is nearly always written, the open element's name and '>', is
      // checked where it must be rather than looked for.
      if (close >= avail || p[close] != '>' ||
          !same_name(std::string_view(p + 2, open.size()), open)) {
        const char* gt = find_byte(p + 2, end, '>');
        if (gt == end) return;
        close = static_cast<std::size_t>(gt - p);
        std::string_view name(p + 2, close - 2);
        while (!name.empty() && is_attribute_space(name.back())) name.remove_suffix(1);
        if (!same_name(open, name)) return;
      }
      const std::string_view name(p + 2, open.size());
      open_names_.resize(open_at);
      open_starts_.pop_back();
      p += close + 1;
      pos_ = static_cast<std::size_t>(p - data_);
      if (!sink.on_tag(XmlEventKind::End, name)) return;
      continue;
    }
    if (p[1] == '!' || p[1] == '?') return;
    char quote = 0;
    const std::size_t i = find_tag_close(p, avail, 1, quote);
    if (i == avail) return;
    const bool empty = p[i - 1] == '/' && i >= 2;
    const std::string_view body(p + 1, i - 1 - (empty ? 1 : 0));
    const std::size_t name_size = xml_name_end(body);
    if (name_size == 0) return;
    p += i + 1;
    pos_ = static_cast<std::size_t>(p - data_);
    if (!empty) {
      open_starts_.push_back(open_names_.size());
      open_names_.append(body.data(), name_size);
    }
    if (!sink.on_tag(empty ? XmlEventKind::Empty : XmlEventKind::Start, body)) return;
  }
}

}  // namespace xlsx_engine
