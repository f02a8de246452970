#include "node_runtime/domains/screen/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelto::node_runtime::screen {

namespace {

// The taps of one output sample: the first source index and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `stride` per output sample
  std::uint32_t stride = 0;
};

Taps taps_for(std::uint32_t in, std::uint32_t out) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;  // the triangle's radius is one source pixel, widened
  Taps taps;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(out);
  taps.count.resize(out);
  taps.weights.assign(std::size_t{out} * taps.stride, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::ceil(center + support)));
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

unsigned char to_byte(float v) {
  return static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

}  // namespace

desktop::RgbaImage resize_triangle(const desktop::RgbaImage& source, std::uint32_t width,
                                   std::uint32_t height) {
  const Taps across = taps_for(source.width, width);
  const Taps down = taps_for(source.height, height);
  const auto* in = reinterpret_cast<const unsigned char*>(source.pixels.data());

  // Horizontal pass: every source row to `width` samples.
  std::vector<unsigned char> rows(std::size_t{source.height} * width * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const unsigned char* src = in + std::size_t{y} * source.width * 4;
    unsigned char* dst = rows.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &across.weights[std::size_t{x} * across.stride];
      const unsigned char* p = src + std::size_t{across.first[x]} * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
        a += w[k] * p[3];
      }
      dst[4 * x] = to_byte(r);
      dst[4 * x + 1] = to_byte(g);
      dst[4 * x + 2] = to_byte(b);
      dst[4 * x + 3] = to_byte(a);
    }
  }

  // Vertical pass, a whole output row at a time so the inner loop runs along memory.
  desktop::RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  std::vector<float> acc(std::size_t{width} * 4);
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &down.weights[std::size_t{y} * down.stride];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const unsigned char* src = rows.data() + (std::size_t{down.first[y]} + k) * row_bytes;
      const float weight = w[k];
      for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += weight * src[i];
    }
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data()) + std::size_t{y} * row_bytes;
    for (std::size_t i = 0; i < row_bytes; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace pelto::node_runtime::screen
