// Voice wake inside the application: wakes shown in the mini chat before their events reach
// it, recognition outcomes turned into events and status, the recognition client's proxy
// choice, and a spoken phrase travelling through pelto to the pages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/net/browser_hub_state.hpp"
#include "app/net/upstream_http.hpp"
#include "app/router/front_end_router.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "platform/desktop/simulated/simulated_audio_input.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
namespace vw = pelto::voice_wake;
using namespace std::chrono_literals;
using fw::Json;
using pelto::test::eventually;

const vw::WakeMatch kNova{"a1", "Nova", ""};

// One emitted event, with whether the mini chat was on screen when it left.
struct Seen {
  std::string name;
  std::optional<std::string> target;
  Json payload;
  bool mini_chat_shown = false;
};

class VoiceWakeApp : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    proxy_ = ProxyState::create(server_.url("/")).value();
    proxy_->fields().auth_token = "tok";
    app_.manage(proxy_);
    auto router = std::make_shared<router::FrontEndRouter>(
        router::RouterServices{tasks_, proxy_, temp_path()});
    app_.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_.add_event_sink([this](const fw::EmittedEvent& e) {
      auto chat = app_.window("mini-chat");
      std::lock_guard lock(mu_);
      seen_.push_back({e.name, e.target, e.payload, chat && chat->visible()});
    });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  void TearDown() override {
    if (voice_) vw::stop_voice_capture(*voice_);
    app_.exit(0);
    loop_.join();
  }
  vw::VoiceWakeState& manage_voice(std::shared_ptr<desktop::AudioHost> audio = nullptr) {
    voice_ = std::make_shared<vw::VoiceWakeState>(app_, temp_path() / "voice-wake.json", false,
                                                  voice_wake_services(app_, std::move(audio)));
    app_.manage(voice_);
    return *voice_;
  }
  void send(const vw::WakeWorkerEvent& event) { vw::handle_wake_match(voice_, event); }
  std::vector<Seen> seen(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.name == name) out.push_back(s);
    return out;
  }
  Seen next(std::string_view name, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return seen(name).size() >= count; })) << name;
    auto all = seen(name);
    return all.size() >= count ? all[count - 1] : Seen{};
  }
  Json take_pending() { return driver_.call("voice_wake_take_pending").value(); }

  pelto::test::HttpTestServer server_;
  pelto::async::Runtime runtime_{1};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{.product_name = "PeLto"}};
  fw::PageDriver driver_{app_};
  std::shared_ptr<ProxyState> proxy_;
  std::shared_ptr<vw::VoiceWakeState> voice_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread loop_;
};

TEST_F(VoiceWakeApp, AWakeShowsTheMiniChatBeforeItsEventReachesIt) {
  manage_voice();
  send(vw::WakeNamed{1, kNova});
  auto named = next(vw::kNamedEvent, 1);
  EXPECT_EQ(named.target, "mini-chat");
  EXPECT_TRUE(named.mini_chat_shown);
  EXPECT_EQ(
      named.payload.dump(),
      R"({"id":1,"phase":"named","match":{"avatarId":"a1","matchedName":"Nova","command":""}})");
  send(vw::WakeReady{1, {"a1", "Nova", "open my notes"}});
  auto wake = next(vw::kWakeEvent, 1);
  EXPECT_EQ(wake.target, "mini-chat");
  EXPECT_EQ(wake.payload["phase"], "ready");
  EXPECT_EQ(wake.payload["match"]["command"], "open my notes");
  // The pages take the wake once; hiding the mini chat leaves a later wake to show it again.
  EXPECT_EQ(take_pending(), wake.payload);
  EXPECT_EQ(take_pending(), Json(nullptr));
  ASSERT_TRUE(app_.window("mini-chat")->hide());
  send(vw::WakeNamed{2, kNova});
  EXPECT_TRUE(next(vw::kNamedEvent, 2).mini_chat_shown);
}

TEST_F(VoiceWakeApp, AMiniChatThatCannotBeShownStillGetsTheEvent) {
  manage_voice();
  app_.set_window_build_failure("mini-chat", "no display");
  pelto::log::Capture capture;
  send(vw::WakeNamed{1, kNova});
  auto named = next(vw::kNamedEvent, 1);
  EXPECT_EQ(named.target, "mini-chat");
  EXPECT_FALSE(named.mini_chat_shown);
  EXPECT_TRUE(
      capture.contains("[voice_wake] could not show mini-chat for a wake: "
                       "Failed to create mini-chat window: no display"));
}

TEST_F(VoiceWakeApp, OutcomesBecomeHeardAbandonedAcknowledgedAndTheStatus) {
  auto& voice = manage_voice();
  pelto::log::Capture capture;
  send(vw::WakeHeard{"hello there"});
  auto heard = next(vw::kHeardEvent, 1);
  EXPECT_EQ(heard.target, std::nullopt);  // every window of the application
  EXPECT_EQ(heard.payload, "hello there");

  voice.restart_attempts.store(4);
  send(vw::RecognizeFailed{"unauthorized"});
  EXPECT_TRUE(capture.contains("[voice_wake] recognize failed: unauthorized"));
  EXPECT_EQ(next(vw::kStateEvent, 1).payload["degraded"], "unauthorized");
  send(vw::Recognized{});
  EXPECT_EQ(next(vw::kStateEvent, 2).payload["degraded"], nullptr);
  EXPECT_EQ(voice.restart_attempts.load(), 0u);
  send(vw::Recognized{});  // unchanged: no event
  EXPECT_EQ(seen(vw::kStateEvent).size(), 2u);

  send(vw::WakeNamed{5, kNova});
  next(vw::kNamedEvent, 1);
  send(vw::WakeAbandoned{4});
  auto abandoned = next(vw::kAbandonedEvent, 1);
  EXPECT_EQ(abandoned.target, "mini-chat");
  EXPECT_EQ(abandoned.payload, 4);
  EXPECT_EQ(driver_.call("voice_wake_ack", {{"id", 4}}), Json(nullptr));
  ASSERT_TRUE(voice.pending_wake.peek());
  send(vw::WakeAbandoned{5});
  EXPECT_TRUE(capture.contains("[voice_wake] wake abandoned id=5"));
  EXPECT_FALSE(voice.pending_wake.peek());
  send(vw::WakeNamed{6, kNova});
  ASSERT_TRUE(driver_.call("voice_wake_ack", {{"id", 6}}));
  EXPECT_EQ(take_pending(), Json(nullptr));
}

// Two utterances; the first request is held until the candidates have changed.
TEST_F(VoiceWakeApp, CandidatesChangedBetweenSegmentsReachTheNextRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server_.handle(
      [&](const pelto::test::HttpRequest& r) -> std::optional<pelto::test::HttpResponse> {
        if (server_.requests().size() == 1) {
          std::unique_lock lock(mu);
          cv.wait_for(lock, 10s, [&] { return release; });
        }
        if (r.path != vw::kRecognizePath) return std::nullopt;
        return pelto::test::HttpResponse{200, "application/json", R"({"data":{"text":""}})"};
      });
  using desktop::AudioSource;
  auto speech = AudioSource::silence(16'000, 0.3)
                    .then(AudioSource::tone(16'000, 300, 0.3f, 0.5))
                    .then(AudioSource::silence(16'000, 1))
                    .then(AudioSource::tone(16'000, 300, 0.3f, 0.5));
  auto& voice = manage_voice(
      std::make_shared<desktop::SimulatedAudioHost>(speech, desktop::SampleFormat::I16));
  vw::voice_wake_configure(voice, {{"a1", {"Nova"}}});
  vw::set_voice_wake_enabled(voice, true);
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 1; }, 10s));
  vw::voice_wake_configure(voice, {{"a2", {"Vega"}}});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return server_.requests().size() == 2; }, 10s));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["candidates"].dump(),
            R"([{"avatarId":"a1","names":["Nova"]}])");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["candidates"].dump(),
            R"([{"avatarId":"a2","names":["Vega"]}])");
}

// A loopback server stands in for the system proxy: a request that went through it arrives
// with the absolute URL as its target.
TEST(VoiceRecognizeProxy, PrivateHostsAreReachedDirectlyAndOthersThroughTheSystemProxy) {
  pelto::test::HttpTestServer proxy;
  testing::EnvGuard env{{"http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"}};
  testing::EnvGuard::set("http_proxy", proxy.url("/"));
  testing::EnvGuard::set("NO_PROXY", std::nullopt);
  testing::EnvGuard::set("no_proxy", std::nullopt);
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true},   {"LOCALHOST.", true}, {"api.localhost", true}, {"studio.local", true},
      {"127.0.0.1", true},   {"10.1.2.3", true},   {"172.31.0.1", true},    {"192.168.1.1", true},
      {"169.254.0.5", true}, {"[::1]", true},      {"[fd00::1]", true},     {"[fe80::1]", true},
      {"172.32.0.1", false}, {"0.0.0.0", false},   {"local", false},        {"mylocal", false}};
  for (const auto& [host, direct] : hosts) {
    const std::string url = "http://" + host + ":9/recognize";
    auto client = vw::build_recognize_client(url, is_private_network_host);
    client.connect_timeout = 300ms;  // a direct attempt at an unreachable address gives up soon
    client.total_timeout = 2s;
    (void)vw::post_recognize_request(client, url, "t", nlohmann::json::object());
    auto targets = proxy.targets();
    const bool through = std::find(targets.begin(), targets.end(), url) != targets.end();
    EXPECT_EQ(through, !direct) << host;
  }
}

// The executable with a spoken phrase as its microphone, signed in to a scripted service.
class SpokenWake : public pelto::test::TempDirTest {};

TEST_F(SpokenWake, ReachesTheMiniChatThroughPelto) {
  PELTO_REQUIRE_PEER(
      pelto::test::run_command("command -v espeak-ng >/dev/null && command -v sox >/dev/null")
              .status == 0,
      "espeak-ng and sox");
  const auto said = temp_path() / "said.wav", wav = temp_path() / "phrase.wav";
  ASSERT_EQ(
      pelto::test::run_command("espeak-ng -w " + said.string() + " 'Nova, open my notes'").status,
      0);
  ASSERT_EQ(pelto::test::run_command("sox " + said.string() + " -r 48000 -c 2 -b 16 " +
                                     wav.string() + " pad 0.5 1.5")
                .status,
            0);
  pelto::test::HttpTestServer server;
  server.route(std::string(vw::kRecognizePath),
               {200, "application/json",
                R"({"data":{"text":"Nova, open my notes","match":{"avatarId":"a1",)"
                R"("matchedName":"Nova","command":"open my notes"}}})"});
  testing::Child pelto({PELTO_BINARY, "--page-channel"},
                       {{"PELTO_DATA_DIR", (temp_path() / "data").string()},
                        {"TENDRIL_HOME", (temp_path() / "tendril").string()},
                        {"PELTO_AUDIO_INPUT", wav.string()}},
                       temp_path() / "stderr.log");
  ASSERT_TRUE(pelto.started());
  const std::vector<Json> calls = {
      {{"id", 1}, {"cmd", "set_proxy_target"}, {"args", {{"url", server.url("/")}}}},
      {{"id", 2}, {"cmd", "set_proxy_auth_token"}, {"args", {{"token", "tok"}}}},
      {{"id", 3},
       {"cmd", "voice_wake_configure"},
       {"args",
        {{"candidates",
          Json::array({Json::object({{"avatarId", "a1"}, {"names", Json::array({"Nova"})}})})}}}},
      {{"id", 4}, {"cmd", "voice_wake_set_enabled"}, {"args", {{"enabled", true}}}}};
  for (const auto& c : calls) ASSERT_TRUE(pelto.write(c.dump() + "\n"));
  std::vector<std::string> order;
  std::optional<Json> pending;
  bool asked = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pending && std::chrono::steady_clock::now() < until) {
    auto line = pelto.read_line(30s);
    if (!line) break;
    auto j = Json::parse(*line, nullptr, false);
    if (j.contains("event")) {
      const auto name = j["event"].get<std::string>();
      if (!name.starts_with("voice-wake://") || name == vw::kStateEvent) continue;
      order.push_back(name + (j["target"].is_null() ? "" : "@" + j["target"].get<std::string>()) +
                      " " + j["payload"].dump());
      if (name == vw::kWakeEvent && !asked) {
        asked = true;
        ASSERT_TRUE(pelto.write(R"({"id":9,"cmd":"voice_wake_take_pending","args":{}})"
                                "\n"));
      }
    } else if (j.value("id", 0) == 9) {
      pending = j["result"];
    } else {
      EXPECT_TRUE(j.value("ok", false)) << *line;
    }
  }
  const std::string match =
      R"("match":{"avatarId":"a1","matchedName":"Nova","command":"open my notes"}})";
  EXPECT_EQ(order, (std::vector<std::string>{
                       "voice-wake://heard \"Nova, open my notes\"",
                       R"(voice-wake://named@mini-chat {"id":1,"phase":"named",)" + match,
                       R"(voice-wake://wake@mini-chat {"id":1,"phase":"ready",)" + match}));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->dump(), R"({"id":1,"phase":"ready",)" + match);
  auto request = server.requests().at(0);
  EXPECT_EQ(request.headers["authorization"], "Bearer tok");
  pelto.close_stdin();
  EXPECT_EQ(pelto.wait(20s), 0);
}

}  // namespace
}  // namespace pelto::app
