#include "platform/desktop/system/image_codec.hpp"

#include <png.h>
#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace pelto::desktop {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct PngFailure {
  jmp_buf jump;
  char message[256] = {};
};

void png_fail(png_structp png, png_const_charp text) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", text);
  longjmp(failure->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t at = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->at < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, reader->data + reader->at, n);
  reader->at += n;
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  if (bytes.size() < 33) return std::unexpected("truncated PNG header");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint64_t w = be32(p + 16), h = be32(p + 20);
  if (w == 0 || h == 0) return std::unexpected("PNG has a zero dimension");
  if (w * h > max_pixels) return std::unexpected("image too large");

  PngFailure failure;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail, png_quiet);
  if (!png) return std::unexpected("out of memory");
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{p, bytes.size()};
  RgbaImage image;
  std::vector<png_bytep> rows;
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(std::string(failure.message));
  }
  png_set_read_fn(png, &reader, png_read_memory);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(image.pixels.data()) + std::size_t{y} * image.width * 4;
  }
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

struct JpegFailure {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  info->err->format_message(info, failure->message);
  longjmp(failure->jump, 1);
}

// With `header_only` the answer has the size and no pixels.
std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels,
                                                  bool header_only = false) {
  jpeg_decompress_struct info{};
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = [](j_common_ptr) {};
  RgbaImage image;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string(failure.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  if (header_only) {
    image.width = info.image_width;
    image.height = info.image_height;
    jpeg_destroy_decompress(&info);
    return image;
  }
  if (std::uint64_t{info.image_width} * info.image_height > max_pixels) {
    jpeg_destroy_decompress(&info);
    return std::unexpected("image too large");
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(image.pixels.data()) +
                   std::size_t{info.output_scanline} * image.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

// libjpeg writes straight into the answer's string, which grows by doubling.
struct StringDestination {
  jpeg_destination_mgr manager;
  std::string* out;
};

void jpeg_start_destination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<StringDestination*>(info->dest);
  dest->out->resize(std::max<std::size_t>(dest->out->capacity(), 64 * 1024));
  dest->manager.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data());
  dest->manager.free_in_buffer = dest->out->size();
}

boolean jpeg_grow_destination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<StringDestination*>(info->dest);
  const std::size_t used = dest->out->size();
  dest->out->resize(used * 2);
  dest->manager.next_output_byte = reinterpret_cast<JOCTET*>(dest->out->data()) + used;
  dest->manager.free_in_buffer = dest->out->size() - used;
  return TRUE;
}

void jpeg_end_destination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<StringDestination*>(info->dest);
  dest->out->resize(dest->out->size() - dest->manager.free_in_buffer);
}

// The taps of one output sample: the first source index and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output sample
  std::uint32_t stride = 0;
};

// The triangle's radius is one source pixel, widened by the reduction; the taps are the
// source pixels whose centres fall inside it.
Taps taps_for(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  Taps taps;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(std::size_t{out} * taps.stride, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi =
        static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
    double sum = 0;
    std::uint32_t n = 0;
    float* w = &taps.weights[std::size_t{o} * taps.stride];
    for (std::int64_t i = lo; i < hi && n < taps.stride; ++i) {
      const double d = std::abs((i + 0.5 - center) / scale);
      const double weight = d < 1 ? 1 - d : 0;
      w[n++] = static_cast<float>(weight);
      sum += weight;
    }
    if (sum > 0) {
      for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / sum);
    }
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = n;
  }
  return taps;
}

// One pixel's four channels in one register, through the compiler's portable vector type.
using Pixel4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// Rounded to the nearest byte and held within 0..255.
Int4 round_to_bytes(Pixel4 v) {
  v += 0.5f;
  v = v < 0.0f ? 0.0f : v;
  v = v > 255.0f ? 255.0f : v;
  return __builtin_convertvector(v, Int4);
}

void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

ImageKind image_kind(std::string_view bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return ImageKind::Png;
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return ImageKind::Jpeg;
  }
  return ImageKind::Unknown;
}

std::expected<ImageSize, std::string> image_dimensions(std::string_view bytes) {
  switch (image_kind(bytes)) {
    case ImageKind::Png: {
      if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR")
        return std::unexpected("truncated PNG header");
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      return ImageSize{be32(p + 16), be32(p + 20)};
    }
    case ImageKind::Jpeg: {
      auto header = decode_jpeg(bytes, 0, true);
      if (!header) return std::unexpected(header.error());
      return ImageSize{header->width, header->height};
    }
    case ImageKind::Unknown:
      break;
  }
  return std::unexpected("unsupported image format");
}

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes,
                                                   std::uint64_t max_pixels) {
  switch (image_kind(bytes)) {
    case ImageKind::Png:
      return decode_png(bytes, max_pixels);
    case ImageKind::Jpeg:
      return decode_jpeg(bytes, max_pixels);
    case ImageKind::Unknown:
      break;
  }
  return std::unexpected("unsupported image format");
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image, PngOptions options) {
  if (image.width == 0 || image.height == 0) return std::unexpected("image has no pixels");
  const std::size_t stride = std::size_t{image.width} * 4;
  if (image.pixels.size() < stride * image.height) return std::unexpected("pixel data too short");
  std::string out;
  out.reserve(image.pixels.size() / 2);
  PngFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail, png_quiet);
  if (!png) return std::unexpected("out of memory");
  png_infop info = png_create_info_struct(png);
  if (setjmp(failure.jump)) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(std::string(failure.message));
  }
  png_set_write_fn(png, &out, png_write_memory, nullptr);
  png_set_compression_level(png, options.compression_level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 options.adaptive_filter ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const auto* base = reinterpret_cast<png_const_bytep>(image.pixels.data());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, base + std::size_t{y} * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return std::unexpected("image has no pixels");
  const std::size_t stride = std::size_t{image.width} * 4;
  if (image.pixels.size() < stride * image.height) return std::unexpected("pixel data too short");
  std::string out;
  out.reserve(std::max<std::size_t>(stride * image.height / 16, 64 * 1024));
  jpeg_compress_struct info{};
  JpegFailure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = [](j_common_ptr) {};
  StringDestination dest{};
  dest.out = &out;
  dest.manager.init_destination = jpeg_start_destination;
  dest.manager.empty_output_buffer = jpeg_grow_destination;
  dest.manager.term_destination = jpeg_end_destination;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&info);
    return std::unexpected(std::string(failure.message));
  }
  jpeg_create_compress(&info);
  info.dest = &dest.manager;
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  // Forced to baseline: every table entry stays within 1..255.
  jpeg_set_quality(&info, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&info, TRUE);
  constexpr JDIMENSION kRowsPerCall = 16;
  JSAMPROW rows[kRowsPerCall];
  auto* base = reinterpret_cast<JSAMPROW>(const_cast<char*>(image.pixels.data()));
  while (info.next_scanline < info.image_height) {
    const JDIMENSION n = std::min(kRowsPerCall, info.image_height - info.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = base + (info.next_scanline + i) * stride;
    jpeg_write_scanlines(&info, rows, n);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return out;
}

namespace {

// The vertical weights in 15-bit fixed point, summing to exactly 1 << 15 for each output row,
// so a flat area stays flat.
std::vector<std::uint16_t> fixed_weights(const Taps& taps) {
  std::vector<std::uint16_t> out(taps.weights.size(), 0);
  for (std::size_t o = 0; o < taps.first.size(); ++o) {
    const std::size_t base = o * taps.stride;
    std::int64_t sum = 0;
    std::size_t largest = base;
    for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
      const auto w = static_cast<std::int64_t>(std::lround(taps.weights[base + k] * 32768.0));
      out[base + k] = static_cast<std::uint16_t>(w);
      sum += w;
      if (out[base + k] > out[largest]) largest = base + k;
    }
    if (taps.count[o] > 0) {
      out[largest] =
          static_cast<std::uint16_t>(static_cast<std::int64_t>(out[largest]) + (32768 - sum));
    }
  }
  return out;
}

#if defined(__x86_64__) && defined(__ELF__)
#define PELTO_WIDE_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define PELTO_WIDE_CLONES
#endif

// acc += src * weight, with src read as bytes and acc holding 128 per unit: each product is
// (src << 8) * weight >> 16, weight in 15-bit fixed point, so the sum over weights that add up
// to 1 stays below 1 << 15. A plain loop the compiler turns into one high multiply per lane.
PELTO_WIDE_CLONES
void accumulate_row(const unsigned char* __restrict src, std::uint16_t weight, std::size_t n,
                    std::uint16_t* __restrict acc) {
  for (std::size_t i = 0; i < n; ++i) {
    acc[i] = static_cast<std::uint16_t>(acc[i] +
                                        ((static_cast<std::uint32_t>(src[i]) << 8) * weight >> 16));
  }
}

// One output row of vertical sums, widened to floats: the taps' source rows (`rows`, each
// `samples` bytes) summed into 16-bit lanes as accumulate_row does, block by block so the sums
// stay in the nearest cache through every tap.
void vertical_row_generic(const unsigned char* const* rows, const std::uint16_t* weights,
                          std::uint32_t taps, std::size_t samples, std::uint16_t* sums,
                          float* out) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < samples; at += kBlock) {
    const std::size_t n = std::min(kBlock, samples - at);
    std::fill_n(sums + at, n, std::uint16_t{0});
    for (std::uint32_t k = 0; k < taps; ++k) accumulate_row(rows[k] + at, weights[k], n, sums + at);
  }
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(sums[i]);
}

#if defined(__x86_64__)
// Eight 16-bit lanes stored as eight floats.
[[gnu::target("avx2")]] inline void store_widened(float* out, __m128i lanes) {
  _mm256_storeu_ps(out, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(lanes)));
}

// The same sums with each 32 bytes of the rows held in registers through all the taps, so a
// row is read once and no sum goes through memory: byte b becomes the 16-bit lane b << 8 by
// interleaving it with zero, and the lanes come back in byte order as they are widened.
[[gnu::target("avx2")]] void vertical_row_avx2(const unsigned char* const* rows,
                                               const std::uint16_t* weights, std::uint32_t taps,
                                               std::size_t samples, float* out) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= samples; i += 32) {
    __m256i lo = zero, hi = zero;
    for (std::uint32_t k = 0; k < taps; ++k) {
      // The hardware does not look this far ahead on eight rows at once.
      _mm_prefetch(reinterpret_cast<const char*>(rows[k] + i + 1024), _MM_HINT_T0);
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + i));
      const __m256i w = _mm256_set1_epi16(static_cast<short>(weights[k]));
      lo = _mm256_add_epi16(lo, _mm256_mulhi_epu16(_mm256_unpacklo_epi8(zero, v), w));
      hi = _mm256_add_epi16(hi, _mm256_mulhi_epu16(_mm256_unpackhi_epi8(zero, v), w));
    }
    // lo holds bytes 0-7 and 16-23, hi bytes 8-15 and 24-31.
    store_widened(out + i, _mm256_castsi256_si128(lo));
    store_widened(out + i + 8, _mm256_castsi256_si128(hi));
    store_widened(out + i + 16, _mm256_extracti128_si256(lo, 1));
    store_widened(out + i + 24, _mm256_extracti128_si256(hi, 1));
  }
  for (; i < samples; ++i) {
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < taps; ++k) {
      sum = (sum + ((static_cast<std::uint32_t>(rows[k][i]) << 8) * weights[k] >> 16)) & 0xffffu;
    }
    out[i] = static_cast<float>(sum);
  }
}
#endif

// out += src * weight in floats, for reductions of so many taps that 16-bit sums would drift.
PELTO_WIDE_CLONES
void accumulate_row_float(const unsigned char* __restrict src, float weight, std::size_t n,
                          float* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) out[i] += static_cast<float>(src[i]) * weight;
}

// Up to this many taps the 16-bit sums stay within a quarter of a unit of the exact ones.
constexpr std::uint32_t kMostFixedTaps = 17;

void vertical_row(const unsigned char* const* rows, const std::uint16_t* weights,
                  std::uint32_t taps, std::size_t samples, std::uint16_t* sums, float* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return vertical_row_avx2(rows, weights, taps, samples, out);
#endif
  vertical_row_generic(rows, weights, taps, samples, sums, out);
}

// Two pixels' four channels in one register: two taps at once where the target has the width.
using Pixel8 = float __attribute__((vector_size(32)));
using Byte4 = unsigned char __attribute__((vector_size(4)));

// The horizontal weights by pairs of taps, each weight repeated over a pixel's four channels,
// and divided by the 128 the vertical sums carry; a last tap alone is paired with zero.
std::vector<Pixel8> paired_weights(const Taps& taps) {
  const std::size_t per = (taps.stride + 1) / 2;
  std::vector<Pixel8> out(taps.first.size() * per, Pixel8{});
  for (std::size_t o = 0; o < taps.first.size(); ++o) {
    for (std::uint32_t k = 0; k < taps.count[o]; ++k) {
      const float w = taps.weights[o * taps.stride + k] / 128.0f;
      Pixel8& pair = out[o * per + k / 2];
      for (int c = 0; c < 4; ++c) pair[(k % 2) * 4 + c] = w;
    }
  }
  return out;
}

// One output row from a widened row of vertical sums (four floats a pixel, one pixel of zeros
// past its end): each output pixel is its taps' weighted sum, rounded to bytes; from `bgra`
// rows, turned to RGBA and opaque. Not a template: clang clones no templates for targets.
PELTO_WIDE_CLONES void scale_row(const float* wide, const std::vector<Pixel8>& pairs,
                                 const Taps& taps, std::uint32_t width, bool bgra,
                                 unsigned char* dst) {
  const std::size_t per = (taps.stride + 1) / 2;
  for (std::uint32_t x = 0; x < width; ++x) {
    const Pixel8* w = &pairs[std::size_t{x} * per];
    const float* p = wide + std::size_t{taps.first[x]} * 4;
    Pixel8 acc = {};
    const std::uint32_t n = (taps.count[x] + 1) / 2;
    for (std::uint32_t k = 0; k < n; ++k) {
      Pixel8 v;
      std::memcpy(&v, p + 8 * k, sizeof v);
      acc += v * w[k];
    }
    const Pixel4 sum = __builtin_shufflevector(acc, acc, 0, 1, 2, 3) +
                       __builtin_shufflevector(acc, acc, 4, 5, 6, 7);
    Int4 bytes = round_to_bytes(sum);
    if (bgra) {
      bytes = __builtin_shufflevector(bytes, bytes, 2, 1, 0, 3);
      bytes[3] = 255;
    }
    const Byte4 pixel = __builtin_convertvector(bytes, Byte4);
    std::memcpy(dst + 4 * std::size_t{x}, &pixel, sizeof pixel);
  }
}

// Rows `in_row` bytes apart, RGBA or (kBgra) BGRA whose fourth byte is ignored and read as 255.
// The vertical pass comes first: it reads the source once, row after row, with the same weight
// across a whole row, and keeps 7 more bits than a byte for the horizontal pass, which then
// runs over the output's rows only.
template <bool kBgra>
RgbaImage resize_rows(const unsigned char* in, std::size_t in_row, std::uint32_t source_width,
                      std::uint32_t source_height, std::uint32_t width, std::uint32_t height) {
  const Taps across = taps_for(source_width, width);
  const Taps down = taps_for(source_height, height);
  const std::vector<std::uint16_t> down_weights = fixed_weights(down);

  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);

  const std::size_t row_samples = std::size_t{source_width} * 4;
  std::vector<std::uint16_t> sums(row_samples);
  // One pixel more than the row, zero, for the second of a last pair of taps.
  std::vector<float> wide(row_samples + 4, 0.0f);
  const std::vector<Pixel8> pairs = paired_weights(across);
  // Both kinds of vertical sums carry 128 per unit, which the horizontal weights take out.
  const bool fixed = down.stride <= kMostFixedTaps;
  std::vector<const unsigned char*> rows(down.stride);
  std::vector<std::uint16_t> row_weights(down.stride);

  for (std::uint32_t y = 0; y < height; ++y) {
    // Taps of no weight are left out; the rest in order.
    const std::uint16_t* w = &down_weights[std::size_t{y} * down.stride];
    std::uint32_t taps = 0;
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      if (w[k] == 0) continue;
      rows[taps] = in + (std::size_t{down.first[y]} + k) * in_row;
      row_weights[taps++] = w[k];
    }
    if (fixed) {
      vertical_row(rows.data(), row_weights.data(), taps, row_samples, sums.data(), wide.data());
    } else {
      std::fill_n(wide.data(), row_samples, 0.0f);
      for (std::uint32_t k = 0; k < down.count[y]; ++k) {
        accumulate_row_float(in + (std::size_t{down.first[y]} + k) * in_row,
                             down.weights[std::size_t{y} * down.stride + k] * 128.0f, row_samples,
                             wide.data());
      }
    }
    scale_row(wide.data(), pairs, across, width, kBgra,
              reinterpret_cast<unsigned char*>(out.pixels.data()) + std::size_t{y} * width * 4);
  }
  return out;
}

}  // namespace

RgbaImage resize_triangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  return resize_rows<false>(reinterpret_cast<const unsigned char*>(source.pixels.data()),
                            std::size_t{source.width} * 4, source.width, source.height, width,
                            height);
}

RgbaImage resize_triangle_bgra(const char* bgra, std::size_t row_bytes, std::uint32_t source_width,
                               std::uint32_t source_height, std::uint32_t width,
                               std::uint32_t height) {
  return resize_rows<true>(reinterpret_cast<const unsigned char*>(bgra), row_bytes, source_width,
                           source_height, width, height);
}

}  // namespace pelto::desktop
