#include "voice_wake/engine/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/desktop/simulated/simulated_audio_input.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice_wake/engine/audio_convert.hpp"

namespace pelto::voice_wake {
namespace {

using desktop::AudioFaults;
using desktop::AudioSource;
using desktop::SampleFormat;
using desktop::SimulatedAudioHost;

template <class T>
std::vector<float> mono_of(std::vector<T> samples, SampleFormat f, std::uint16_t channels = 1) {
  std::vector<float> out;
  downmix_to_mono(samples.data(), samples.size() * sizeof(T), f, channels, out);
  return out;
}

TEST(AudioConvert, FormatsAndDownMix) {
  EXPECT_EQ(mono_of<std::int16_t>({-32768, 16384}, SampleFormat::I16),
            (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(mono_of<std::uint16_t>({0, 32768, 49152}, SampleFormat::U16),
            (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(mono_of<std::int32_t>({-2147483647 - 1, 1073741824}, SampleFormat::I32),
            (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(mono_of<float>({0.25f}, SampleFormat::F32), (std::vector<float>{0.25f}));
  EXPECT_EQ(mono_of<double>({0.1}, SampleFormat::F64),
            (std::vector<float>{static_cast<float>(0.1)}));
  EXPECT_EQ(mono_of<float>({0.5f, -0.5f, 0.5f, -0.5f}, SampleFormat::F32, 2),
            (std::vector<float>{0, 0}));
  // An odd sample count in a stereo buffer: the last one is averaged alone.
  EXPECT_EQ(mono_of<float>({0.2f, 0.4f, 0.8f}, SampleFormat::F32, 2),
            (std::vector<float>{0.3f, 0.8f}));
}

TEST(AudioConvert, ResamplingTo16k) {
  std::vector<float> six = {0, 3, 6, 9, 12, 15, 1};
  EXPECT_EQ(resample_to_16k(six, 48'000), (std::vector<float>{3, 12}));
  EXPECT_EQ(resample_to_16k(std::vector<float>(44'100, 0.5f), 44'100).size(), 16'000u);
  EXPECT_EQ(resample_to_16k({1, 2}, 8'000), (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(resample_to_16k({1, 2, 3}, 16'000), (std::vector<float>{1, 2, 3}));
  const std::string pcm = encode_pcm16le({1.5f, -1.5f, 0.5f, NAN});
  std::int16_t v[4];
  std::memcpy(v, pcm.data(), 8);
  EXPECT_EQ(v[0], 32767);
  EXPECT_EQ(v[1], -32767);
  EXPECT_EQ(v[2], 16383);
  EXPECT_EQ(v[3], 0);
  EXPECT_EQ(static_cast<unsigned char>(pcm[0]), 0xFF);  // low byte first
}

TEST(AudioConvert, A440HzToneAgreesWithSox) {
  PELTO_REQUIRE_PEER(test::run_command("command -v sox >/dev/null").status == 0, "sox");
  test::TempDir dir;
  const auto in = dir.path() / "tone.wav", out = dir.path() / "sox.raw";
  ASSERT_EQ(
      test::run_command("sox -n -r 48000 -c 1 -b 16 " + in.string() + " synth 1 sine 440 vol 0.5")
          .status,
      0);
  ASSERT_EQ(test::run_command("sox " + in.string() + " -r 16000 -b 16 -c 1 -e signed -t raw " +
                              out.string())
                .status,
            0);
  auto source = desktop::read_wav(in);
  ASSERT_TRUE(source.has_value()) << source.error();
  const std::string ours = encode_pcm16le(resample_to_16k(source->samples, 48'000));
  std::ifstream theirs_in(out, std::ios::binary);
  const std::string theirs((std::istreambuf_iterator<char>(theirs_in)), {});
  EXPECT_NEAR(static_cast<double>(ours.size()) / 2, static_cast<double>(theirs.size()) / 2, 1.0);
  auto stats = [](const std::string& pcm) {
    double sum = 0;
    int crossings = 0;
    std::int16_t prev = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, pcm.data() + i, 2);
      sum += double(v) * v;
      if (i > 0 && (prev < 0) != (v < 0)) ++crossings;
      prev = v;
    }
    return std::pair{std::sqrt(sum / (pcm.size() / 2)), crossings};
  };
  const auto [rms_ours, cross_ours] = stats(ours);
  const auto [rms_sox, cross_sox] = stats(theirs);
  EXPECT_NEAR(rms_ours, rms_sox, rms_sox * 0.01);
  EXPECT_NEAR(cross_ours, cross_sox, cross_sox * 0.01);  // 880 crossings a second for 440 Hz
  // sox reads our bytes as the format they claim.
  const auto raw = dir.write("ours.raw", ours);
  EXPECT_EQ(test::run_command("sox -t raw -r 16000 -e signed -b 16 -c 1 " + raw.string() +
                              " -n stat 2>&1")
                .status,
            0);
}

TEST(CaptureQueue, KeepsTheTwoNewestSegments) {
  CaptureShared shared;
  for (int i = 1; i <= 3; ++i) queue_segment(shared, {std::string(1, char('0' + i)), {}});
  ASSERT_EQ(shared.queue.size(), 2u);
  EXPECT_EQ(shared.queue[0].pcm, "2");
  EXPECT_EQ(shared.queue[1].pcm, "3");
}

TEST(CaptureRestart, DelaysGrowToThirtySeconds) {
  std::vector<long> delays;
  for (std::uint32_t n = 0; n < 8; ++n) delays.push_back(restart_delay(n).count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// Runs a capture on its own thread, on a test clock, and records what it reports.
struct CaptureRun {
  explicit CaptureRun(desktop::AudioHost& host) {
    hooks.set_listening = [this](bool on) {
      std::lock_guard lock(mu);
      listening.push_back(on);
    };
    hooks.failed = [this](const std::string& text) {
      std::lock_guard lock(mu);
      failure = text;
    };
    hooks.ended = [this] { done.store(true); };
    hooks.start_recognizer =
        [](std::shared_ptr<CaptureShared>) -> std::expected<void, std::string> { return {}; };
    thread = std::thread([this, &host] { voice_capture_loop(host, shared, hooks, clock); });
  }
  ~CaptureRun() {
    shared->stop.store(true);
    thread.join();
  }
  std::optional<std::string> failed_with() {
    std::lock_guard lock(mu);
    return failure;
  }
  std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
  clock::TestClock clock;
  CaptureHooks hooks;
  std::mutex mu;
  std::vector<bool> listening;
  std::optional<std::string> failure;
  std::atomic<bool> done{false};
  std::thread thread;
};

TEST(Capture, OpeningFailuresEndTheCaptureWithTheirTexts) {
  struct Case {
    AudioFaults faults;
    SampleFormat format;
    std::string text;
  };
  auto faults = [](auto set) {
    AudioFaults f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {faults([](auto& f) { f.no_device = true; }), SampleFormat::F32, "no default input device"},
      {faults([](auto& f) { f.config_error = "busy"; }), SampleFormat::F32,
       "no default input config: busy"},
      {{}, SampleFormat::I8, "unsupported input sample format I8"},
      {faults([](auto& f) { f.build_error = "denied"; }), SampleFormat::F32,
       "failed to build input stream: denied"},
      {faults([](auto& f) { f.start_error = "gone"; }), SampleFormat::F32,
       "failed to start stream: gone"},
  };
  for (const auto& c : cases) {
    SimulatedAudioHost host(AudioSource::silence(48'000, 1), c.format, c.faults);
    CaptureRun run(host);
    test::eventually([&] { return run.done.load(); });
    EXPECT_EQ(run.failed_with(), c.text);
    EXPECT_TRUE(run.shared->stop.load());
  }
}

TEST(Capture, AStreamErrorEndsTheCaptureWithinOneTurn) {
  AudioFaults f;
  f.error_after = std::chrono::milliseconds(200);
  SimulatedAudioHost host(AudioSource::silence(48'000, 5, 2), SampleFormat::I16, f);
  CaptureRun run(host);
  test::eventually([&] { return run.done.load(); });
  EXPECT_EQ(run.failed_with(), "input stream error (device lost?)");
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.listening, (std::vector<bool>{true, false}));
}

TEST(Capture, SpeechBecomesOneQueuedSegmentAndStoppingDropsAnUnfinishedOne) {
  // Half a second of a loud tone between silences, at 48 kHz stereo 16-bit.
  AudioSource source = AudioSource::silence(48'000, 0.5, 2);
  source.then(AudioSource::tone(48'000, 300, 0.3f, 0.5, 2))
      .then(AudioSource::silence(48'000, 1, 2));
  SimulatedAudioHost host(source, SampleFormat::I16);
  {
    CaptureRun run(host);
    test::eventually([&] {
      std::lock_guard lock(run.shared->queue_mu);
      return !run.shared->queue.empty();
    });
    std::lock_guard lock(run.shared->queue_mu);
    ASSERT_EQ(run.shared->queue.size(), 1u);
    const std::size_t samples = run.shared->queue.front().pcm.size() / 2;
    // The tone (0.5 s, about eight 64 ms frames), up to three frames of pre-roll and the eight
    // silent frames that closed it, at 16 kHz.
    EXPECT_GE(samples, 8'000u + 8 * 1'024u);
    EXPECT_LE(samples, (3u + 9 + 8) * 1'024u);
    EXPECT_FALSE(run.shared->speaking.load());
  }
  AudioSource endless =
      AudioSource::silence(48'000, 0.3).then(AudioSource::tone(48'000, 300, 0.3f, 30));
  SimulatedAudioHost talking(endless, SampleFormat::F32);
  CaptureRun run(talking);
  test::eventually([&] { return run.shared->speaking.load(); });
  run.shared->stop.store(true);
  test::eventually([&] { return run.done.load(); });
  EXPECT_EQ(run.failed_with(), std::nullopt);
  std::lock_guard lock(run.shared->queue_mu);
  EXPECT_TRUE(run.shared->queue.empty());
  EXPECT_EQ(run.listening.back(), false);
}

TEST(Capture, ASpokenPhraseIsOneSegment) {
  PELTO_REQUIRE_PEER(
      test::run_command("command -v espeak-ng >/dev/null && command -v sox >/dev/null").status == 0,
      "espeak-ng and sox");
  test::TempDir dir;
  const auto said = dir.path() / "said.wav", wav = dir.path() / "phrase.wav";
  ASSERT_EQ(test::run_command("espeak-ng -w " + said.string() + " 'Nova, open my notes'").status,
            0);
  ASSERT_EQ(test::run_command("sox " + said.string() + " -r 48000 -c 2 -b 16 " + wav.string() +
                              " pad 0.5 1.5")
                .status,
            0);
  auto phrase = desktop::read_wav(wav);
  ASSERT_TRUE(phrase.has_value()) << phrase.error();
  const double seconds = static_cast<double>(phrase->samples.size()) / 2 / 48'000 - 2.0;
  SimulatedAudioHost host(*phrase, SampleFormat::I16);
  CaptureRun run(host);
  test::eventually([&] {
    std::lock_guard lock(run.shared->queue_mu);
    return !run.shared->queue.empty() && !run.shared->speaking.load();
  });
  std::lock_guard lock(run.shared->queue_mu);
  ASSERT_EQ(run.shared->queue.size(), 1u);
  const double segment_seconds = run.shared->queue.front().pcm.size() / 2 / 16'000.0;
  EXPECT_GE(segment_seconds, seconds * 0.8);
  EXPECT_LE(segment_seconds, seconds + 0.8);
}

}  // namespace
}  // namespace pelto::voice_wake
