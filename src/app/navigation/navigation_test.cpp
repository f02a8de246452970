#include <gtest/gtest.h>

#include "app/navigation/navigation_guard.hpp"
#include "app/proxy/proxy_commands.hpp"
#include "common/async/runtime.hpp"
#include "platform/framework/page_driver.hpp"

namespace pelto::app::navigation {
namespace {

namespace fw = pelto::framework;

class NavigationGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = ProxyState::create("https://api.example.com").value();
    app_.register_plugin(fw::Plugin{"logging", fw::Json::object(), {}});
    app_.register_plugin(navigation_plugin(proxy_, tasks_));
    app_.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_.create_window(fw::WindowConfig{.label = "mini-chat", .url = "/mini-chat"}).value();
  }

  // An event task still running would outlive the application it emits to.
  void TearDown() override { EXPECT_TRUE(tasks_->wait_all(std::chrono::seconds(5))); }

  // The URLs announced to the main page as blocked links.
  std::vector<std::string> blocked_events() {
    EXPECT_TRUE(tasks_->wait_all(std::chrono::seconds(5)));
    std::vector<std::string> urls;
    for (const auto& e : driver_.take_events()) {
      EXPECT_EQ(e.name, kBlockedLinkEvent);
      EXPECT_EQ(e.target, std::optional<std::string>("main"));
      urls.push_back(e.payload.get<std::string>());
    }
    return urls;
  }

  pelto::async::Runtime runtime_{1};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  fw::App app_{fw::AppConfig{}};
  fw::PageDriver driver_{app_};
  std::shared_ptr<ProxyState> proxy_;
};

TEST_F(NavigationGuard, BlocksOnlyTheApiServersWorkbenchPagesInTheMainWindow) {
  struct Row {
    std::string url;
    bool allowed;
  };
  std::vector<Row> rows = {
      {"https://api.example.com/workbench/abc", false},
      {"https://api.example.com/workbench", false},
      {"https://api.example.com/workbench?x", false},
      {"https://API.example.com:443/workbench/", false},
      {"http://api.example.com/workbench", true},
      {"https://api.example.com:8443/workbench", true},
      {"https://api.example.com/workbenchX", true},
      {"https://api.example.com/a/workbench", true},
      {"https://other.example.com/workbench", true},
      {"app://localhost/workbench", true},
      {"/workbench", true},
      {"not a url", true},
  };
  std::vector<std::string> expected_blocked;
  auto main = app_.window("main");
  for (const auto& row : rows) {
    EXPECT_EQ(main->navigate(row.url), row.allowed) << row.url;
    if (!row.allowed) expected_blocked.push_back(row.url);
  }
  EXPECT_EQ(blocked_events(), expected_blocked);
  EXPECT_EQ(main->url(), "not a url");  // the last allowed navigation

  EXPECT_TRUE(app_.window("mini-chat")->navigate("https://api.example.com/workbench/abc"));
  EXPECT_TRUE(blocked_events().empty());
}

TEST_F(NavigationGuard, FollowsTheCurrentApiBase) {
  auto main = app_.window("main");
  ASSERT_TRUE(proxy::set_proxy_target(*proxy_, "new.example.com"));
  EXPECT_TRUE(main->navigate("https://api.example.com/workbench"));
  EXPECT_FALSE(main->navigate("https://new.example.com/workbench/1"));
  EXPECT_EQ(blocked_events(), std::vector<std::string>{"https://new.example.com/workbench/1"});
  // An API base on a private host is reached over http, and so are its workbench pages.
  ASSERT_TRUE(proxy::set_proxy_target(*proxy_, "192.168.1.20:3000"));
  EXPECT_FALSE(main->navigate("http://192.168.1.20:3000/workbench"));
  EXPECT_TRUE(main->navigate("https://192.168.1.20:3000/workbench"));
}

TEST(NavigationOrigins, SameOriginUsesDefaultPorts) {
  EXPECT_TRUE(same_origin("https://a.example", "https://a.example:443/x"));
  EXPECT_TRUE(same_origin("http://A.example/", "http://a.example:80"));
  EXPECT_FALSE(same_origin("http://a.example", "https://a.example"));
  EXPECT_FALSE(same_origin("https://a.example", "https://a.example:8443"));
  EXPECT_TRUE(same_origin("app://localhost/", "app://localhost/x"));
  EXPECT_FALSE(same_origin("app://localhost/", "app://localhost:1/"));
  EXPECT_FALSE(same_origin("not a url", "not a url"));
  EXPECT_TRUE(is_workbench_path("/workbench"));
  EXPECT_TRUE(is_workbench_path("/workbench/"));
  EXPECT_FALSE(is_workbench_path("/workbenchX"));
  EXPECT_FALSE(is_workbench_path("/workbench?x"));  // a path never holds its query
}

}  // namespace
}  // namespace pelto::app::navigation
