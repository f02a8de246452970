#include "app/router/workspace_commands.hpp"

#include <gtest/gtest.h>

#include "app/proxy/proxy_state.hpp"
#include "app/windows/framework_app_handle.hpp"
#include "common/async/runtime.hpp"
#include "node_runtime/domains/workspace/project_binding.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app::router {
namespace {

namespace fw = pelto::framework;
namespace fs = std::filesystem;
namespace ws = pelto::node_runtime::workspace;

class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<FrontEndRouter>(
        RouterServices{tasks_, ProxyState::create("https://api.example.com").value(), dir_.path()});
    app_->set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_->create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    app_->manage(workspace_);
  }

  pelto::test::TempDir dir_;
  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  std::shared_ptr<fw::App> app_ = std::make_shared<fw::App>(fw::AppConfig{});
  fw::PageDriver driver_{*app_};
  std::shared_ptr<ws::WorkspaceState> workspace_ =
      std::make_shared<ws::WorkspaceState>(dir_.path() / "project-workspaces");
};

TEST_F(WorkspaceCommands, AcquireAndReleaseFromThePages) {
  const ws::ProjectScope scope{"t1", "u1", "p1", "n1"};
  fs::create_directories(dir_.path() / "folder");
  const auto folder = fs::canonical(dir_.path() / "folder").string();
  ASSERT_TRUE(ws::store_project_binding(workspace_->projects_dir(), *ws::project_scope_key(scope),
                                        {scope, 1, {{"r1", "F", folder, 0}}, std::nullopt}));
  fw::Json args = {{"scope", ws::scope_json(scope)},
                   {"avatarId", "A"},
                   {"sessionKey", "s"},
                   {"leaseId", "L"},
                   {"bindingRevision", 2}};
  auto conflict = driver_.call("project_workspace_acquire", args);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, "Validation failed: WORKSPACE_REVISION_CONFLICT");
  args["bindingRevision"] = 1;
  EXPECT_EQ(driver_.call("project_workspace_acquire", args), fw::Json(nullptr));
  EXPECT_EQ(driver_.call("project_workspace_release", {{"leaseId", "L"}}), fw::Json(nullptr));
  EXPECT_EQ(driver_.call("project_workspace_release", {{"leaseId", "L"}}), fw::Json(nullptr));
}

TEST_F(WorkspaceCommands, GrantedFoldersBecomeReadableByThePages) {
  const auto a = dir_.write("a/inside.txt", "inside");
  const auto b = dir_.write("b/other.txt", "other");
  const auto c = dir_.write("c/late.txt", "late");
  app::FrameworkAppHandle handle(app_);
  ASSERT_TRUE(ws::grant_workspace_fs_scope(handle, {a.parent_path().string()}));
  EXPECT_EQ(driver_.read_file(a.string()), "inside");
  EXPECT_FALSE(driver_.read_file(b.string()));
  EXPECT_FALSE(driver_.read_file(a.parent_path().string() + "/../b/other.txt"));

  app_->fs_scope().refuse(b.parent_path(), "scope refused");
  auto refused = ws::grant_workspace_fs_scope(
      handle, {c.parent_path().string(), b.parent_path().string(), "/never"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Permission denied: Failed to grant desktop workspace access for '" +
                b.parent_path().string() + "': scope refused");
  EXPECT_EQ(driver_.read_file(c.string()), "late");
  EXPECT_FALSE(app_->fs_scope().is_allowed("/never/x"));
}

}  // namespace
}  // namespace pelto::app::router
