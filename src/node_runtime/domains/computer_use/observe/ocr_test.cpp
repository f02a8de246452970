#include "node_runtime/domains/computer_use/observe/ocr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "common/async/runtime.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/computer_use/computer_use_domain.hpp"
#include "platform/desktop/desktop_services.hpp"
#include "platform/desktop/simulated/scripted_text_recognizer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/gateway/gateway_test_harness.hpp"
#include "tests/support/node_runtime/lifecycle/runtime_test_fixture.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

namespace pd = pelto::desktop;
namespace async = pelto::async;
using nlohmann::json;
using namespace std::chrono_literals;

pd::TextObservation line(std::string text, float confidence,
                         pd::NormalizedRect box = {0.1, 0.2, 0.3, 0.1}) {
  return {true, box, {{std::move(text), confidence}}};
}

pd::TextObservation not_text() {
  pd::TextObservation o;
  o.is_text = false;
  o.bounding_box = {0, 0, 1, 1};
  o.candidates = {{"hidden", 0.99f}};
  return o;
}

OcrRequest request_of(double width = 1000, double height = 500) {
  OcrRequest r;
  r.image = "jpeg bytes";
  r.width = width;
  r.height = height;
  return r;
}

std::vector<std::string> ids_of(const OcrResult& result) {
  std::vector<std::string> ids;
  for (const auto& e : result->elements) ids.push_back(e.at("id"));
  return ids;
}

TEST(VisionOcr, EachKeptLineIsATextElementInTheScreenshotsPixels) {
  pd::ScriptedTextRecognizer recognizer({{line(" Save ", 0.875f, {0.1, 0.2, 0.3, 0.1})}, {}, {}});
  const auto result = vision_ocr(request_of(), recognizer);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->source, "macos-vision");
  // The box flipped from its bottom-left origin: y = 500 x (1 - 0.2 - 0.1).
  const json expected = json::parse(R"([{"id": "ocr:0", "source": "ocr", "role": "text",
      "label": " Save ", "value": " Save ", "enabled": true, "actions": [], "confidence": 0.875,
      "bounds": {"x": 100.0, "y": 350.0, "width": 300.0, "height": 50.0}}])");
  ASSERT_EQ(result->elements.size(), 1u);
  for (const char* key :
       {"id", "source", "role", "label", "value", "enabled", "actions", "confidence"}) {
    EXPECT_EQ(result->elements[0].at(key), expected[0].at(key)) << key;
  }
  for (const char* side : {"x", "y", "width", "height"}) {
    EXPECT_NEAR(result->elements[0]["bounds"][side].get<double>(),
                expected[0]["bounds"][side].get<double>(), 1e-9)
        << side;
  }
  // The request the recogniser got: accurate, corrected, in the three languages' order.
  const auto asked = recognizer.last_request().value();
  EXPECT_EQ(asked.recognition_level, pd::RecognitionLevel::Accurate);
  EXPECT_TRUE(asked.uses_language_correction);
  EXPECT_EQ(asked.recognition_languages, (std::vector<std::string>{"zh-Hans", "zh-Hant", "en-US"}));
  EXPECT_EQ(recognizer.last_image(), "jpeg bytes");
}

TEST(VisionOcr, PositionsCountEveryObservationAndOnlyKeptLinesBecomeElements) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  pd::TextObservation empty = line("x", 0.9f);
  empty.candidates.clear();
  struct Case {
    const char* name;
    std::vector<pd::TextObservation> observations;
    double width, height;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"below the minimum at position 2",
       {line("a", 0.9f), line("b", 0.4f), line("c", 0.39f), line("d", 1.0f)},
       1000,
       500,
       {"ocr:0", "ocr:1", "ocr:3"}},
      {"blank strings",
       {line("  \t", 0.9f), line("\u00a0\u3000", 0.9f), line("e", 0.9f)},
       1000,
       500,
       {"ocr:2"}},
      {"a non-text observation and one without candidates",
       {not_text(), empty, line("f", 0.9f)},
       1000,
       500,
       {"ocr:2"}},
      {"a confidence that is not a number", {line("g", nan)}, 1000, 500, {"ocr:0"}},
      {"no width", {line("h", 0.9f)}, 0, 500, {"ocr:0"}},
      {"no height", {line("h", 0.9f)}, 1000, 0, {"ocr:0"}},
      {"no results", {}, 1000, 500, {}},
  };
  for (const Case& c : cases) {
    pd::ScriptedTextRecognizer recognizer({c.observations, {}, {}});
    const auto result = vision_ocr(request_of(c.width, c.height), recognizer);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(ids_of(result), c.ids) << c.name;
    for (const auto& e : result->elements) {
      EXPECT_EQ(e.contains("bounds"), c.width > 0 && c.height > 0) << c.name;
      if (e.at("label") == "g") {
        EXPECT_TRUE(e.at("confidence").is_null());
      }
    }
  }
}

TEST(VisionOcr, AFailureIsLoggedWithItsDescriptionAndAnsweredWithTheFallbackText) {
  pelto::log::Capture log;
  auto recognizer = std::make_shared<pd::ScriptedTextRecognizer>(
      pd::ScriptedTextRecognizer::Script{{}, "The image could not be read", {}});
  OcrCache cache;
  const auto result = ocr_with_cache_blocking("hash-1", request_of(), cache, *recognizer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "macos vision OCR failed; falling back to gateway VLM");
  EXPECT_EQ(log.count("[ocr/macos] Vision performRequests failed: The image could not be read"),
            1u);
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const pelto::log::CapturedLine& l) {
    return l.level == spdlog::level::warn && l.message.starts_with("[ocr/macos] ");
  }));
  // Failures are never cached: the next call recognises again.
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(ocr_with_cache_blocking("hash-1", request_of(), cache, *recognizer));
  EXPECT_EQ(recognizer->calls(), 2u);
}

TEST(OcrCache, ARepeatedKeyIsServedFromTheCacheAndTheNinthKeyEvictsTheFirst) {
  pd::ScriptedTextRecognizer recognizer({{line("Ready", 0.9f)}, {}, {}});
  OcrCache cache;
  const auto first = ocr_with_cache_blocking("k0", request_of(), cache, recognizer);
  const auto again = ocr_with_cache_blocking("k0", request_of(), cache, recognizer);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(recognizer.calls(), 1u);
  // Keys match byte for byte only.
  ASSERT_TRUE(ocr_with_cache_blocking("K0", request_of(), cache, recognizer));
  EXPECT_EQ(recognizer.calls(), 2u);

  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(ocr_with_cache_blocking("k" + std::to_string(i), request_of(), cache, recognizer));
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_EQ(recognizer.calls(), 9u);
  // "K0" was the ninth distinct key and "k0" the oldest, so k0 is recognised again; k7 stays.
  ASSERT_TRUE(ocr_with_cache_blocking("k7", request_of(), cache, recognizer));
  EXPECT_EQ(recognizer.calls(), 9u);
  ASSERT_TRUE(ocr_with_cache_blocking("k0", request_of(), cache, recognizer));
  EXPECT_EQ(recognizer.calls(), 10u);
  EXPECT_EQ(cache.size(), 8u);
}

TEST(OcrCache, WithoutAKeyTheCacheIsNotTouched) {
  pd::ScriptedTextRecognizer recognizer({{line("Ready", 0.9f)}, {}, {}});
  OcrCache cache;
  ASSERT_TRUE(ocr_with_cache_blocking(std::nullopt, request_of(), cache, recognizer));
  ASSERT_TRUE(ocr_with_cache_blocking(std::nullopt, request_of(), cache, recognizer));
  EXPECT_EQ(recognizer.calls(), 2u);
  EXPECT_EQ(cache.size(), 0u);
}

// Holds each caller until `expected` callers are inside, so their lookups have all missed.
class Rendezvous final : public pd::TextRecognizer {
 public:
  explicit Rendezvous(std::size_t expected) : expected_(expected) {}
  pd::TextObservations perform(std::string_view, const pd::RecognizeTextRequest&) override {
    std::unique_lock lock(mu_);
    ++inside_;
    met_.notify_all();
    met_.wait_for(lock, 20s, [&] { return inside_ >= expected_; });
    return std::vector<pd::TextObservation>{line("Same " + std::to_string(inside_), 0.9f)};
  }
  std::size_t inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable met_;
  std::size_t expected_;
  std::size_t inside_ = 0;
};

TEST(OcrCache, TwoRecognitionsOfOneNewKeyBothRunAndOneEntryIsKept) {
  auto recognizer = std::make_shared<Rendezvous>(2);
  const OcrServices services{std::make_shared<OcrCache>(), recognizer};
  std::vector<OcrResult> results(2);
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] {
      result = ocr_with_cache_blocking("new", request_of(), *services.cache, *recognizer);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(recognizer->inside(), 2u);
  EXPECT_EQ(services.cache->size(), 1u);
  // The entry is the first one inserted, and a later call is served by it.
  const auto cached = services.cache->find("new");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == *results[0] || *cached == *results[1]);
  EXPECT_EQ(*ocr_with_cache_blocking("new", request_of(), *services.cache, *recognizer), *cached);
  EXPECT_EQ(recognizer->inside(), 2u);
}

// A value whose copies throw while `fail` is set.
struct Fragile {
  static inline std::atomic<bool> fail{false};
  int n = 0;
  Fragile() = default;
  explicit Fragile(int v) : n(v) {}
  Fragile(const Fragile& o) : n(o.n) {
    if (fail) throw std::runtime_error("copy failed");
  }
  Fragile& operator=(const Fragile&) = default;
};

TEST(OcrCache, AHolderThatThrowsLeavesTheCacheUsable) {
  RecentCache<Fragile> cache(2);
  cache.insert("a", Fragile(1));
  Fragile::fail = true;
  EXPECT_THROW(cache.find("a"), std::runtime_error);
  EXPECT_THROW(cache.insert("b", Fragile(2)), std::runtime_error);
  Fragile::fail = false;
  // The lock was released and the entries are as they were.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("a")->n, 1);
  cache.insert("b", Fragile(2));
  cache.insert("c", Fragile(3));
  EXPECT_FALSE(cache.find("a"));
  EXPECT_EQ(cache.find("c")->n, 3);
}

TEST(OcrWithCache, RunsOnTheBlockingPoolAndAThrowingRecognitionIsAJoinError) {
  class Throwing final : public pd::TextRecognizer {
   public:
    pd::TextObservations perform(std::string_view, const pd::RecognizeTextRequest&) override {
      on_pool = !runtime->running_in_this_thread();
      throw std::runtime_error("recogniser crashed");
    }
    pelto::async::Runtime* runtime = nullptr;
    std::atomic<bool> on_pool{false};
  };
  pelto::async::Runtime rt{1};
  auto throwing = std::make_shared<Throwing>();
  throwing->runtime = &rt;
  const auto failed =
      rt.block_on(ocr_with_cache("k", request_of(), {std::make_shared<OcrCache>(), throwing}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            NodeError::internal("Computer use task join error: recogniser crashed"));
  EXPECT_TRUE(throwing->on_pool);

  auto scripted = std::make_shared<pd::ScriptedTextRecognizer>(
      pd::ScriptedTextRecognizer::Script{{line("Ready", 0.9f)}, {}, {}});
  const OcrServices services{std::make_shared<OcrCache>(), scripted};
  const auto done = rt.block_on(ocr_with_cache("k", request_of(), services));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((**done).elements.at(0).at("label"), "Ready");
  EXPECT_EQ(services.cache->size(), 1u);
}

TEST(OcrWithCache, AGatewayInvocationIsAnsweredOnAOneThreadRuntimeWhileARecognitionRuns) {
  testing::RuntimeFixture node(DomainSet{computer_use_domain(pelto::desktop::text_recognizer())},
                               5s, {}, 1);
  ASSERT_EQ(node.rt.thread_count(), 1u);
  pelto::test::WsServer gateway;
  ASSERT_TRUE(node.configure(testing::test_config(gateway.url())));
  auto peer = gateway.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::accept_handshake(*peer));

  auto recognizer = std::make_shared<pd::ScriptedTextRecognizer>(
      pd::ScriptedTextRecognizer::Script{{line("Ready", 0.9f)}, {}, 2s});
  auto result = std::make_shared<std::optional<NodeResult<OcrResult>>>();
  auto task = [](OcrServices services,
                 std::shared_ptr<std::optional<NodeResult<OcrResult>>> out) -> async::Task<void> {
    auto op = ocr_with_cache("shot-hash", request_of(), std::move(services));
    *out = co_await std::move(op);
  };
  auto handle = async::spawn(
      node.rt.executor(), task({std::make_shared<OcrCache>(), recognizer}, result), "recognition");
  ASSERT_TRUE(pelto::test::eventually([&] { return recognizer->running() == 1; }));

  const auto answer = testing::invoke_over(*peer, "i1", "cu_verify", json{{"timeoutMs", 0}});
  // Answered while the recognition still holds its pool thread.
  EXPECT_EQ(recognizer->running(), 1u);
  EXPECT_FALSE(handle.finished());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_NE(answer->dump().find("transport success only"), std::string::npos) << answer->dump();

  ASSERT_TRUE(handle.wait_for(30s));
  ASSERT_TRUE(result->has_value() && **result && ***result);
  EXPECT_EQ((***result)->elements.at(0).at("label"), "Ready");
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
