#include "voice_wake/engine/segmenter.hpp"

#include <gtest/gtest.h>

#include "platform/desktop/faces/audio_input.hpp"
#include "platform/desktop/simulated/simulated_audio_input.hpp"

namespace pelto::voice_wake {
namespace {

constexpr std::uint32_t kRate = 16'000;  // 1,024 samples a frame
constexpr double kFrame = 0.064;

struct Outcome {
  int started = 0;
  int ended = 0;
  std::vector<std::size_t> kept;  // samples of each kept segment
  std::vector<int> order;         // 0 started, 1 ended, 2 kept
  bool operator==(const Outcome&) const = default;
};

// Feeds `samples` `chunk` at a time and gathers every event.
Outcome run(const std::vector<float>& samples, std::size_t chunk, float* noise = nullptr) {
  SpeechSignals signals;
  CapturedSegments captured;
  SpeechSegmenter segmenter(kRate, signals, captured);
  Outcome out;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    segmenter.segment_voice_audio(samples.data() + at, std::min(chunk, samples.size() - at));
    for (const auto& e : segmenter.events()) {
      if (std::holds_alternative<SegmentStarted>(e)) {
        ++out.started;
        out.order.push_back(0);
      } else if (std::holds_alternative<SegmentEnded>(e)) {
        ++out.ended;
        out.order.push_back(1);
      } else {
        out.kept.push_back(std::get<SegmentKept>(e).samples.size());
        out.order.push_back(2);
      }
    }
  }
  EXPECT_EQ(captured.segments.size(), out.kept.size());
  if (noise) *noise = segmenter.noise();
  return out;
}

std::vector<float> levels(const std::vector<std::pair<float, int>>& frames) {
  std::vector<std::pair<float, double>> script;
  for (const auto& [level, n] : frames) script.emplace_back(level, n * kFrame);
  return desktop::AudioSource::levels(kRate, script).samples;
}

Outcome run_all_ways(const std::vector<float>& samples) {
  const Outcome one = run(samples, 1);
  EXPECT_EQ(run(samples, 1000), one);
  EXPECT_EQ(run(samples, 10 * 1024), one);
  return one;
}

TEST(Segmenter, SilenceGivesNothingAndKeepsTheFloorAtZero) {
  float noise = 1;
  const auto out = run(levels({{0.0f, 40}}), 1000, &noise);
  EXPECT_EQ(out, Outcome{});
  EXPECT_EQ(noise, 0.0f);
}

TEST(Segmenter, ASteadyToneEndsAtTheLongestSegmentAndStartsAnother) {
  const auto out = run_all_ways(levels({{0.02f, 130}}));
  ASSERT_EQ(out.kept.size(), 1u);
  EXPECT_EQ(out.kept[0], 125u * 1024);
  EXPECT_EQ(out.started, 2);
  EXPECT_EQ(out.ended, 1);
  EXPECT_EQ(out.order, (std::vector<int>{0, 1, 2, 0}));
}

TEST(Segmenter, SpeechEndsAfterEightSilentFramesWithItsPreroll) {
  // Three quiet frames fill the pre-roll first.
  const auto out = run_all_ways(levels({{0.0f, 3}, {0.05f, 5}, {0.0f, 20}}));
  ASSERT_EQ(out.kept.size(), 1u);
  EXPECT_EQ(out.kept[0], (3u + 5 + 8) * 1024);
  EXPECT_EQ(out.order, (std::vector<int>{0, 1, 2}));
  // Seven silent frames do not end it yet.
  EXPECT_EQ(run(levels({{0.05f, 5}, {0.0f, 7}}), 1000).ended, 0);
}

TEST(Segmenter, TooLittleVoicedTimeIsDropped) {
  const auto out = run_all_ways(levels({{0.05f, 3}, {0.0f, 12}}));
  EXPECT_EQ(out.started, 1);
  EXPECT_EQ(out.ended, 1);
  EXPECT_TRUE(out.kept.empty());
}

TEST(Segmenter, StartLevelsAndVoicingDuringSpeech) {
  EXPECT_EQ(run(levels({{0.0f, 2}, {0.0105f, 1}}), 1000).started, 0);
  EXPECT_EQ(run(levels({{0.0f, 2}, {0.011f, 1}}), 1000).started, 1);
  // A slow rise of the background is absorbed into the floor.
  std::vector<std::pair<float, int>> rise;
  for (int i = 1; i <= 60; ++i) rise.push_back({0.0009f * i / 6, 1});
  float noise = 0;
  EXPECT_EQ(run(levels(rise), 1000, &noise).started, 0);
  EXPECT_GT(noise, 0.005f);
  // 0.007 is below the start level but voiced during speech: it keeps resetting the silence.
  const auto held = run(levels({{0.05f, 4}, {0.007f, 20}, {0.0f, 8}}), 1000);
  ASSERT_EQ(held.kept.size(), 1u);
  EXPECT_EQ(held.kept[0], (4u + 20 + 8) * 1024);
}

}  // namespace
}  // namespace pelto::voice_wake
