// The voice capture's samples: the input's first byte picks a device sample format and a
// channel count, its next byte a device rate, and the rest is interleaved samples. They are turned
// to mono and cut into speech segments (fed in buffers of several sizes), and each kept segment is
// resampled to 16 kHz and encoded as PCM, as the recogniser would get it. A kept segment is
// never longer than the longest the segmenter allows with its pre-roll.

#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "voice_wake/engine/audio_convert.hpp"
#include "voice_wake/engine/segmenter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  namespace vw = pelto::voice_wake;
  using Format = pelto::desktop::SampleFormat;
  const auto format = static_cast<Format>(data[0] % 10);
  const std::uint16_t channels = 1 + (data[0] / 10) % 4;
  // The rates capture devices give; a rate of a few hertz would have every kept segment
  // resampled thousands of times over, which no device asks for.
  static constexpr std::uint32_t kRates[] = {8000,  11025, 16000, 22050,
                                             44100, 48000, 96000, 192000};
  const std::uint32_t rate = kRates[data[1] % std::size(kRates)];
  std::vector<float> mono;
  vw::downmix_to_mono(data + 2, size - 2, format, channels, mono);

  vw::SpeechSignals signals;
  vw::CapturedSegments captured;
  vw::SpeechSegmenter segmenter(rate, signals, captured);
  const vw::SegmenterConfig config;
  // The pre-roll counts into a segment's length, which ends at the frame that reaches the limit.
  const std::size_t longest = (config.max_segment_ms / config.frame_ms + 2) * segmenter.frame_len();
  static constexpr std::size_t kPieces[] = {7, 480, 1024, 4096};
  for (std::size_t at = 0, k = 0; at < mono.size(); ++k) {
    const std::size_t n = std::min(kPieces[k % std::size(kPieces)], mono.size() - at);
    segmenter.segment_voice_audio(mono.data() + at, n);
    at += n;
    for (const auto& event : segmenter.events()) {
      const auto* kept = std::get_if<vw::SegmentKept>(&event);
      if (!kept) continue;
      if (kept->samples.size() > longest) pelto::fuzz::fail("a segment past the longest allowed");
      (void)vw::encode_pcm16le(vw::resample_to_16k(kept->samples, rate));
    }
  }
  return 0;
}
