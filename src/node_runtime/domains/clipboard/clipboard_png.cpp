#include "node_runtime/domains/clipboard/clipboard_png.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pelto::node_runtime::clipboard {

namespace {

constexpr std::size_t kStoredBlock = 65'535;

void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// zlib reads a null buffer as a request for the initial value, so empty data is skipped.
std::uint32_t crc_of(std::string_view bytes, std::uint32_t crc = 0) {
  if (bytes.empty()) return crc;
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace

void write_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  put_be32(out, crc_of(data, crc_of(type)));
}

NodeResult<std::string> clipboard_image_png(std::uint32_t width, std::uint32_t height,
                                            std::string_view rgba) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  const std::uint64_t needed = row * height;
  if (rgba.size() < needed) {
    return std::unexpected(NodeError::validation_failed(
        "Image data too short: " + std::to_string(rgba.size()) + " bytes for " +
        std::to_string(width) + "x" + std::to_string(height) + " RGBA"));
  }
  if (width == 0 || height == 0) {
    return std::unexpected(NodeError::validation_failed(
        "Image has no pixels: " + std::to_string(width) + "x" + std::to_string(height)));
  }
  const std::uint64_t scanlines = (row + 1) * height;
  const std::uint64_t blocks = (scanlines + kStoredBlock - 1) / kStoredBlock;
  if (2 + scanlines + blocks * 5 + 4 > 0x7fffffffu) {
    return std::unexpected(
        NodeError::validation_failed("Image too large for a PNG chunk: " + std::to_string(width) +
                                     "x" + std::to_string(height)));
  }

  std::string out;
  out.reserve(static_cast<std::size_t>(scanlines + blocks * 5 + 63));
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.append("\x08\x06\x00\x00\x00", 5);
  write_png_chunk(out, "IHDR", ihdr);

  // The IDAT chunk is written in place: its length first, then the zlib stream, whose
  // stored blocks cut the scanlines wherever 65,535 bytes end.
  const std::size_t idat_start = out.size();
  put_be32(out, static_cast<std::uint32_t>(2 + scanlines + blocks * 5 + 4));
  out.append("IDAT");
  out.append("\x78\x01", 2);
  uLong adler = ::adler32(0, nullptr, 0);
  std::uint64_t left_in_block = 0, written = 0;
  auto open_block = [&] {
    const std::uint64_t size = std::min<std::uint64_t>(kStoredBlock, scanlines - written);
    const bool last = written + size == scanlines;
    const auto len = static_cast<std::uint16_t>(size);
    const auto nlen = static_cast<std::uint16_t>(~len);
    const char header[5] = {static_cast<char>(last ? 1 : 0), static_cast<char>(len & 0xff),
                            static_cast<char>(len >> 8), static_cast<char>(nlen & 0xff),
                            static_cast<char>(nlen >> 8)};
    out.append(header, 5);
    left_in_block = size;
  };
  auto emit = [&](const char* data, std::uint64_t n) {
    adler = ::adler32_z(adler, reinterpret_cast<const Bytef*>(data), n);
    while (n > 0) {
      if (left_in_block == 0) open_block();
      const std::uint64_t take = std::min(n, left_in_block);
      out.append(data, take);
      data += take;
      n -= take;
      left_in_block -= take;
      written += take;
    }
  };
  const char filter_none = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    emit(&filter_none, 1);
    emit(rgba.data() + y * row, row);
  }
  put_be32(out, static_cast<std::uint32_t>(adler));
  const std::string_view idat(out.data() + idat_start + 4, out.size() - idat_start - 4);
  put_be32(out, crc_of(idat));
  write_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace pelto::node_runtime::clipboard
