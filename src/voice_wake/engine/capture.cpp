#include "voice_wake/engine/capture.hpp"

#include "common/log/log.hpp"
#include "voice_wake/engine/audio_convert.hpp"

namespace pelto::voice_wake {

namespace {

using desktop::SampleFormat;

bool supported(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 ||
         f == SampleFormat::F32 || f == SampleFormat::F64;
}

// Runs the capture until it stops or fails; the failure text, or nothing after a stop.
std::optional<std::string> run_capture(desktop::AudioHost& host,
                                       std::shared_ptr<CaptureShared> shared, CaptureHooks& hooks,
                                       clock::Clock& clock) {
  auto device = host.default_input_device();
  if (!device) return "no default input device";
  auto config = device->default_input_config();
  if (!config) return "no default input config: " + config.error().message;
  if (!supported(config->format)) {
    return "unsupported input sample format " +
           std::string(desktop::sample_format_name(config->format));
  }
  auto captured = std::make_shared<CapturedSegments>();
  auto stream_failed = std::make_shared<std::atomic<bool>>(false);
  auto segmenter = std::make_shared<SpeechSegmenter>(config->sample_rate, *shared, *captured);
  auto mono = std::make_shared<std::vector<float>>();
  const SampleFormat format = config->format;
  const std::uint16_t channels = config->channels;
  auto stream = device->build_input_stream(
      *config,
      [segmenter, mono, format, channels, stream_failed, captured, shared](const void* bytes,
                                                                           std::size_t n) {
        if (stream_failed->load()) return;
        downmix_to_mono(bytes, n, format, channels, *mono);
        segmenter->segment_voice_audio(mono->data(), mono->size());
      },
      [stream_failed](const std::string& error) {
        pelto::log::get("voice_wake")->warn("[voice_wake] stream error: {}", error);
        stream_failed->store(true);
      });
  if (!stream) return "failed to build input stream: " + stream.error().message;
  if (auto played = (*stream)->play(); !played) {
    return "failed to start stream: " + played.error().message;
  }
  if (hooks.set_listening) hooks.set_listening(true);
  if (hooks.start_recognizer) {
    if (auto started = hooks.start_recognizer(shared); !started) {
      stream->reset();
      return "failed to spawn recognize worker: " + started.error();
    }
  }
  while (!shared->stop.load() && !stream_failed->load()) {
    clock.sleep_for(std::chrono::milliseconds(20));
    std::vector<CapturedSegment> taken;
    {
      std::lock_guard lock(captured->mu);
      taken.swap(captured->segments);
    }
    for (auto& segment : taken) {
      queue_segment(*shared, {encode_pcm16le(resample_to_16k(segment.samples, config->sample_rate)),
                              segment.ended_at});
    }
  }
  stream->reset();
  shared->stop.store(true);
  shared->queue_signal.notify_all();
  if (stream_failed->load()) return "input stream error (device lost?)";
  return std::nullopt;
}

}  // namespace

void queue_segment(CaptureShared& shared, PcmSegment segment) {
  {
    std::lock_guard lock(shared.queue_mu);
    shared.queue.push_back(std::move(segment));
    while (shared.queue.size() > kQueuedSegments) shared.queue.pop_front();
  }
  shared.queue_signal.notify_one();
}

std::chrono::seconds restart_delay(std::uint32_t attempts) {
  const std::uint32_t power = std::min<std::uint32_t>(attempts, 5);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << power, 30));
}

void voice_capture_loop(desktop::AudioHost& host, std::shared_ptr<CaptureShared> shared,
                        CaptureHooks hooks, clock::Clock& clock) {
  const auto failure = run_capture(host, shared, hooks, clock);
  shared->stop.store(true);
  shared->queue_signal.notify_all();
  if (failure) pelto::log::get("voice_wake")->warn("[voice_wake] capture loop ended: {}", *failure);
  if (hooks.set_listening) hooks.set_listening(false);
  if (failure && hooks.failed) hooks.failed(*failure);
  if (hooks.ended) hooks.ended();
}

}  // namespace pelto::voice_wake
