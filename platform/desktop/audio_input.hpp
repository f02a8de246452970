#pragma once
// The default audio input as the voice capture opens it: a device with its default
// configuration (rate, channels, sample format) and input streams that deliver interleaved
// buffers at the device's pace on a callback thread of their own, with an error
// notification. There is no microphone here: the simulated device plays a WAV file or a
// synthetic source, and faults make opening, building, starting or running fail on demand.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock/clock.hpp"
#include "platform/desktop/faces/desktop_error.hpp"

namespace pelto::desktop {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_size(SampleFormat format);

struct StreamConfig {
  std::uint32_t sample_rate = 48'000;
  std::uint16_t channels = 1;
  SampleFormat format = SampleFormat::F32;
};

using DataCallback = std::function<void(const void* bytes, std::size_t byte_count)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops delivery
  // The platform's refusal is Failed, with its description.
  virtual DesktopResult<void> play() = 0;
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  virtual DesktopResult<StreamConfig> default_input_config() = 0;
  virtual DesktopResult<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                         DataCallback data,
                                                                         ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when the system has no input device.
  virtual std::shared_ptr<AudioInputDevice> default_input_device() = 0;
};

// Interleaved float samples and their rate and channel count.
struct AudioSource {
  std::vector<float> samples;
  std::uint32_t sample_rate = 16'000;
  std::uint16_t channels = 1;

  static AudioSource silence(std::uint32_t rate, double seconds, std::uint16_t channels = 1);
  static AudioSource tone(std::uint32_t rate, double frequency, float amplitude, double seconds,
                          std::uint16_t channels = 1);
  // Consecutive stretches of a tone at the given RMS levels.
  static AudioSource levels(std::uint32_t rate,
                            const std::vector<std::pair<float, double>>& script);
  AudioSource& then(const AudioSource& more);
};

// A WAV file (integer PCM of 8 to 32 bits or float of 32 or 64) at its own rate and channels.
std::expected<AudioSource, std::string> read_wav(const std::filesystem::path& file);

struct AudioFaults {
  bool no_device = false;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // The running stream reports this error after delivering that much audio.
  std::optional<std::chrono::milliseconds> error_after;
  // The faults hold for this many stream builds, then the device works.
  int failing_builds = 1'000'000;
};

class SimulatedAudioHost final : public AudioHost {
 public:
  // The device delivers `source` in its format (converted), then silence, 10 ms a buffer, each
  // buffer paced on `clock` (the system clock when null).
  SimulatedAudioHost(AudioSource source, SampleFormat format, AudioFaults faults = {},
                     clock::Clock* clock = nullptr);
  std::shared_ptr<AudioInputDevice> default_input_device() override;
  int builds() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// PELTO_AUDIO_INPUT names a WAV file the default device plays (as 32-bit floats); unset, or
// unreadable, there is no input device.
std::shared_ptr<AudioHost> audio_host_from_environment();

}  // namespace pelto::desktop
