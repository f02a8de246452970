// One WAV file of 48 kHz stereo 16-bit through the capture's path: buffers of 10 ms
// converted and down-mixed, segmented, and every segment resampled to 16 kHz and encoded as
// PCM16 (here the whole stream is one long utterance cut by the segmenter's 8 s limit).
// Timed with hyperfine beside `sox in.wav -r 16000 -b 16 -c 1 out.raw`; it also prints the cost
// of one 10 ms callback.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/faces/audio_input.hpp"
#include "voice_wake/engine/audio_convert.hpp"
#include "voice_wake/engine/segmenter.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Mapped rather than read, as a device hands over buffers without a copy of the whole stream.
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  const auto total = static_cast<std::size_t>(st.st_size);
  const auto* file =
      static_cast<const char*>(::mmap(nullptr, total, PROT_READ, MAP_PRIVATE, fd, 0));
  if (file == MAP_FAILED) return 1;
  ::madvise(const_cast<char*>(file), total, MADV_SEQUENTIAL);
  const std::string_view bytes(file, total);
  const std::size_t data = bytes.find("data");
  if (data == std::string_view::npos) return 1;
  const char* pcm = bytes.data() + data + 8;
  const std::size_t size = bytes.size() - data - 8;
  pelto::voice_wake::SpeechSignals signals;
  pelto::voice_wake::CapturedSegments captured;
  pelto::voice_wake::SpeechSegmenter segmenter(48'000, signals, captured);
  std::vector<float> mono;
  std::ofstream out(argv[2], std::ios::binary);
  const std::size_t buffer = 480 * 2 * 2;  // 10 ms of stereo 16-bit
  std::uint64_t callbacks = 0;
  std::chrono::nanoseconds in_callback{0};
  for (std::size_t at = 0; at < size; at += buffer) {
    const auto t0 = std::chrono::steady_clock::now();
    pelto::voice_wake::downmix_to_mono(pcm + at, std::min(buffer, size - at),
                                       pelto::desktop::SampleFormat::I16, 2, mono);
    segmenter.segment_voice_audio(mono.data(), mono.size());
    in_callback += std::chrono::steady_clock::now() - t0;
    ++callbacks;
    if (!captured.segments.empty()) {
      for (const auto& s : captured.segments) {
        out << pelto::voice_wake::encode_pcm16le(
            pelto::voice_wake::resample_to_16k(s.samples, 48'000));
      }
      captured.segments.clear();
    }
  }
  std::fprintf(stderr, "callbacks %llu, mean %.2f us per 10 ms buffer\n",
               static_cast<unsigned long long>(callbacks),
               std::chrono::duration<double, std::micro>(in_callback).count() / callbacks);
  return 0;
}
