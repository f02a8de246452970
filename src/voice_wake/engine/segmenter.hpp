#pragma once
// The speech segmenter: an energy detector over 64 ms frames with a slowly adapting noise
// floor, a short pre-roll so the first syllable is kept, an end-of-speech silence and a
// maximum length. Segments with too little voiced time are dropped. It runs in the audio
// callback; its time comes only from the samples it is fed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/clock/clock.hpp"

namespace pelto::voice_wake {

struct SegmenterConfig {
  std::uint32_t frame_ms = 64;
  std::uint32_t min_voiced_ms = 220;
  std::uint32_t end_silence_ms = 450;
  std::uint32_t max_segment_ms = 8000;
  std::uint32_t preroll_ms = 300;
  float start_threshold = 0.01f;
  float start_margin = 0.01f;
  float continue_margin = 0.004f;
  float noise_alpha = 0.05f;
  float noise_ceiling = 0.06f;
};

// A kept segment as the segmenter hands it over, at the device's rate.
struct CapturedSegment {
  std::vector<float> samples;
  clock::Nanos ended_at{};
};

// What the segmenter tells the rest of the capture.
struct SpeechSignals {
  std::atomic<bool> speaking{false};
  std::mutex mu;
  std::optional<clock::Nanos> speech_started_at;
  std::optional<clock::Nanos> speech_ended_at;
};

// The kept segments waiting for the capture loop.
struct CapturedSegments {
  std::mutex mu;
  std::vector<CapturedSegment> segments;
};

struct SegmentStarted {};
struct SegmentEnded {};
struct SegmentKept {
  std::vector<float> samples;
};
using SegmentEvent = std::variant<SegmentStarted, SegmentEnded, SegmentKept>;

class SpeechSegmenter {
 public:
  SpeechSegmenter(std::uint32_t sample_rate, SpeechSignals& signals, CapturedSegments& captured);

  // Feeds one buffer of mono samples.
  void segment_voice_audio(const float* samples, std::size_t count);

  // What the last call found, in order.
  const std::vector<SegmentEvent>& events() const { return events_; }
  float noise() const { return noise_; }
  std::size_t frame_len() const { return frame_len_; }

 private:
  void on_frame(std::vector<float> frame);

  SegmenterConfig config_;
  std::size_t frame_len_;
  std::vector<float> frame_;
  std::vector<float> segment_;
  std::deque<std::vector<float>> preroll_;
  std::uint32_t preroll_total_ms_ = 0;
  float noise_ = 0;
  bool in_speech_ = false;
  std::uint32_t segment_ms_ = 0;
  std::uint32_t voiced_ms_ = 0;
  std::uint32_t silence_ms_ = 0;
  std::vector<SegmentEvent> events_;
  SpeechSignals& signals_;
  CapturedSegments& captured_;
};

}  // namespace pelto::voice_wake
