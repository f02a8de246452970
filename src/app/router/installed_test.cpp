#include <gtest/gtest.h>

#include <future>

#include "app/navigation/navigation_guard.hpp"
#include "app/shell/shell.hpp"
#include "app/shell_documents/builtin_documents.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using testing::EnvGuard;

// Start-up puts the router, the page request handler and the guard where the pages reach them.
class Installed : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    EnvGuard::set("PELTO_DATA_DIR", temp_path().string());
    EnvGuard::set("TENDRIL_HOME", (temp_path() / "tendril").string());
  }
  EnvGuard env_{{"PELTO_DATA_DIR", "TENDRIL_HOME", "NO_PROXY", "no_proxy"}};
};

TEST_F(Installed, PagesReachTheRouterTheHandlerAndTheGuard) {
  ShellOptions options;
  options.args = {"pelto"};
  Shell shell(std::move(options));
  ASSERT_EQ(shell.start(), std::nullopt);
  auto& app = shell.app();
  fw::PageDriver driver(app);

  auto id = driver.call("get_device_id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->get<std::string>().size(), 64u);
  EXPECT_EQ(driver.call("set_proxy_target", {{"url", "api.example.com"}}), fw::Json(nullptr));
  EXPECT_EQ(shell.proxy()->snapshot().api_base_url, "https://api.example.com");

  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->navigate("https://api.example.com/workbench/1"));
  EXPECT_TRUE(main->navigate("https://api.example.com/login"));
  // The main page now shows the server's own page: it no longer calls the application.
  auto refused = driver.call("get_device_id");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "command get_device_id is not allowed from window main");

  auto runtime = driver.fetch("app://localhost/__pelto_app_runtime__?x=1");
  EXPECT_EQ(runtime.status, 200);
  EXPECT_EQ(runtime.body, shell_documents::app_runtime_document());
  EXPECT_EQ(shell.run(), 0);
}

}  // namespace
}  // namespace pelto::app
