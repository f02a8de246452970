#pragma once
// Samples as the capture handles them: device formats to 32-bit floats, interleaved channels
// down-mixed to mono, segments resampled to 16 kHz by area averaging and encoded as signed
// 16-bit little-endian PCM.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/faces/audio_input.hpp"

namespace pelto::voice_wake {

// Converts and down-mixes `bytes` of interleaved `format` samples into `mono` (cleared, and
// only grown, so a steady stream stops allocating).
void downmix_to_mono(const void* bytes, std::size_t byte_count, desktop::SampleFormat format,
                     std::uint16_t channels, std::vector<float>& mono);

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t rate);
std::string encode_pcm16le(const std::vector<float>& samples);

}  // namespace pelto::voice_wake
