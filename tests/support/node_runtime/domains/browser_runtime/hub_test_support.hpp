#pragma once
// Test-only: a hub on a real loopback listener with a clock the test moves, and a scripted
// extension client that connects with an allowed origin and says hello.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/browser_runtime/hub.hpp"
#include "node_runtime/domains/browser_runtime/native_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/websocket/ws_test_client.hpp"

namespace pelto::node_runtime::browser_runtime::test {

// The hub's clock moved by the test; it also remembers the instants sleeps began waiting for.
class ManualLinkClock final : public pelto::test::ManualClock {
 public:
  pelto::async::Task<void> sleep_until(TimePoint at) override {
    {
      std::lock_guard lock(mu_);
      targets_.push_back(at);
    }
    return ManualClock::sleep_until(at);
  }
  // A sleep until `at` has begun.
  bool slept_until(TimePoint at) {
    std::lock_guard lock(mu_);
    return std::find(targets_.begin(), targets_.end(), at) != targets_.end();
  }
  void wait_sleep_until(TimePoint at) {
    EXPECT_TRUE(pelto::test::eventually([&] { return slept_until(at); }));
  }
  // Moves the clock after the code under test has begun `sleeps` sleeps in all.
  void advance_after(std::size_t sleeps, std::chrono::milliseconds d) {
    EXPECT_TRUE(pelto::test::eventually([&] { return this->sleeps() >= sleeps; }));
    advance(d);
  }

 private:
  std::mutex mu_;
  std::vector<TimePoint> targets_;
};

inline std::string companion_origin() {
  return "chrome-extension://" + std::string(kCompanionExtensionId);
}

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HubSettings settings;
    settings.clock = clock_;
    settings.outbox = outbox_bound_;
    hub_ = BrowserLinkHub::create(settings);
    auto listener = bind_hub_listener(runtime_.executor());
    ASSERT_TRUE(listener) << listener.error();
    port_ = (*listener)->port();
    accept_ = pelto::async::spawn(runtime_.executor(),
                                  browser_link_accept_loop(hub_, std::move(*listener)), "accept");
  }
  void TearDown() override { accept_.cancel(); }

  std::string url(std::string_view target = kUpgradePath) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  std::unique_ptr<pelto::test::WsTestClient> connect(std::string origin = companion_origin()) {
    auto client = std::make_unique<pelto::test::WsTestClient>();
    std::map<std::string, std::string> headers;
    if (!origin.empty()) headers["Origin"] = origin;
    auto r = client->connect(url(), {}, headers);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return client;
  }
  nlohmann::json hello(std::string browser_id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json h{{"type", "hello"},
                     {"token", hub_->token()},
                     {"protocolVersion", 1},
                     {"browserId", std::move(browser_id)}};
    h.update(extra);
    return h;
  }
  // Connected, greeted and registered.
  std::unique_ptr<pelto::test::WsTestClient> link(const std::string& browser_id,
                                                  nlohmann::json extra = nlohmann::json::object()) {
    auto client = connect();
    client->connection().send_json(hello(browser_id, std::move(extra)));
    auto welcome = client->connection().recv_json();
    EXPECT_EQ(
        welcome,
        (nlohmann::json{{"hostVersion", "5.34.0"}, {"protocolVersion", 1}, {"type", "welcome"}}));
    auto badge = client->connection().recv_json();
    EXPECT_TRUE(badge && (*badge)["type"] == "badge");
    EXPECT_TRUE(pelto::test::eventually([&] { return linked(browser_id); }));
    return client;
  }
  bool linked(const std::string& browser_id) {
    std::lock_guard lock(hub_->state_mutex());
    return find_link(hub_->state(), browser_id) != nullptr;
  }
  std::size_t link_count() {
    std::lock_guard lock(hub_->state_mutex());
    return hub_->state().links.size();
  }

  pelto::async::Runtime runtime_{2};
  pelto::async::QueueBound outbox_bound_ = kLinkOutboxBound;  // set before SetUp to change it
  std::shared_ptr<ManualLinkClock> clock_ = std::make_shared<ManualLinkClock>();
  std::shared_ptr<BrowserLinkHub> hub_;
  std::uint16_t port_ = 0;
  pelto::async::TaskHandle accept_;
};

}  // namespace pelto::node_runtime::browser_runtime::test
