#pragma once
// The simulated audio input: there is no microphone here, so the device plays a WAV file or a
// synthetic source, at the device's pace, and faults make opening, building, starting or running
// fail on demand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.hpp"
#include "platform/desktop/faces/audio_input.hpp"

namespace pelto::desktop {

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

}  // namespace pelto::desktop
