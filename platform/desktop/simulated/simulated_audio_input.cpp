#include "platform/desktop/simulated/simulated_audio_input.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace pelto::desktop {

namespace {

void put_sample(std::vector<unsigned char>& out, SampleFormat f, float x) {
  auto append = [&](const auto v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  };
  const double c = std::clamp<double>(x, -1.0, 1.0);
  switch (f) {
    case SampleFormat::I8:
      return append(static_cast<std::int8_t>(std::lround(c * 127)));
    case SampleFormat::U8:
      return append(static_cast<std::uint8_t>(std::lround(c * 127) + 128));
    case SampleFormat::I16:
      return append(static_cast<std::int16_t>(std::lround(c * 32767)));
    case SampleFormat::U16:
      return append(static_cast<std::uint16_t>(std::lround(c * 32767) + 32768));
    case SampleFormat::I32:
      return append(static_cast<std::int32_t>(std::llround(c * 2147483647.0)));
    case SampleFormat::U32:
      return append(static_cast<std::uint32_t>(std::llround(c * 2147483647.0) + 2147483648ll));
    case SampleFormat::I64:
      return append(static_cast<std::int64_t>(std::llround(c * 9.2e18)));
    case SampleFormat::U64:
      return append(static_cast<std::uint64_t>(std::llround((c + 1) * 9.2e18)));
    case SampleFormat::F32:
      return append(x);
    case SampleFormat::F64:
      return append(static_cast<double>(x));
  }
}

class SimulatedStream final : public InputStream {
 public:
  SimulatedStream(std::vector<unsigned char> bytes, StreamConfig config, DataCallback data,
                  ErrorCallback error, std::optional<std::chrono::milliseconds> error_after,
                  clock::Clock* clock, std::optional<std::string> start_error)
      : bytes_(std::move(bytes)),
        config_(config),
        data_(std::move(data)),
        error_(std::move(error)),
        error_after_(error_after),
        clock_(clock),
        start_error_(std::move(start_error)) {}
  ~SimulatedStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  DesktopResult<void> play() override {
    if (start_error_) return std::unexpected(DesktopError::failed(*start_error_));
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    clock::Clock& clock = clock_ ? *clock_ : clock::system_clock();
    const std::size_t frame_bytes = sample_size(config_.format) * config_.channels;
    const std::size_t buffer_frames = std::max<std::size_t>(1, config_.sample_rate / 100);
    const std::size_t buffer_bytes = buffer_frames * frame_bytes;
    std::vector<unsigned char> silence;
    for (std::size_t i = 0; i < buffer_frames * config_.channels; ++i)
      put_sample(silence, config_.format, 0);
    std::size_t at = 0;
    std::uint64_t delivered_frames = 0;
    while (!stop_.load()) {
      if (error_after_ &&
          delivered_frames * 1000 >=
              static_cast<std::uint64_t>(error_after_->count()) * config_.sample_rate) {
        error_("the input device was disconnected");
        return;
      }
      clock.sleep_for(std::chrono::milliseconds(10));
      if (stop_.load()) return;
      if (at < bytes_.size()) {
        const std::size_t n = std::min(buffer_bytes, bytes_.size() - at);
        data_(bytes_.data() + at, n);
        at += n;
      } else {
        data_(silence.data(), silence.size());
      }
      delivered_frames += buffer_frames;
    }
  }

  std::vector<unsigned char> bytes_;
  StreamConfig config_;
  DataCallback data_;
  ErrorCallback error_;
  std::optional<std::chrono::milliseconds> error_after_;
  clock::Clock* clock_;
  std::optional<std::string> start_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

AudioSource AudioSource::silence(std::uint32_t rate, double seconds, std::uint16_t channels) {
  return {std::vector<float>(static_cast<std::size_t>(rate * seconds) * channels, 0.0f), rate,
          channels};
}

AudioSource AudioSource::tone(std::uint32_t rate, double frequency, float amplitude, double seconds,
                              std::uint16_t channels) {
  AudioSource s{{}, rate, channels};
  const auto frames = static_cast<std::size_t>(rate * seconds);
  s.samples.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) s.samples.push_back(v);
  }
  return s;
}

AudioSource AudioSource::levels(std::uint32_t rate,
                                const std::vector<std::pair<float, double>>& script) {
  AudioSource s{{}, rate, 1};
  for (const auto& [level, seconds] : script) {
    // A square wave of amplitude `level` has exactly that RMS.
    const auto n = static_cast<std::size_t>(rate * seconds);
    for (std::size_t i = 0; i < n; ++i) s.samples.push_back(i % 2 ? level : -level);
  }
  return s;
}

AudioSource& AudioSource::then(const AudioSource& more) {
  samples.insert(samples.end(), more.samples.begin(), more.samples.end());
  return *this;
}

std::expected<AudioSource, std::string> read_wav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{u16(at)} | (std::uint32_t{u16(at + 2)} << 16);
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::unexpected("not a WAV file");
  }
  std::uint16_t tag = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size() && id != "data") return std::unexpected("truncated WAV chunk");
    if (id == "fmt " && size >= 16) {
      tag = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
      if (tag == 0xFFFE && size >= 26) tag = u16(body + 24);
    } else if (id == "data") {
      if (channels == 0 || bits == 0) return std::unexpected("WAV data before its format");
      const std::size_t end = std::min(bytes.size(), body + size);
      const std::size_t width = bits / 8;
      AudioSource s{{}, rate, channels};
      s.samples.reserve((end - body) / width);
      for (std::size_t p = body; p + width <= end; p += width) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + p);
        float v = 0;
        if (tag == 3 && bits == 32) {
          std::memcpy(&v, b, 4);
        } else if (tag == 3 && bits == 64) {
          double d;
          std::memcpy(&d, b, 8);
          v = static_cast<float>(d);
        } else if (tag == 1 && bits == 8) {
          v = (static_cast<int>(b[0]) - 128) / 128.0f;
        } else if (tag == 1 && (bits == 16 || bits == 24 || bits == 32)) {
          std::int64_t x = 0;
          for (std::size_t k = 0; k < width; ++k) x |= std::int64_t{b[k]} << (8 * k);
          const std::int64_t sign = std::int64_t{1} << (bits - 1);
          if (x & sign) x -= sign * 2;
          v = static_cast<float>(static_cast<double>(x) / static_cast<double>(sign));
        } else {
          return std::unexpected("unsupported WAV sample encoding");
        }
        s.samples.push_back(v);
      }
      return s;
    }
    at = body + size + (size & 1);
  }
  return std::unexpected("WAV file without data");
}

struct SimulatedAudioHost::Shared {
  AudioSource source;
  SampleFormat format = SampleFormat::F32;
  AudioFaults faults;
  clock::Clock* clock = nullptr;
  std::mutex mu;
  int builds = 0;
};

namespace {

class SimulatedDevice final : public AudioInputDevice {
 public:
  explicit SimulatedDevice(std::shared_ptr<SimulatedAudioHost::Shared> shared)
      : shared_(std::move(shared)) {}
  DesktopResult<StreamConfig> default_input_config() override;
  DesktopResult<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                 DataCallback data,
                                                                 ErrorCallback error) override;

 private:
  std::shared_ptr<SimulatedAudioHost::Shared> shared_;
};

}  // namespace

SimulatedAudioHost::SimulatedAudioHost(AudioSource source, SampleFormat format, AudioFaults faults,
                                       clock::Clock* clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->source = std::move(source);
  shared_->format = format;
  shared_->faults = std::move(faults);
  shared_->clock = clock;
}

std::shared_ptr<AudioInputDevice> SimulatedAudioHost::default_input_device() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->faults.no_device && shared_->builds < shared_->faults.failing_builds)
      return nullptr;
  }
  return std::make_shared<SimulatedDevice>(shared_);
}

int SimulatedAudioHost::builds() const {
  std::lock_guard lock(shared_->mu);
  return shared_->builds;
}

DesktopResult<StreamConfig> SimulatedDevice::default_input_config() {
  std::lock_guard lock(shared_->mu);
  if (shared_->faults.config_error && shared_->builds < shared_->faults.failing_builds) {
    return std::unexpected(DesktopError::failed(*shared_->faults.config_error));
  }
  return StreamConfig{shared_->source.sample_rate, shared_->source.channels, shared_->format};
}

DesktopResult<std::unique_ptr<InputStream>> SimulatedDevice::build_input_stream(
    const StreamConfig& config, DataCallback data, ErrorCallback error) {
  std::lock_guard lock(shared_->mu);
  const bool failing = shared_->builds++ < shared_->faults.failing_builds;
  if (failing && shared_->faults.build_error) {
    return std::unexpected(DesktopError::failed(*shared_->faults.build_error));
  }
  std::vector<unsigned char> bytes;
  bytes.reserve(shared_->source.samples.size() * sample_size(config.format));
  for (const float x : shared_->source.samples) put_sample(bytes, config.format, x);
  return std::make_unique<SimulatedStream>(
      std::move(bytes), config, std::move(data), std::move(error),
      failing ? shared_->faults.error_after : std::nullopt, shared_->clock,
      failing ? shared_->faults.start_error : std::nullopt);
}

}  // namespace pelto::desktop
