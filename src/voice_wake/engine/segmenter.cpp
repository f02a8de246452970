#include "voice_wake/engine/segmenter.hpp"

#include <algorithm>
#include <cmath>

namespace pelto::voice_wake {

SpeechSegmenter::SpeechSegmenter(std::uint32_t sample_rate, SpeechSignals& signals,
                                 CapturedSegments& captured)
    : frame_len_(std::max<std::size_t>(1, std::size_t{sample_rate} * config_.frame_ms / 1000)),
      signals_(signals),
      captured_(captured) {
  frame_.reserve(frame_len_);
}

void SpeechSegmenter::segment_voice_audio(const float* samples, std::size_t count) {
  events_.clear();
  while (count > 0) {
    const std::size_t take = std::min(count, frame_len_ - frame_.size());
    frame_.insert(frame_.end(), samples, samples + take);
    samples += take;
    count -= take;
    if (frame_.size() < frame_len_) break;
    std::vector<float> full = std::move(frame_);
    frame_ = std::vector<float>();
    frame_.reserve(frame_len_);
    on_frame(std::move(full));
  }
  if (events_.empty()) return;
  for (auto& event : events_) {
    const clock::Nanos now = clock::now();
    if (std::holds_alternative<SegmentStarted>(event)) {
      signals_.speaking.store(true);
      std::lock_guard lock(signals_.mu);
      signals_.speech_started_at = now;
    } else if (std::holds_alternative<SegmentEnded>(event)) {
      signals_.speaking.store(false);
      std::lock_guard lock(signals_.mu);
      signals_.speech_ended_at = now;
    } else {
      std::lock_guard lock(captured_.mu);
      captured_.segments.push_back({std::get<SegmentKept>(event).samples, now});
    }
  }
}

void SpeechSegmenter::on_frame(std::vector<float> frame) {
  float sum = 0;
  for (const float x : frame) sum += x * x;
  const float level = std::sqrt(sum / static_cast<float>(frame.size()));
  if (in_speech_) {
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    segment_ms_ += config_.frame_ms;
    if (level >= std::max(config_.start_threshold * 0.6f, noise_ + config_.continue_margin)) {
      voiced_ms_ += config_.frame_ms;
      silence_ms_ = 0;
    } else {
      silence_ms_ += config_.frame_ms;
    }
    if (segment_ms_ >= config_.max_segment_ms || silence_ms_ >= config_.end_silence_ms) {
      std::vector<float> done = std::move(segment_);
      segment_ = std::vector<float>();
      const std::uint32_t voiced = voiced_ms_;
      in_speech_ = false;
      segment_ms_ = silence_ms_ = voiced_ms_ = 0;
      events_.emplace_back(SegmentEnded{});
      if (voiced >= config_.min_voiced_ms && !done.empty()) {
        events_.emplace_back(SegmentKept{std::move(done)});
      }
    }
    return;
  }
  noise_ = std::min(config_.noise_ceiling,
                    (1 - config_.noise_alpha) * noise_ + config_.noise_alpha * level);
  preroll_.push_back(std::move(frame));
  preroll_total_ms_ += config_.frame_ms;
  while (preroll_total_ms_ > config_.preroll_ms && preroll_.size() >= 2) {
    preroll_.pop_front();
    preroll_total_ms_ -= config_.frame_ms;
  }
  if (level >= std::max(config_.start_threshold, noise_ + config_.start_margin)) {
    in_speech_ = true;
    silence_ms_ = segment_ms_ = 0;
    voiced_ms_ = config_.frame_ms;
    for (auto& f : preroll_) {
      segment_.insert(segment_.end(), f.begin(), f.end());
      segment_ms_ += config_.frame_ms;
    }
    preroll_.clear();
    preroll_total_ms_ = 0;
    events_.emplace_back(SegmentStarted{});
  }
}

}  // namespace pelto::voice_wake
