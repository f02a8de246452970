#include "voice_wake/engine/recognize.hpp"

#include <gtest/gtest.h>

#include "common/encoding/encoding.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http/http_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::voice_wake {
namespace {

using nlohmann::json;
using test::HttpResponse;
using test::HttpTestServer;

const RecognizeClient kClient{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                              true};

RecognizeResult post(HttpTestServer& server, HttpResponse response) {
  server.route("/api/voice", std::move(response));
  return post_recognize_request(kClient, server.url("/api/voice"), "tok",
                                recognize_request_body("\x01\x02", {{"a1", {"Nova"}}}));
}

TEST(Recognize, StatusesBecomeFailureKinds) {
  HttpTestServer server;
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "unauthorized"},   {403, "unauthorized"}, {429, "rate-limited"},
      {503, "not-configured"}, {404, "server-error"}, {500, "server-error"}};
  for (const auto& [status, kind] : cases) {
    auto r = post(server, {status, "text/plain", " busy \n"});
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error(), kind) << status;
  }
  for (const char* body : {"", "not json"}) {
    auto r = post(server, {200, "application/json", body});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "server-error");
  }
  // Nothing listens on a port just released.
  int port = 0;
  {
    HttpTestServer gone;
    port = gone.port();
  }
  auto unreachable = post_recognize_request(
      kClient, "http://127.0.0.1:" + std::to_string(port) + "/", "tok", json::object());
  EXPECT_EQ(unreachable.error(), "network");
}

TEST(Recognize, RepliesAreReadLeniently) {
  struct Case {
    std::string body;
    RecognizeReply expected;
  };
  const std::vector<Case> cases = {
      {R"({"data":{"text":"  hello there ","match":null}})", {"hello there", std::nullopt}},
      {R"({"text":"top level"})", {"top level", std::nullopt}},
      {R"({"data":null})", {"", std::nullopt}},
      {R"({"data":{"text":"x","match":{"avatarId":"a1","matchedName":"Nova"}}})",
       {"x", std::nullopt}},
      {R"({"data":{"text":"x","match":["a1","Nova","open"]}})",
       {"x", WakeMatch{"a1", "Nova", "open"}}},
      {R"({"data":{"text":"Nova, open my notes","match":{"avatarId":"a1","matchedName":"Nova","command":"open my notes","extra":1}}})",
       {"Nova, open my notes", WakeMatch{"a1", "Nova", "open my notes"}}},
      {R"([1,2])", {"", std::nullopt}},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    auto r = post(server, {200, "application/json", c.body});
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.body;
  }
}

TEST(Recognize, TheRequestCarriesTheTokenAndFourKeys) {
  HttpTestServer server;
  auto r = post(server, {200, "application/json", "{}"});
  ASSERT_TRUE(r.has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(
      requests[0].body,
      R"({"audioBase64":"AQI=","candidates":[{"avatarId":"a1","names":["Nova"]}],"format":"pcm","sampleRate":16000})");
}

TEST(Recognize, APrivateHostBypassesTheProxyAndAPublicOneKeepsIt) {
  HttpTestServer server, proxy;
  server.route("/api/voice", {200, "application/json", R"({"text":"direct"})"});
  proxy.handle([](const test::HttpRequest&) -> std::optional<HttpResponse> {
    return HttpResponse{200, "application/json", R"({"text":"proxied"})"};
  });
  test::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string url = server.url("/api/voice");
  auto private_client = build_recognize_client(url, [](std::string_view) { return true; });
  auto public_client = build_recognize_client(url, [](std::string_view) { return false; });
  EXPECT_EQ(post_recognize_request(private_client, url, "t", json::object())->text, "direct");
  EXPECT_EQ(post_recognize_request(public_client, url, "t", json::object())->text, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, url);  // the proxy was asked for the absolute URL
  EXPECT_EQ(private_client.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(private_client.total_timeout, std::chrono::seconds(10));
}

TEST(RecognizeWorker, OneSegmentAtATimeWithTheCandidatesOfThatMoment) {
  HttpTestServer server;
  server.route("/api/voice", {200, "application/json", R"({"data":{"text":"hi"}})"});
  auto shared = std::make_shared<CaptureShared>();
  RecognizeInputs inputs;
  inputs.url = server.url("/api/voice");
  inputs.token = "tok";
  inputs.client = kClient;
  inputs.candidates_mu = std::make_shared<std::mutex>();
  inputs.candidates =
      std::make_shared<std::vector<WakeCandidate>>(std::vector<WakeCandidate>{{"a1", {"Nova"}}});
  std::mutex mu;
  std::vector<std::pair<std::string, clock::Nanos>> outcomes;
  std::atomic<bool> finished{false};
  inputs.outcome = [&](const RecognizeResult& r, clock::Nanos at) {
    std::lock_guard lock(mu);
    outcomes.emplace_back(r ? r->text : r.error(), at);
  };
  inputs.finished = [&] { finished.store(true); };
  auto candidates = inputs.candidates;
  auto candidates_mu = inputs.candidates_mu;
  std::thread worker([shared, inputs] { voice_recognize_worker(shared, inputs); });
  queue_segment(*shared, {std::string("\x01\x00", 2), clock::Nanos(5)});
  test::eventually([&] {
    std::lock_guard lock(mu);
    return outcomes.size() == 1;
  });
  {
    std::lock_guard lock(*candidates_mu);
    *candidates = {{"a2", {"Iris"}}};
  }
  queue_segment(*shared, {std::string("\x02\x00", 2), clock::Nanos(9)});
  test::eventually([&] {
    std::lock_guard lock(mu);
    return outcomes.size() == 2;
  });
  shared->stop.store(true);
  shared->queue_signal.notify_all();
  worker.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(outcomes[0], (std::pair<std::string, clock::Nanos>{"hi", clock::Nanos(5)}));
  EXPECT_EQ(outcomes[1].second, clock::Nanos(9));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = json::parse(requests[1].body);
  EXPECT_EQ(second["candidates"][0]["avatarId"], "a2");
  EXPECT_EQ(pelto::encoding::base64_decode(second["audioBase64"].get<std::string>()).value(),
            std::string("\x02\x00", 2));
}

TEST(RecognizeWorker, AnOutcomeArrivingAfterStopIsDropped) {
  HttpTestServer server;
  auto shared = std::make_shared<CaptureShared>();
  std::atomic<bool> asked{false};
  server.handle([&](const test::HttpRequest&) -> std::optional<HttpResponse> {
    asked.store(true);
    test::eventually([&] { return shared->stop.load(); });
    return HttpResponse{200, "application/json", R"({"text":"late"})"};
  });
  RecognizeInputs inputs;
  inputs.url = server.url("/api/voice");
  inputs.client = kClient;
  std::atomic<int> outcomes{0};
  inputs.outcome = [&](const RecognizeResult&, clock::Nanos) { ++outcomes; };
  std::thread worker([shared, inputs] { voice_recognize_worker(shared, inputs); });
  queue_segment(*shared, {std::string("\x01\x00", 2), clock::Nanos(1)});
  test::eventually([&] { return asked.load(); });
  shared->stop.store(true);
  worker.join();
  EXPECT_EQ(outcomes.load(), 0);
}

}  // namespace
}  // namespace pelto::voice_wake
