#include "app/screenshot/png_encode.hpp"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pelto::app::screenshot {

namespace {

constexpr std::size_t kPixelBytes = 4;
// IDAT chunks stay well below the format's 2^31 - 1 byte limit.
constexpr std::size_t kMaxChunkData = std::size_t{1} << 30;
// Filtered rows are handed to zlib in batches of about this many bytes.
constexpr std::size_t kBatchBytes = std::size_t{256} << 10;

void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* start = reinterpret_cast<const Bytef*>(out.data() + type_at);
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; a chunk stays far below its limit.
  crc = crc32(crc, start, static_cast<uInt>(4 + data.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

std::uint32_t magnitude_sum(const std::uint8_t* row, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(row[i]))));
  return sum;
}

// The five filters of one row into `out` (one buffer each); `prev` is the unfiltered row
// above, zeros for the first. Each loop is branch-free so the compiler can vectorise it.
void filter_row(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict prev,
                std::size_t n, std::array<std::uint8_t*, 5>& out) {
  std::uint8_t* __restrict sub = out[1];
  std::uint8_t* __restrict up = out[2];
  std::uint8_t* __restrict avg = out[3];
  std::uint8_t* __restrict paeth = out[4];
  std::memcpy(out[0], cur, n);
  for (std::size_t i = 0; i < kPixelBytes; ++i) {
    sub[i] = cur[i];
    avg[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
    paeth[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
  }
  for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
  for (std::size_t i = kPixelBytes; i < n; ++i)
    sub[i] = static_cast<std::uint8_t>(cur[i] - cur[i - kPixelBytes]);
  for (std::size_t i = kPixelBytes; i < n; ++i) {
    const unsigned sum = unsigned{cur[i - kPixelBytes]} + prev[i];
    avg[i] = static_cast<std::uint8_t>(cur[i] - (sum >> 1));
  }
  for (std::size_t i = kPixelBytes; i < n; ++i) {
    const std::int16_t a = cur[i - kPixelBytes], b = prev[i], c = prev[i - kPixelBytes];
    const std::int16_t pa = static_cast<std::int16_t>(std::abs(b - c));
    const std::int16_t pb = static_cast<std::int16_t>(std::abs(a - c));
    const std::int16_t pc = static_cast<std::int16_t>(std::abs(a + b - 2 * c));
    // All ones where the predictor is chosen, as masks rather than branches.
    const auto use_a =
        static_cast<std::int16_t>(-static_cast<std::int16_t>((pa <= pb) & (pa <= pc)));
    const auto use_b = static_cast<std::int16_t>(-static_cast<std::int16_t>(pb <= pc));
    const auto b_or_c = static_cast<std::int16_t>((b & use_b) | (c & ~use_b));
    const auto predicted = static_cast<std::int16_t>((a & use_a) | (b_or_c & ~use_a));
    paeth[i] = static_cast<std::uint8_t>(cur[i] - predicted);
  }
}

class Deflater {
 public:
  explicit Deflater(std::size_t reserve) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = deflateInit2(&stream_, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    out_.reserve(reserve);
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }
  std::string error() const {
    return std::string("deflate: ") + (stream_.msg ? stream_.msg : "failed");
  }

  bool feed(const std::uint8_t* data, std::size_t n, bool finish) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (out_.size() - used_ < 64 * 1024)
        out_.resize(std::max<std::size_t>(out_.size() * 2, used_ + (256 << 10)));
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      const std::size_t room = std::min<std::size_t>(out_.size() - used_, 1u << 30);
      stream_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      used_ += room - stream_.avail_out;
      if (rc == Z_STREAM_END) return true;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (!finish && stream_.avail_in == 0) return true;
    }
  }

  std::string_view data() const { return std::string_view(out_.data(), used_); }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::string out_;
  std::size_t used_ = 0;
};

}  // namespace

desktop::RgbaImage rgba_from_capture(desktop::CapturedImage capture) {
  const std::size_t stride = std::size_t{capture.width} * kPixelBytes;
  std::string& bytes = capture.bgra;
  // Rows a malformed capture does not hold are transparent black.
  if (capture.bytes_per_row < stride) {
    bytes.assign(stride * capture.height, '\0');
    capture.bytes_per_row = static_cast<std::uint32_t>(stride);
  } else if (capture.height > 0) {
    const std::size_t needed = std::size_t{capture.bytes_per_row} * (capture.height - 1) + stride;
    if (bytes.size() < needed) bytes.resize(needed, '\0');
  }
  // In place: each row moves to an offset at or before its own, so nothing unread is
  // overwritten, and no second buffer of the monitor's size is taken.
  auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
  for (std::uint32_t y = 0; y < capture.height; ++y) {
    const std::uint8_t* src = data + std::size_t{y} * capture.bytes_per_row;
    std::uint8_t* dst = data + std::size_t{y} * stride;
    for (std::size_t i = 0; i < stride; i += kPixelBytes) {
      const std::uint8_t b = src[i], g = src[i + 1], r = src[i + 2], a = src[i + 3];
      dst[i] = r;
      dst[i + 1] = g;
      dst[i + 2] = b;
      dst[i + 3] = a;
    }
  }
  bytes.resize(stride * capture.height);
  return desktop::RgbaImage{capture.width, capture.height, std::move(bytes)};
}

std::expected<std::string, std::string> encode_png_rgba(std::string_view pixels,
                                                        std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("image has no pixels"));
  if (width > 0x7fffffffu || height > 0x7fffffffu)
    return std::unexpected(std::string("image too large"));
  const std::size_t stride = std::size_t{width} * kPixelBytes;
  if (pixels.size() < stride * height) return std::unexpected(std::string("pixel data too short"));

  Deflater deflater(std::size_t{width} * height);
  if (!deflater.ok()) return std::unexpected(deflater.error());
  std::vector<std::uint8_t> filtered(5 * stride);
  std::array<std::uint8_t*, 5> rows{};
  for (std::size_t f = 0; f < 5; ++f) rows[f] = filtered.data() + f * stride;
  const std::vector<std::uint8_t> zeros(stride, 0);
  std::vector<std::uint8_t> batch;
  batch.reserve(kBatchBytes + stride + 1);
  const auto* base = reinterpret_cast<const std::uint8_t*>(pixels.data());
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = base + std::size_t{y} * stride;
    filter_row(cur, y == 0 ? zeros.data() : cur - stride, stride, rows);
    std::size_t best = 0;
    std::uint32_t best_sum = UINT32_MAX;
    for (std::size_t f = 0; f < 5; ++f) {
      const std::uint32_t sum = magnitude_sum(rows[f], stride);
      if (sum < best_sum) {
        best_sum = sum;
        best = f;
      }
    }
    batch.push_back(static_cast<std::uint8_t>(best));
    batch.insert(batch.end(), rows[best], rows[best] + stride);
    const bool last = y + 1 == height;
    if (batch.size() >= kBatchBytes || last) {
      if (!deflater.feed(batch.data(), batch.size(), last))
        return std::unexpected(deflater.error());
      batch.clear();
    }
  }

  const auto compressed = deflater.data();
  std::string out;
  out.reserve(compressed.size() + 128);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  header.append("\x08\x06\x00\x00\x00",
                5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", header);
  for (std::size_t at = 0; at < compressed.size(); at += kMaxChunkData)
    put_chunk(out, "IDAT", compressed.substr(at, kMaxChunkData));
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace pelto::app::screenshot
