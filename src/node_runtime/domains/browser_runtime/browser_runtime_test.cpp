#include <gtest/gtest.h>

#include <regex>

#include "common/log/log.hpp"
#include "node_runtime/domains/browser_runtime/browser_commands.hpp"
#include "node_runtime/domains/browser_runtime/browser_runtime_domain.hpp"
#include "node_runtime/domains/browser_runtime/link_start.hpp"
#include "node_runtime/invoke/command_handler.hpp"
#include "tests/support/node_runtime/domains/browser_runtime/hub_test_support.hpp"

namespace pelto::node_runtime::browser_runtime::test {
namespace {

using nlohmann::json;
using pelto::test::eventually;
using namespace std::chrono_literals;

// One call running on the runtime; its outcome once it ends.
template <class R>
class Pending {
 public:
  bool done() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  R get() {
    EXPECT_TRUE(eventually([&] { return done(); }, 10s));
    std::lock_guard lock(mu_);
    return result_.value_or(R(std::unexpected(typename R::error_type(fallback()))));
  }
  void set(R r) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
  }

 private:
  static auto fallback() {
    if constexpr (std::is_same_v<typename R::error_type, std::string>) {
      return std::string("never ended");
    } else {
      return NodeError::internal("never ended");
    }
  }
  std::mutex mu_;
  std::optional<R> result_;
};

class Routing : public HubFixture {
 protected:
  using Result = NodeResult<json>;

  std::shared_ptr<Pending<Result>> call(json params, pelto::async::CancellationToken token = {}) {
    auto pending = std::make_shared<Pending<Result>>();
    handles_.push_back(pelto::async::spawn(
        runtime_.executor(),
        [](std::shared_ptr<BrowserLinkHub> hub, json p, pelto::async::CancellationToken t,
           std::shared_ptr<Pending<Result>> out) -> pelto::async::Task<void> {
          auto op = browser_runtime_handle({hub, 5s}, std::move(p), t);
          out->set(co_await std::move(op));
        }(hub_, std::move(params), token, pending),
        "call"));
    return pending;
  }
  // The request frame the link receives next.
  json next_request(pelto::test::WsTestClient& c) {
    auto frame = c.connection().recv_json();
    EXPECT_TRUE(frame.has_value());
    return frame.value_or(json());
  }
  void answer(pelto::test::WsTestClient& c, json response) {
    c.connection().send_json({{"type", "response"}, {"response", std::move(response)}});
  }
  // Nothing arrived on the link before this pong.
  void expect_quiet(pelto::test::WsTestClient& c) {
    c.connection().send_json({{"type", "ping"}, {"at", "q"}});
    EXPECT_EQ(c.connection().recv(), R"({"at":"q","type":"pong"})");
  }
  void make_old() { clock_->advance(31s); }
  pelto::clock::AsyncClock::TimePoint now() { return clock_->now(); }

  std::vector<pelto::async::TaskHandle> handles_;
};

json error_of(const NodeResult<json>& r) { return r ? (*r)["error"] : json(); }

TEST(BrowserRuntimeBudget, FollowsTheOpAndTheAskedBudget) {
  struct Case {
    std::string op;
    json budget;  // null: absent
    std::uint64_t expected;
  } cases[] = {{"navigate", 0, 1},
               {"navigate", 1000000, 60000},
               {"attachment.read", 1000000, 180000},
               {"attachment.import", 1000000, 180000},
               {"navigate", "5000", 15000},
               {"navigate", 5000.5, 15000},
               {"navigate", -1, 15000},
               {"navigate", nullptr, 15000},
               {"navigate", 20000, 20000}};
  for (const auto& c : cases) {
    EXPECT_EQ(browser_runtime_budget(c.op, c.budget.is_null() ? nullptr : &c.budget), c.expected)
        << c.op << " " << c.budget;
  }
}

TEST_F(Routing, EnvelopeErrorsFailTheCall) {
  for (const json& params : {json(nullptr), json{{"op", "tabs"}}, json{{"requestId", ""}}}) {
    auto r = call(params)->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeError::validation_failed("missing requestId"));
  }
  auto r = call({{"requestId", "r"}, {"op", 3}})->get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::validation_failed("missing op"));
}

TEST_F(Routing, TheEnvelopeIsForwardedWithTheRemainingBudgetAndTheReplyGetsHostTiming) {
  const auto start = now();
  auto pending = call(
      {{"requestId", "r1"}, {"op", "navigate"}, {"budgetMs", 20000}, {"url", "http://127.0.0.1/"}});
  clock_->wait_sleep_until(start + 5000ms);
  clock_->advance(1200ms);
  auto c = link("a");
  auto frame = next_request(*c);
  EXPECT_EQ(
      frame.dump(),
      R"({"request":{"budgetMs":18800,"op":"navigate","requestId":"r1","url":"http://127.0.0.1/"},"type":"request"})");
  clock_->advance(300ms);
  answer(*c, {{"requestId", "r1"}, {"ok", true}, {"timing", {{"extMs", 7}}}});
  auto r = pending->get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"ok":true,"requestId":"r1","timing":{"extMs":7,"hostMs":1500}})");

  // A number for "timing" is left alone; a missing one is added.
  auto second = call({{"requestId", "r2"}, {"op", "tabs"}});
  next_request(*c);
  answer(*c, {{"requestId", "r2"}, {"timing", 5}});
  EXPECT_EQ(second->get()->dump(), R"({"requestId":"r2","timing":5})");
  auto third = call({{"requestId", "r3"}, {"op", "tabs"}});
  next_request(*c);
  answer(*c, {{"requestId", "r3"}});
  EXPECT_EQ(third->get()->dump(), R"({"requestId":"r3","timing":{"hostMs":0}})");
}

TEST_F(Routing, ABudgetOfZeroTimesOutWithoutSending) {
  auto c = link("a");
  auto r = call({{"requestId", "z"}, {"op", "tabs"}, {"budgetMs", 0}})->get();
  ASSERT_TRUE(r);
  EXPECT_EQ(error_of(r), (json{{"code", "TIMEOUT"},
                               {"message", "the browser did not answer in time"},
                               {"retryable", true}}));
  EXPECT_EQ((*r)["timing"]["hostMs"], 0);
  expect_quiet(*c);
}

TEST_F(Routing, WithoutALinkTheReplySaysWhy) {
  // A young hub that never saw a link: NOT_CONNECTED once the link wait is over.
  auto start = now();
  auto young = call({{"requestId", "n"}, {"op", "tabs"}});
  clock_->wait_sleep_until(start + 5000ms);
  clock_->advance(5000ms);
  EXPECT_EQ(error_of(young->get())["code"], "NOT_CONNECTED");
  EXPECT_EQ(error_of(young->get())["retryable"], true);

  // Old and never connected.
  make_old();
  start = now();
  auto old = call({{"requestId", "o"}, {"op", "tabs"}});
  clock_->wait_sleep_until(start + 5000ms);
  clock_->advance(5000ms);
  EXPECT_EQ(error_of(old->get()),
            (json{{"code", "EXTENSION_NOT_INSTALLED"},
                  {"message",
                   "no PeLto browser extension has connected to this computer; ask the user to "
                   "install it in Chrome or Edge and keep the browser open"},
                  {"retryable", false}}));
  // "browsers.list" on an old hub answers at once.
  auto listed = call({{"requestId", "l"}, {"op", "browsers.list"}})->get();
  EXPECT_EQ(listed->dump(),
            R"({"ok":true,"requestId":"l","result":{"browsers":[]},"timing":{"hostMs":0},"v":1})");

  // Another browser is connected: it is named.
  auto c = link("b-1", {{"label", "Work"}});
  clock_->advance(1ms);  // apart from the session's own waits
  start = now();
  auto other = call({{"requestId", "x"}, {"op", "tabs"}, {"browserId", "elsewhere"}});
  clock_->wait_sleep_until(start + 5000ms);
  clock_->advance(5000ms);
  EXPECT_EQ(error_of(other->get())["code"], "BROWSER_NOT_FOUND");
  EXPECT_EQ(error_of(other->get())["message"],
            "that browser is not connected; connected browsers: Work (b-1)");
  expect_quiet(*c);
}

TEST_F(Routing, AYoungHubsListWaitsForTheFirstLink) {
  const auto start = now();
  auto listed = call({{"requestId", "l"}, {"op", "browsers.list"}});
  clock_->wait_sleep_until(start + 5000ms);
  EXPECT_FALSE(listed->done());
  auto c = link("first", {{"label", "L"}, {"extensionVersion", "1.0"}});
  auto r = listed->get();
  ASSERT_TRUE(r);
  EXPECT_EQ(
      (*r)["result"]["browsers"].dump(),
      R"([{"browserId":"first","connectedAt":1000,"extensionVersion":"1.0","label":"L","lastActiveAt":1000,"protocolVersion":1}])");
}

TEST_F(Routing, TheMostRecentlyActiveLinkIsChosenAndListedFirst) {
  auto a = link("a");
  auto b = link("b");
  {
    std::lock_guard lock(hub_->state_mutex());
    find_link(hub_->state(), "a")->last_active_at = 2000;
    find_link(hub_->state(), "b")->last_active_at = 1500;
  }
  auto listed = call({{"requestId", "l"}, {"op", "browsers.list"}})->get();
  EXPECT_EQ((*listed)["result"]["browsers"][0]["browserId"], "a");
  auto pending = call({{"requestId", "r"}, {"op", "tabs"}});
  EXPECT_EQ(next_request(*a)["request"]["requestId"], "r");
  answer(*a, {{"requestId", "r"}});
  EXPECT_TRUE(pending->get());
  expect_quiet(*b);
}

TEST_F(Routing, ThreeLostLinksGiveTwoResendsThenTheDisconnectingReply) {
  pelto::log::Capture capture;
  auto pending = call({{"requestId", "d1"}, {"op", "state"}});
  for (int i = 1; i <= 3; ++i) {
    auto c = link("flaky");
    EXPECT_EQ(next_request(*c)["request"]["requestId"], "d1");
    c->connection().abort();
    EXPECT_TRUE(eventually([&] {
      return capture.contains("[browser_runtime] link to flaky dropped during state (d1), resend " +
                              std::to_string(i));
    }));
  }
  auto r = pending->get();
  EXPECT_EQ(error_of(r)["message"],
            "the browser extension keeps disconnecting; the call may or may not have run");
  EXPECT_EQ(error_of(r)["retryable"], true);
}

TEST_F(Routing, CancellingAPendingCallSendsTheCancelFrame) {
  auto c = link("a");
  pelto::async::CancellationToken token;
  auto pending = call({{"requestId", "c1"}, {"op", "navigate"}}, token);
  next_request(*c);
  token.cancel();
  auto r = pending->get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NodeError::cancelled("browser.runtime cancelled"));
  EXPECT_EQ(c->connection().recv(), R"({"key":"c1","requestId":"c1","type":"cancel"})");

  auto keyed = call({{"requestId", "c2"}, {"op", "navigate"}, {"key", "k"}}, token);
  auto keyed_r = keyed->get();  // the token is already cancelled: nothing is sent
  EXPECT_EQ(keyed_r.error(), NodeError::cancelled("browser.runtime cancelled"));
  pelto::async::CancellationToken second;
  auto again = call({{"requestId", "c3"}, {"op", "navigate"}, {"key", "k"}}, second);
  next_request(*c);
  second.cancel();
  EXPECT_FALSE(again->get());
  EXPECT_EQ(c->connection().recv(), R"({"key":"k","requestId":"c3","type":"cancel"})");
  std::lock_guard lock(hub_->state_mutex());
  EXPECT_TRUE(find_link(hub_->state(), "a")->pending.empty());
}

TEST_F(Routing, AtTheDeadlineTheCallIsWithdrawnAndALateAnswerFindsNoSlot) {
  auto c = link("a");
  const auto start = now();
  auto pending = call({{"requestId", "t"}, {"op", "tabs"}, {"budgetMs", 1000}});
  next_request(*c);
  clock_->wait_sleep_until(start + 3000ms);
  clock_->advance(3000ms);
  EXPECT_EQ(error_of(pending->get())["message"], "the browser did not answer in time");
  EXPECT_EQ(c->connection().recv(), R"({"key":"t","requestId":"t","type":"cancel"})");
  answer(*c, {{"requestId", "t"}});
  expect_quiet(*c);
  std::lock_guard lock(hub_->state_mutex());
  EXPECT_TRUE(find_link(hub_->state(), "a")->pending.empty());
}

TEST_F(Routing, ARequestIdAlreadyPendingOnTheLinkIsRefused) {
  auto c = link("a");
  auto first = call({{"requestId", "same"}, {"op", "tabs"}});
  next_request(*c);
  auto second = call({{"requestId", "same"}, {"op", "tabs"}})->get();
  EXPECT_EQ(error_of(second), (json{{"code", "DUPLICATE_REQUEST"},
                                    {"message", "a request with this requestId is already pending"},
                                    {"retryable", false}}));
  answer(*c, {{"requestId", "same"}, {"n", 1}});
  EXPECT_EQ((*first->get())["n"], 1);
}

TEST_F(Routing, TheDomainAnswersBrowserRuntimeAndStopsOnTheInvocationsToken) {
  auto handler = browser_runtime_domain(hub_)->build(DomainLoan{});
  EXPECT_EQ(handler->commands(), std::vector<std::string>{"browser.runtime"});
  auto c = link("a");
  pelto::async::CancellationToken token;
  auto pending = std::make_shared<Pending<NodeResult<json>>>();
  handles_.push_back(pelto::async::spawn(
      runtime_.executor(),
      [](std::shared_ptr<CommandHandler> h, pelto::async::CancellationToken t,
         std::shared_ptr<Pending<NodeResult<json>>> out) -> pelto::async::Task<void> {
        InvokeRequest request;
        request.command = "browser.runtime";
        request.params = {{"requestId", "g"}, {"op", "navigate"}};
        auto op = h->handle(std::move(request), t);
        out->set(co_await std::move(op));
      }(handler, token, pending),
      "invoke"));
  next_request(*c);
  token.cancel();
  auto r = pending->get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NodeError::Kind::Cancelled);
  EXPECT_EQ(c->connection().recv(), R"({"key":"g","requestId":"g","type":"cancel"})");
}

class FrontEnd : public Routing {
 protected:
  using Answer = std::expected<json, std::string>;
  std::shared_ptr<Pending<Answer>> request(json r) {
    auto pending = std::make_shared<Pending<Answer>>();
    handles_.push_back(pelto::async::spawn(
        runtime_.executor(),
        [](std::shared_ptr<BrowserLinkHub> hub, BrowserCancelRegistry* reg, json req,
           std::shared_ptr<Pending<Answer>> out) -> pelto::async::Task<void> {
          auto op = browser_runtime_request(hub, *reg, std::move(req));
          out->set(co_await std::move(op));
        }(hub_, &registry_, std::move(r), pending),
        "request"));
    return pending;
  }
  std::shared_ptr<Pending<Answer>> extension(std::string browser, std::string method) {
    auto pending = std::make_shared<Pending<Answer>>();
    handles_.push_back(pelto::async::spawn(
        runtime_.executor(),
        [](std::shared_ptr<BrowserLinkHub> hub, std::string b, std::string m,
           std::shared_ptr<Pending<Answer>> out) -> pelto::async::Task<void> {
          auto op = browser_extension_request(hub, std::move(b), std::move(m), json{{"p", 1}});
          out->set(co_await std::move(op));
        }(hub_, std::move(browser), std::move(method), pending),
        "extension"));
    return pending;
  }
  BrowserCancelRegistry registry_{clock_};
};

TEST_F(FrontEnd, RequestsAreCheckedBeforeTheyRun) {
  EXPECT_EQ(request({{"op", "navigate"}})->get(),
            std::unexpected(std::string("missing requestId")));
  EXPECT_EQ(request({{"op", "runtime.subscribe"}, {"requestId", "r1"}})->get(),
            std::unexpected(std::string("unsupported frontend browser operation")));
  EXPECT_EQ(request(json::array())->get(),
            std::unexpected(std::string("unsupported frontend browser operation")));
  const std::string long_id(129, 'x');
  EXPECT_EQ(request({{"op", "tabs"}, {"requestId", long_id}})->get(),
            std::unexpected(std::string("missing requestId")));
  browser_runtime_cancel(registry_, long_id);
  EXPECT_EQ(registry_.early_cancels(), 0u);
}

TEST_F(FrontEnd, EarlyCancelsHoldSixtySecondsAndDuplicatesAreRefused) {
  browser_runtime_cancel(registry_, "r7");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(request({{"op", "tabs"}, {"requestId", "r7"}})->get(),
              std::unexpected(std::string("browser.runtime cancelled")));
  }
  clock_->advance(60s);
  auto c = link("a");
  auto runs = request({{"op", "tabs"}, {"requestId", "r7"}});
  EXPECT_EQ(next_request(*c)["request"]["requestId"], "r7");
  EXPECT_EQ(request({{"op", "tabs"}, {"requestId", "r7"}})->get(),
            std::unexpected(std::string("duplicate requestId")));
  // A cancel while it runs reaches the link.
  browser_runtime_cancel(registry_, "r7");
  EXPECT_EQ(runs->get(), std::unexpected(std::string("Cancelled: browser.runtime cancelled")));
  EXPECT_EQ(c->connection().recv(), R"({"key":"r7","requestId":"r7","type":"cancel"})");
  // The id is free again.
  auto again = request({{"op", "tabs"}, {"requestId", "r7"}});
  next_request(*c);
  answer(*c, {{"requestId", "r7"}, {"ok", true}});
  EXPECT_EQ((*again->get())["ok"], true);
}

TEST_F(FrontEnd, TheOldestOf256EarlyCancelsIsEvicted) {
  for (int i = 0; i < 257; ++i) {
    browser_runtime_cancel(registry_, "e" + std::to_string(i));
    clock_->advance(1ms);
  }
  EXPECT_EQ(registry_.early_cancels(), 256u);
  EXPECT_EQ(request({{"op", "tabs"}, {"requestId", "e256"}})->get(),
            std::unexpected(std::string("browser.runtime cancelled")));
  EXPECT_TRUE(registry_.begin("e0"));
  EXPECT_FALSE(registry_.begin("e1"));
}

TEST_F(FrontEnd, ExtensionRequestsGoToTheNamedLinkAndTheirRepliesAreRead) {
  EXPECT_EQ(extension("absent", "runtime.capabilities")->get(),
            std::unexpected(std::string("browser extension disconnected")));
  EXPECT_EQ(extension("absent", "tabs")->get(),
            std::unexpected(std::string("unsupported extension method")));
  auto c = link("a");
  struct Case {
    json reply;  // merged into {"type":"response","v":1,"id":...}
    Answer expected;
  } cases[] = {
      {{{"ok", true}, {"result", {{"x", 1}}}}, json{{"x", 1}}},
      {{{"ok", true}}, json(nullptr)},
      {{{"ok", false}, {"error", {{"code", "DENIED"}, {"message", "no"}}}},
       std::unexpected(std::string("DENIED: no"))},
      {{{"ok", false}, {"error", {{"code", "DENIED"}, {"message", ""}}}},
       std::unexpected(std::string("DENIED"))},
      {{{"ok", false}, {"error", {{"message", "only text"}}}},
       std::unexpected(std::string("only text"))},
      {{{"ok", "true"}, {"result", 1}}, std::unexpected(std::string("extension rejected request"))},
  };
  for (const auto& row : cases) {
    auto pending = extension("a", "runtime.capabilities");
    auto frame = next_request(*c);
    EXPECT_EQ(frame["type"], "request");
    EXPECT_EQ(frame["v"], 1);
    EXPECT_EQ(frame["method"], "runtime.capabilities");
    EXPECT_EQ(frame["params"], (json{{"p", 1}}));
    const std::string id = frame["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("extension:[0-9a-f]{32}"))) << id;
    json response{{"type", "response"}, {"v", 1}, {"id", id}};
    response.update(row.reply);
    c->connection().send_json(response);
    EXPECT_EQ(pending->get(), row.expected) << row.reply;
  }
  // Unanswered for five seconds.
  const auto start = now();
  auto silent = extension("a", "notifications.show");
  next_request(*c);
  clock_->wait_sleep_until(start + 5000ms);
  clock_->advance(5000ms);
  EXPECT_EQ(
      silent->get(),
      std::unexpected(std::string("extension did not answer; update the extension and try again")));
  // Lost while waiting.
  auto lost = extension("a", "runtime.subscribe");
  next_request(*c);
  c->connection().abort();
  EXPECT_EQ(lost->get(), std::unexpected(std::string("browser extension disconnected")));
}

TEST_F(FrontEnd, StatusReportsTheLinkServerAndTheBrowsers) {
  auto status = browser_extension_status(*hub_);
  // The unpacked folder is process-wide: null until a link start unpacked one.
  auto dir = unpacked_extension_dir();
  EXPECT_EQ(
      status.dump(),
      R"({"listening":false,"registeredHosts":[],"everConnected":false,"browsers":[],"bundledExtensionDir":)" +
          (dir ? json(dir->string()).dump() : std::string("null")) + "}");
  hub_->set_port(port_);
  auto c = link("a", {{"label", "L"}});
  status = browser_extension_status(*hub_);
  EXPECT_EQ(status["listening"], true);
  EXPECT_EQ(status["everConnected"], true);
  EXPECT_EQ(
      status["browsers"][0].dump(),
      R"({"browserId":"a","label":"L","extensionVersion":"","protocolVersion":1,"connectedAt":1000,"lastActiveAt":1000})");
}

}  // namespace
}  // namespace pelto::node_runtime::browser_runtime::test
