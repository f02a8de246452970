#pragma once
// The voice capture: the default input opened, every buffer converted and down-mixed in the
// audio callback and cut by the segmenter, and each kept segment resampled to 16 kHz PCM16 on
// the capture thread and queued (at most the two newest) for recognition. A failure ends the
// capture; the state it belongs to marks itself degraded and schedules a restart.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock/clock.hpp"
#include "platform/desktop/faces/audio_input.hpp"
#include "voice_wake/engine/segmenter.hpp"

namespace pelto::voice_wake {

inline constexpr std::size_t kQueuedSegments = 2;

struct PcmSegment {
  std::string pcm;  // 16 kHz mono, signed 16-bit little endian
  clock::Nanos ended_at{};
};

// Shared by the capture's handle, the audio callback, the capture loop and the recognizer.
struct CaptureShared : SpeechSignals {
  std::mutex queue_mu;
  std::deque<PcmSegment> queue;
  std::condition_variable queue_signal;
  std::atomic<bool> stop{false};
};

// What the capture tells the voice-wake state, and the seam the recognizer starts through.
struct CaptureHooks {
  // Starts the recognize worker; its error text ends the capture.
  std::function<std::expected<void, std::string>(std::shared_ptr<CaptureShared>)> start_recognizer;
  std::function<void(bool)> set_listening;
  // The capture failed with this text (the state sets "device-lost" and schedules a retry).
  std::function<void(const std::string&)> failed;
  // After a failure or a stop alike.
  std::function<void()> ended;
};

// The body of the thread "voice-wake-capture"; waits on `clock`.
void voice_capture_loop(desktop::AudioHost& host, std::shared_ptr<CaptureShared> shared,
                        CaptureHooks hooks, clock::Clock& clock);

// min(2^min(n, 5), 30) seconds before the n-th restart (n counted from 0).
std::chrono::seconds restart_delay(std::uint32_t attempts);

// Appends a segment, keeping only the newest two, and wakes one waiter.
void queue_segment(CaptureShared& shared, PcmSegment segment);

}  // namespace pelto::voice_wake
