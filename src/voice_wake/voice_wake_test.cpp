#include "voice_wake/voice_wake.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/desktop/simulated/simulated_audio_input.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::voice_wake {
namespace {

namespace fw = pelto::framework;
using desktop::AudioFaults;
using desktop::AudioSource;
using desktop::SampleFormat;
using desktop::SimulatedAudioHost;
using test::eventually;

// A voice-wake state signed in to a server that is never asked (no speech reaches it), with
// the events it emits recorded.
class VoiceWakeStateTest : public test::TempDirTest {
 protected:
  VoiceWakeStateTest() {
    app_.add_event_sink([this](const fw::EmittedEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  ~VoiceWakeStateTest() override {
    if (state_) stop_voice_capture(*state_);
  }

  VoiceWakeState& make(std::shared_ptr<desktop::AudioHost> audio,
                       ProxyEndpoint endpoint = {"http://127.0.0.1:9", "tok"}) {
    VoiceWakeServices services;
    services.proxy = [endpoint] { return std::optional<ProxyEndpoint>(endpoint); };
    services.audio = std::move(audio);
    services.restart_sleep = [this](std::chrono::seconds delay) {
      // A real delay outlasts the failed capture's thread; this one waits for its end.
      eventually([this] {
        std::lock_guard lock(state_->capture_mu);
        return !state_->capture || !state_->capture->running();
      });
      std::unique_lock lock(mu_);
      delays_.push_back(delay.count());
      cv_.wait(lock, [this] { return !hold_retries_; });
    };
    state_ = std::make_shared<VoiceWakeState>(app_, temp_path() / "voice-wake.json", false,
                                              std::move(services));
    return *state_;
  }
  void listen() {
    voice_wake_configure(*state_, {{"a1", {"Nova"}}});
    set_voice_wake_enabled(*state_, true);
  }
  std::vector<nlohmann::ordered_json> states() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events_)
      if (e.name == kStateEvent) out.push_back(e.payload);
    return out;
  }
  std::vector<long> delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  void release_retries() {
    {
      std::lock_guard lock(mu_);
      hold_retries_ = false;
    }
    cv_.notify_all();
  }

  fw::App app_{fw::AppConfig{}};
  std::shared_ptr<VoiceWakeState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<fw::EmittedEvent> events_;
  std::vector<long> delays_;
  bool hold_retries_ = false;
};

TEST_F(VoiceWakeStateTest, EndpointAndSignInRule) {
  struct Case {
    ProxyEndpoint proxy;
    std::optional<std::string> url;
    bool available;
  };
  const std::string path(kRecognizePath);
  const std::vector<Case> cases = {
      {{"https://h///", "tok"}, "https://h" + path, true},
      {{"https://h", "tok"}, "https://h" + path, true},
      {{"/", "tok"}, std::nullopt, false},
      {{"", "tok"}, std::nullopt, false},
      {{"https://h", ""}, "https://h" + path, false},
      {{"https://h", std::nullopt}, "https://h" + path, false},
  };
  for (const auto& c : cases) {
    auto& state = make(nullptr, c.proxy);
    auto endpoint = recognize_endpoint(state);
    EXPECT_EQ(endpoint ? std::optional(endpoint->first) : std::nullopt, c.url)
        << c.proxy.api_base_url;
    auto status = voice_wake_status_snapshot(state);
    EXPECT_EQ(status.available, c.available) << c.proxy.api_base_url;
    EXPECT_EQ(status.reason, c.available ? std::nullopt : std::optional(std::string(kNotSignedIn)));
  }
  // Without a proxy state there is no endpoint at all.
  VoiceWakeState bare(app_, temp_path() / "v.json", true);
  EXPECT_FALSE(recognize_endpoint(bare));
  EXPECT_EQ(status_json(voice_wake_status_snapshot(bare)).dump(),
            R"({"enabled":true,"listening":false,"available":false,)"
            R"("reason":"not signed in to a PeLto server yet","degraded":null})");
}

TEST_F(VoiceWakeStateTest, SettingsFileReading) {
  const auto file = temp_path() / "voice-wake.json";
  EXPECT_FALSE(read_voice_wake_enabled(file));
  for (const auto& [text, on] :
       std::vector<std::pair<std::string, bool>>{{R"({"enabled":true})", true},
                                                 {R"({"enabled":true,"other":1})", true},
                                                 {R"([true])", true},
                                                 {R"({"enabled":false})", false},
                                                 {R"({"enabled":"yes"})", false},
                                                 {R"({"enabled":true,"enabled":true})", false},
                                                 {R"({})", false},
                                                 {R"(true)", false},
                                                 {"{not json", false}}) {
    temp_.write("voice-wake.json", text);
    EXPECT_EQ(read_voice_wake_enabled(file), on) << text;
  }
}

TEST_F(VoiceWakeStateTest, AFailingDeviceRetriesWithGrowingDelaysUntilItWorks) {
  AudioFaults faults;
  faults.start_error = "gone";
  faults.failing_builds = 3;
  auto host = std::make_shared<SimulatedAudioHost>(AudioSource::silence(16'000, 0.1),
                                                   SampleFormat::F32, faults);
  auto& state = make(host);
  listen();
  ASSERT_TRUE(eventually([&] { return state.listening->load(); }));
  EXPECT_EQ(delays(), (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(host->builds(), 4);
  EXPECT_EQ(state.restart_attempts.load(), 3u);
  auto status = voice_wake_status_snapshot(state);
  EXPECT_TRUE(status.listening);
  EXPECT_EQ(status.degraded, "device-lost");
  // Switching on again starts the count afresh.
  set_voice_wake_enabled(state, true);
  EXPECT_EQ(state.restart_attempts.load(), 0u);
}

TEST_F(VoiceWakeStateTest, AStreamErrorMarksDegradedAndARetryAfterSwitchingOffStartsNothing) {
  AudioFaults faults;
  faults.error_after = std::chrono::milliseconds(50);
  auto host = std::make_shared<SimulatedAudioHost>(AudioSource::silence(16'000, 0.1),
                                                   SampleFormat::F32, faults);
  hold_retries_ = true;
  auto& state = make(host);
  listen();
  ASSERT_TRUE(eventually([&] { return delays().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto all = states();
    return !all.empty() && all.back()["degraded"] == "device-lost";
  }));
  EXPECT_FALSE(states().back()["listening"].get<bool>());
  set_voice_wake_enabled(state, false);
  const auto before = states().size();
  release_retries();
  // The retry emits the state once it has run; it started no stream.
  ASSERT_TRUE(eventually([&] { return states().size() == before + 1; }));
  EXPECT_EQ(host->builds(), 1);
  EXPECT_EQ(delays().size(), 1u);
}

TEST_F(VoiceWakeStateTest, StoppingWhileTheUserSpeaksEmitsListeningFalse) {
  auto host = std::make_shared<SimulatedAudioHost>(
      AudioSource::silence(48'000, 0.3).then(AudioSource::tone(48'000, 300, 0.3f, 30)),
      SampleFormat::I16);
  auto& state = make(host);
  listen();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state.capture_mu);
    return state.capture && state.capture->shared->speaking.load();
  }));
  auto shared = state.capture->shared;
  set_voice_wake_enabled(state, false);
  EXPECT_FALSE(states().back()["listening"].get<bool>());
  std::lock_guard lock(shared->queue_mu);
  EXPECT_TRUE(shared->queue.empty());
}

}  // namespace
}  // namespace pelto::voice_wake
