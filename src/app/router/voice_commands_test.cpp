// The pages drive voice wake through the router: the switch and its file, wake candidates,
// microphone holds, and the endpoint following the proxy's address and token.
#include <gtest/gtest.h>

#include <thread>

#include "app/net/browser_hub_state.hpp"
#include "app/proxy/proxy_commands.hpp"
#include "app/router/front_end_router.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/async/runtime.hpp"
#include "platform/desktop/simulated/simulated_audio_input.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace vw = pelto::voice_wake;
using fw::Json;
using pelto::test::eventually;

const Json kNova =
    Json::array({Json::object({{"avatarId", "a1"}, {"names", Json::array({"Nova"})}})});

class VoiceCommands : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    proxy_ = ProxyState::create("http://127.0.0.1:9").value();
    ASSERT_TRUE(proxy::set_proxy_auth_token(*proxy_, "tok-1"));
    app_.manage(proxy_);
    auto router = std::make_shared<FrontEndRouter>(RouterServices{tasks_, proxy_, temp_path()});
    app_.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    for (auto [label, url] : {std::pair{"main", "index.html"},
                              {"mini-chat", "/mini-chat"},
                              {"node-panel", "/node-panel"}}) {
      app_.create_window(fw::WindowConfig{.label = label, .url = url}).value();
    }
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  void TearDown() override {
    if (voice_) vw::stop_voice_capture(*voice_);
    app_.exit(0);
    loop_.join();
  }

  // Voice wake over a silent microphone, saving its switch to `settings`.
  vw::VoiceWakeState& manage_voice(std::filesystem::path settings = {}) {
    auto services = voice_wake_services(app_, host_);
    services.schedule_tray_rebuild = [this] { ++rebuilds_; };
    if (settings.empty()) settings = temp_path() / "voice-wake.json";
    voice_ = std::make_shared<vw::VoiceWakeState>(app_, settings, false, std::move(services));
    app_.manage(voice_);
    return *voice_;
  }
  fw::Result<Json> call(const std::string& cmd, Json args = Json::object(),
                        const std::string& window = "main") {
    return driver_.call(cmd, std::move(args), window);
  }
  std::vector<Json> states() {
    std::vector<Json> out;
    for (const auto& e : driver_.events())
      if (e.name == vw::kStateEvent) out.push_back(e.payload);
    return out;
  }
  const vw::CaptureHandle* capture() {
    std::lock_guard lock(voice_->capture_mu);
    return voice_->capture.get();
  }
  bool listening() { return call("voice_wake_status").value()["listening"].get<bool>(); }
  void start_listening() {
    ASSERT_TRUE(call("voice_wake_configure", {{"candidates", kNova}}));
    ASSERT_TRUE(call("voice_wake_set_enabled", {{"enabled", true}}));
    ASSERT_TRUE(eventually([&] { return listening(); }));
  }

  pelto::async::Runtime runtime_{1};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  fw::PageDriver driver_{app_};
  std::shared_ptr<ProxyState> proxy_;
  std::shared_ptr<desktop::SimulatedAudioHost> host_ =
      std::make_shared<desktop::SimulatedAudioHost>(desktop::AudioSource::silence(16'000, 0.1),
                                                    desktop::SampleFormat::F32);
  std::shared_ptr<vw::VoiceWakeState> voice_;
  std::atomic<int> rebuilds_{0};
  std::thread loop_;
};

TEST_F(VoiceCommands, SwitchingOnWithoutCandidatesSavesTheSwitchAndStartsNothing) {
  manage_voice();
  auto reply = call("voice_wake_set_enabled", {{"enabled", true}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"enabled":true,"listening":false,"available":true,)"
                           R"("reason":null,"degraded":null})");
  EXPECT_EQ(temp_.read("voice-wake.json"), R"({"enabled":true})");
  EXPECT_EQ(states(), std::vector<Json>{*reply});
  EXPECT_EQ(capture(), nullptr);
  EXPECT_EQ(host_->builds(), 0);
  // The first emission asks for a tray rebuild, an equal (available, enabled) pair none.
  EXPECT_EQ(rebuilds_.load(), 1);
  ASSERT_TRUE(call("voice_wake_set_enabled", {{"enabled", true}}));
  EXPECT_EQ(rebuilds_.load(), 1);
  EXPECT_EQ(states().size(), 2u);
  ASSERT_TRUE(call("voice_wake_set_enabled", {{"enabled", false}}));
  EXPECT_EQ(rebuilds_.load(), 2);
  EXPECT_EQ(temp_.read("voice-wake.json"), R"({"enabled":false})");
}

TEST_F(VoiceCommands, AnUnwritableSettingStillSwitchesListensAndEmits) {
  temp_.write("occupied", "a file where the folder should be");
  auto& voice = manage_voice(temp_path() / "occupied" / "voice-wake.json");
  ASSERT_TRUE(call("voice_wake_configure", {{"candidates", kNova}}));
  auto reply = call("voice_wake_set_enabled", {{"enabled", true}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("failed to save voice-wake setting: "))
      << reply.error().message;
  EXPECT_TRUE(voice.enabled.load());
  EXPECT_TRUE(states().back()["enabled"].get<bool>());
  EXPECT_TRUE(eventually([&] { return listening(); }));
}

TEST_F(VoiceCommands, CandidatesStartConfigureKeepsTheCaptureAndAnEmptyListStopsIt) {
  manage_voice();
  start_listening();
  const auto* running = capture();
  ASSERT_TRUE(
      call("voice_wake_configure",
           {{"candidates", Json::array({Json::array({"a2", Json::array({"Vega", "V"})})})}}));
  EXPECT_EQ(capture(), running);
  EXPECT_EQ(host_->builds(), 1);
  {
    std::lock_guard lock(*voice_->candidates_mu);
    ASSERT_EQ(voice_->candidates->size(), 1u);
    EXPECT_EQ((*voice_->candidates)[0].names, (std::vector<std::string>{"Vega", "V"}));
  }
  auto reply = call("voice_wake_configure", {{"candidates", Json::array()}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE((*reply)["listening"].get<bool>());
  EXPECT_EQ(capture(), nullptr);
  // A candidate the reader refuses fails the call and changes nothing.
  auto bad = call("voice_wake_configure",
                  {{"candidates", Json::array({Json::object({{"avatarId", "a"}})})}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("names"), std::string::npos) << bad.error().message;
}

TEST_F(VoiceCommands, MicrophoneHoldsPauseListeningUntilTheLastRelease) {
  manage_voice();
  start_listening();
  EXPECT_EQ(call("voice_mic_hold", Json::object(), "main"), Json(nullptr));
  EXPECT_EQ(capture(), nullptr);
  EXPECT_FALSE(states().back()["listening"].get<bool>());
  // The stopped capture and the hold have both emitted; nothing below does until the last
  // release.
  const auto emitted = states().size();
  ASSERT_TRUE(call("voice_mic_hold", Json::object(), "mini-chat"));
  ASSERT_TRUE(call("voice_mic_release", Json::object(), "node-panel"));  // holds nothing
  ASSERT_TRUE(call("voice_mic_release", Json::object(), "main"));
  EXPECT_EQ(states().size(), emitted);
  EXPECT_EQ(capture(), nullptr);
  ASSERT_TRUE(call("voice_mic_release", Json::object(), "mini-chat"));
  EXPECT_EQ(states().size(), emitted + 1);
  EXPECT_NE(capture(), nullptr);
  EXPECT_TRUE(eventually([&] { return listening(); }));
}

TEST_F(VoiceCommands, ANewTokenOrAddressRestartsTheCaptureAndTheSameOneDoesNot) {
  manage_voice();
  start_listening();
  const auto* first = capture();
  const auto emitted = states().size();
  ASSERT_TRUE(call("set_proxy_auth_token", {{"token", "tok-1"}}));
  EXPECT_EQ(capture(), first);
  EXPECT_EQ(states().size(), emitted);
  ASSERT_TRUE(call("set_proxy_auth_token", {{"token", "tok-2"}}));
  ASSERT_NE(capture(), nullptr);
  EXPECT_EQ(capture()->token, "tok-2");
  EXPECT_TRUE(eventually([&] { return host_->builds() == 2; }));
  EXPECT_GT(states().size(), emitted);
  ASSERT_TRUE(call("set_proxy_target", {{"url", "http://127.0.0.1:10/"}}));
  EXPECT_EQ(capture()->endpoint_url,
            "http://127.0.0.1:10/api/v1/pelto-os/config/voice-wake/recognize");
  // Signing out stops listening.
  ASSERT_TRUE(call("set_proxy_auth_token", {{"token", nullptr}}));
  EXPECT_EQ(capture(), nullptr);
  EXPECT_EQ(states().back()["reason"], "not signed in to a PeLto server yet");
}

TEST_F(VoiceCommands, WithoutTheStateEveryCommandFails) {
  for (const auto& [cmd, args] :
       std::vector<std::pair<std::string, Json>>{{"voice_wake_status", Json::object()},
                                                 {"voice_wake_take_pending", Json::object()},
                                                 {"voice_wake_ack", {{"id", 1}}}}) {
    auto r = call(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().message, "voice wake state is not available");
  }
}

}  // namespace
}  // namespace pelto::app::router
