#include "platform/desktop/faces/accessibility.hpp"

#include <cstring>
#include <limits>

#include "common/encoding/encoding.hpp"

namespace pelto::desktop {

namespace {
std::atomic<std::uint64_t> next_platform_id{1};
}  // namespace

Accessibility::Accessibility() : platform_id_(next_platform_id.fetch_add(1)) {}

AxRef::AxRef(std::shared_ptr<std::atomic<std::int64_t>> counter, std::uint64_t id)
    : counter_(std::move(counter)), id_(id) {
  if (counter_ && id_ != 0) counter_->fetch_add(1);
}

AxRef::AxRef(const AxRef& other) : counter_(other.counter_), id_(other.id_) {
  if (counter_ && id_ != 0) counter_->fetch_add(1);
}

AxRef::AxRef(AxRef&& other) noexcept : counter_(std::move(other.counter_)), id_(other.id_) {
  other.id_ = 0;
}

AxRef& AxRef::operator=(AxRef other) noexcept {
  std::swap(counter_, other.counter_);
  std::swap(id_, other.id_);
  return *this;
}

AxRef::~AxRef() {
  if (counter_ && id_ != 0) counter_->fetch_sub(1);
}

bool AxArray::operator==(const AxArray& other) const { return items == other.items; }

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t n = encoding::decode_utf8_at(utf8, i, cp);
    if (n == 0) cp = 0xFFFD;
    i += n == 0 ? 1 : n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    encoding::append_utf8(out, cp);
  }
  return out;
}

std::int64_t string_length(std::u16string_view text) {
  return static_cast<std::int64_t>(text.size());
}

std::int64_t string_maximum_utf8_size(std::int64_t length) {
  // Each UTF-16 unit takes at most three bytes; a surrogate pair, two units, takes four.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (length < 0 || length > kMax / 3) return -1;
  return length * 3;
}

std::int64_t string_get_utf8_bytes(std::u16string_view text, std::int64_t start,
                                   std::int64_t length, std::uint8_t* buffer,
                                   std::int64_t max_bytes, std::int64_t* used) {
  std::int64_t written = 0;
  std::size_t i = 0;
  const std::int64_t size = string_length(text);
  if (start >= 0 && length >= 0 && start <= size && length <= size - start) {
    const std::size_t begin = static_cast<std::size_t>(start);
    const std::size_t end = begin + static_cast<std::size_t>(length);
    std::string one;
    for (i = begin; i < end;) {
      char32_t cp = text[i];
      std::size_t units = 1;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < end && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        units = 2;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        break;  // not convertible without a loss byte
      }
      one.clear();
      encoding::append_utf8(one, cp);
      const auto n = static_cast<std::int64_t>(one.size());
      if (buffer) {
        if (written + n > max_bytes) break;
        std::memcpy(buffer + written, one.data(), one.size());
      }
      written += n;
      i += units;
    }
    i -= begin;
  }
  if (used) *used = written;
  return static_cast<std::int64_t>(i);
}

}  // namespace pelto::desktop
