#include "voice_wake/engine/audio_convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelto::voice_wake {

namespace {

template <class T, class Convert>
void mix(const void* bytes, std::size_t byte_count, std::uint16_t channels,
         std::vector<float>& mono, Convert convert) {
  const std::size_t count = byte_count / sizeof(T);
  const std::size_t c = std::max<std::uint16_t>(1, channels);
  mono.clear();
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; i += c) {
    const std::size_t n = std::min(c, count - i);
    float sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      T v;
      std::memcpy(&v, p + (i + k) * sizeof(T), sizeof(T));
      sum += convert(v);
    }
    mono.push_back(sum / static_cast<float>(n));
  }
}

}  // namespace

void downmix_to_mono(const void* bytes, std::size_t byte_count, desktop::SampleFormat format,
                     std::uint16_t channels, std::vector<float>& mono) {
  using F = desktop::SampleFormat;
  switch (format) {
    case F::I16:
      return mix<std::int16_t>(bytes, byte_count, channels, mono,
                               [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
    case F::U16:
      return mix<std::uint16_t>(bytes, byte_count, channels, mono, [](std::uint16_t x) {
        return static_cast<float>(static_cast<int>(x) - 32768) / 32768.0f;
      });
    case F::I32:
      return mix<std::int32_t>(bytes, byte_count, channels, mono, [](std::int32_t x) {
        return static_cast<float>(static_cast<double>(x) / 2147483648.0);
      });
    case F::F32:
      return mix<float>(bytes, byte_count, channels, mono, [](float x) { return x; });
    case F::F64:
      return mix<double>(bytes, byte_count, channels, mono,
                         [](double x) { return static_cast<float>(x); });
    default:
      mono.clear();
  }
}

std::vector<float> resample_to_16k(const std::vector<float>& x, std::uint32_t rate) {
  const std::size_t n = x.size();
  if (rate == 16'000 || rate == 0 || n == 0) return x;
  const double ratio = rate / 16'000.0;
  const std::size_t out_n =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(n / ratio)));
  std::vector<float> out(out_n);
  for (std::size_t k = 0; k < out_n; ++k) {
    const double start = k * ratio;
    const double end = start + ratio;
    double weights = 0, sum = 0;
    const auto first = static_cast<std::size_t>(std::floor(start));
    const auto last = std::min<std::size_t>(n, static_cast<std::size_t>(std::ceil(end)));
    for (std::size_t j = first; j < last; ++j) {
      const double w = std::min(j + 1.0, end) - std::max(static_cast<double>(j), start);
      if (w > 0) {
        weights += w;
        sum += w * x[j];
      }
    }
    out[k] = weights > 0 ? static_cast<float>(sum / weights) : x[std::min(first, n - 1)];
  }
  return out;
}

std::string encode_pcm16le(const std::vector<float>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    std::int32_t v = 0;
    if (!std::isnan(x)) {
      v = static_cast<std::int32_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
      v = std::clamp(v, -32768, 32767);
    }
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out[2 * i] = static_cast<char>(u & 0xff);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace pelto::voice_wake
