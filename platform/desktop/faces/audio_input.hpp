#pragma once
// The default audio input as the voice capture opens it: a device with its default
// configuration (rate, channels, sample format) and input streams that deliver interleaved
// buffers at the device's pace on a callback thread of their own, with an error
// notification.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace pelto::desktop
