#include "app/screenshot/selection_state.hpp"

#include <gtest/gtest.h>

namespace pelto::app::screenshot {
namespace {

namespace fw = pelto::framework;

class Selection : public ::testing::Test {
 protected:
  // Two monitors, the second at scale 2; `outcomes` records what reached the waiting command.
  void SetUp() override {
    PendingSelection p;
    p.request_id = "req-1";
    p.active_index = 1;
    p.sender = [this](std::optional<std::string> png) { outcomes_.push_back(std::move(png)); };
    for (std::uint32_t scale : {1u, 2u}) {
      auto m = std::make_shared<MonitorCapture>();
      m->pixels = {2 * scale, scale, {}};
      for (std::uint32_t i = 0; i < 2 * scale * scale; ++i) {
        m->pixels.pixels += std::string{char(i), char(10 * scale), char(200), '\xFF'};
      }
      m->scale_factor = scale;
      m->logical_origin_x = scale == 1 ? 0 : 1440;
      m->logical_width = 2;
      m->logical_height = 1;
      m->physical_width = 2 * scale;
      m->physical_height = scale;
      p.monitors.push_back(m);
    }
    state_.pending = std::move(p);
  }

  SelectionState state_;
  std::vector<std::optional<std::string>> outcomes_;
  fw::Headers headers_{{"X-Request-Id", "req-1"}};
};

TEST_F(Selection, PayloadKeysInOrderAndItsErrors) {
  auto payload = get_screenshot_selection_payload(state_, "req-1", 1);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->dump(),
            R"({"requestId":"req-1","monitorIndex":1,"monitorCount":2,)"
            R"("snapshotUrl":"pelto-snapshot://localhost/req-1/1","monitor":{"physicalWidth":4,)"
            R"("physicalHeight":2,"scaleFactor":2.0,"logicalOriginX":1440.0,"logicalOriginY":0.0,)"
            R"("logicalWidth":2.0,"logicalHeight":1.0}})");
  EXPECT_EQ(get_screenshot_selection_payload(state_, "req-1", 2).error().message,
            "Monitor 2 not in pending selection");
  EXPECT_EQ(get_screenshot_selection_payload(state_, "other", 0).error().message,
            "Screenshot selection request not found");
  SelectionState empty;
  EXPECT_EQ(get_screenshot_selection_payload(empty, "req-1", 0).error().message,
            "No pending screenshot selection");
  EXPECT_EQ(notify_screenshot_overlay_ready(empty, "req-1", 0).error().message,
            "No pending screenshot selection");
}

TEST_F(Selection, ReadyFromAnyOverlayFocusesOnlyTheActiveOne) {
  auto other = notify_screenshot_overlay_ready(state_, "req-1", 0);
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->has_value());
  EXPECT_TRUE(state_.pending->overlay_ready);
  EXPECT_EQ(notify_screenshot_overlay_ready(state_, "req-1", 1).value(), "screenshot-selection-1");
}

TEST_F(Selection, SubmitDeliversTheBytesOnceAndCancelDeliversNothing) {
  EXPECT_EQ(submit_screenshot_selection(state_, headers_, std::string()).error().message,
            "Empty image payload");
  ASSERT_TRUE(submit_screenshot_selection(state_, headers_, std::string("PNG")));
  EXPECT_EQ(submit_screenshot_selection(state_, headers_, std::string("PNG")).error().message,
            "Screenshot selection request not found");
  EXPECT_EQ(cancel_screenshot_selection(state_, "req-1").error().message,
            "Screenshot selection request not found");
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0], "PNG");

  SetUp();
  ASSERT_TRUE(cancel_screenshot_selection(state_, "req-1"));
  EXPECT_FALSE(state_.pending);
  ASSERT_EQ(outcomes_.size(), 2u);
  EXPECT_FALSE(outcomes_[1]);

  SetUp();
  state_.pending->sender.reset();
  EXPECT_EQ(cancel_screenshot_selection(state_, "req-1").error().message,
            "Screenshot selection already completed");
}

TEST(SnapshotUri, PathSegmentsAddressTheImage) {
  struct Case {
    std::string uri;
    std::optional<std::pair<std::string, std::uint32_t>> address;
  };
  const std::vector<Case> cases{
      {"pelto-snapshot://localhost/id/0", std::pair{"id", 0u}},
      {"pelto-snapshot://localhost//id//0", std::pair{"id", 0u}},
      {"pelto-snapshot://localhost/id/+1", std::pair{"id", 1u}},
      {"pelto-snapshot://other/id/3/x", std::pair{"id", 3u}},
      {"pelto-snapshot://localhost/id/4294967295", std::pair{"id", 4294967295u}},
      {"pelto-snapshot://localhost/id", std::nullopt},
      {"pelto-snapshot://localhost/id/-1", std::nullopt},
      {"pelto-snapshot://localhost/id/+", std::nullopt},
      {"pelto-snapshot://localhost/id/1a", std::nullopt},
      {"pelto-snapshot://localhost/id/4294967296", std::nullopt},
      {"pelto-snapshot://localhost", std::nullopt},
      {"localhost/id/0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_snapshot_uri(c.uri);
    ASSERT_EQ(got.has_value(), c.address.has_value()) << c.uri;
    if (got) {
      EXPECT_EQ(got->request_id, c.address->first) << c.uri;
      EXPECT_EQ(got->monitor_index, c.address->second) << c.uri;
    }
  }
}

TEST_F(Selection, SchemeServesThePixelsAsPngWhilePending) {
  auto served = serve_snapshot(state_, {"req-1", 1});
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.headers.at("Content-Type"), "image/png");
  EXPECT_EQ(served.headers.at("Cache-Control"), "no-store");
  auto decoded = desktop::decode_image(served.body).value();
  EXPECT_EQ(decoded.width, 4u);
  EXPECT_EQ(decoded.pixels, state_.pending->monitors[1]->pixels.pixels);
  EXPECT_EQ(state_.pending->monitors[1]->png, served.body);  // encoded once, kept

  struct Case {
    SnapshotAddress address;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{"req-2", 0}, "request id mismatch"},
                                         {{"req-1", 2}, "unknown monitor 2"}}) {
    auto r = serve_snapshot(state_, c.address);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.error);
    EXPECT_EQ(r.headers.at("Content-Type"), "text/plain; charset=utf-8");
  }
  ASSERT_TRUE(cancel_screenshot_selection(state_, "req-1"));
  EXPECT_EQ(serve_snapshot(state_, {"req-1", 1}).body, "no pending capture");
}

TEST(SnapshotScheme, AnswersThroughTheApplicationsFetch) {
  fw::App app{fw::AppConfig{}};
  app.register_uri_scheme("pelto-snapshot", snapshot_scheme_handler);
  std::vector<fw::SchemeResponse> got;
  auto collect = [&](fw::SchemeResponse r) { got.push_back(std::move(r)); };
  app.fetch(fw::SchemeRequest{.uri = "pelto-snapshot://localhost/id/-1"}, collect);
  app.fetch(fw::SchemeRequest{.uri = "pelto-snapshot://localhost/id/0"}, collect);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].status, 400);
  EXPECT_EQ(got[0].body, "bad uri");
  EXPECT_EQ(got[1].status, 404);
  EXPECT_EQ(got[1].body, "no pending capture");
}

}  // namespace
}  // namespace pelto::app::screenshot
