#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/documents/documents.hpp"
#include "app/menu/menu_state.hpp"
#include "app/net/browser_hub_state.hpp"
#include "app/net/native_upload.hpp"
#include "app/shell/shell.hpp"
#include "app/startup/startup_env.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "common/log/log.hpp"
#include "node_runtime/domains/workspace/workspace_state.hpp"
#include "node_runtime/policy/fs_policy.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace pelto::app {
namespace {

using testing::EnvGuard;

// Every test gets its own data directory and leaves the environment as it found it.
class StartupTest : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    EnvGuard::set("PELTO_DATA_DIR", temp_path().string());
    EnvGuard::set("TENDRIL_HOME", std::nullopt);
  }
  EnvGuard env_{{"PELTO_DATA_DIR", "TENDRIL_HOME", "NO_PROXY", "no_proxy"}};
};

TEST(NoProxy, ExtensionTable) {
  const std::string d(kDefaultNoProxy);
  EXPECT_EQ(d.size(), 106u);
  struct Case {
    std::optional<std::string> upper, lower;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, d},
      {"corp.example", std::nullopt, "corp.example," + d},
      {"   ", std::nullopt, d},
      {std::nullopt, "a.example,b.example", "a.example,b.example," + d},
      {"", "ignored.example", d},  // NO_PROXY set, even empty, wins over no_proxy
      {" x ", "y", " x ," + d},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extended_no_proxy(c.upper, c.lower), c.expected)
        << c.upper.value_or("<unset>") << " / " << c.lower.value_or("<unset>");
  }
}

TEST_F(StartupTest, NoProxyIsWrittenAndNoProxyLowerCaseIsNot) {
  EnvGuard::set("NO_PROXY", std::nullopt);
  EnvGuard::set("no_proxy", "a.example,b.example");
  ASSERT_TRUE(apply_no_proxy_extension());
  EXPECT_EQ(std::string(std::getenv("NO_PROXY")),
            "a.example,b.example," + std::string(kDefaultNoProxy));
  EXPECT_EQ(std::string(std::getenv("no_proxy")), "a.example,b.example");
}

TEST_F(StartupTest, TendrilHomeUnsetCreatesPrivateRootAndClearsSnapshots) {
  auto root = temp_path() / "tendril";
  temp_.write("tendril/snapshots/s1/refmap.json", "{}");
  temp_.write("tendril/latest_snapshot_id", "s1");
  temp_.write("tendril/sessions/keep.json", "{}");
  ::chmod(root.c_str(), 0755);
  pelto::log::Capture capture;
  ASSERT_TRUE(prepare_tendril_home(temp_path()));
  EXPECT_EQ(std::string(std::getenv("TENDRIL_HOME")), root.string());
  EXPECT_FALSE(std::filesystem::exists(root / "snapshots"));
  EXPECT_FALSE(std::filesystem::exists(root / "latest_snapshot_id"));
  EXPECT_TRUE(std::filesystem::exists(root / "sessions" / "keep.json"));
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(capture.count("[cu/tendril]"), 0u);
}

TEST_F(StartupTest, TendrilHomeSetTouchesNothing) {
  auto elsewhere = temp_path() / "elsewhere";
  EnvGuard::set("TENDRIL_HOME", elsewhere.string());
  temp_.write("tendril/snapshots/s1/refmap.json", "{}");
  ASSERT_TRUE(prepare_tendril_home(temp_path() / "fresh"));
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "fresh"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_TRUE(std::filesystem::exists(temp_path() / "tendril/snapshots/s1/refmap.json"));
  EXPECT_EQ(std::string(std::getenv("TENDRIL_HOME")), elsewhere.string());
}

// A "tendril" that is a link, or another user's folder, is never entered: nothing of its
// target is deleted and the variable stays unset. A link inside the real root is removed
// itself, its target kept.
TEST_F(StartupTest, TendrilRootIsNeverReachedThroughALinkNorTakenFromAnotherUser) {
  temp_.write("elsewhere/snapshots/s1/refmap.json", "{}");
  temp_.write("elsewhere/latest_snapshot_id", "s1");
  std::filesystem::create_directories(temp_path() / "linked");
  std::filesystem::create_directory_symlink(temp_path() / "elsewhere",
                                            temp_path() / "linked/tendril");
  {
    pelto::log::Capture capture;
    ASSERT_TRUE(prepare_tendril_home(temp_path() / "linked"));
    EXPECT_EQ(std::getenv("TENDRIL_HOME"), nullptr);
    EXPECT_TRUE(capture.contains("[cu/tendril] could not create state root "));
  }
  EXPECT_TRUE(std::filesystem::exists(temp_path() / "elsewhere/snapshots/s1/refmap.json"));
  EXPECT_TRUE(std::filesystem::exists(temp_path() / "elsewhere/latest_snapshot_id"));

  if (::geteuid() == 0) {
    temp_.write("theirs/tendril/snapshots/s1/refmap.json", "{}");
    ASSERT_EQ(::chown((temp_path() / "theirs/tendril").c_str(), pelto::test::kUnprivilegedId,
                      pelto::test::kUnprivilegedId),
              0);
    pelto::log::Capture capture;
    ASSERT_TRUE(prepare_tendril_home(temp_path() / "theirs"));
    EXPECT_EQ(std::getenv("TENDRIL_HOME"), nullptr);
    EXPECT_TRUE(capture.contains("owned by another user"));
    EXPECT_TRUE(std::filesystem::exists(temp_path() / "theirs/tendril/snapshots/s1/refmap.json"));
  }

  temp_.write("outside/s2/refmap.json", "{}");
  std::filesystem::create_directories(temp_path() / "own/tendril");
  std::filesystem::create_directory_symlink(temp_path() / "outside",
                                            temp_path() / "own/tendril/snapshots");
  ASSERT_TRUE(prepare_tendril_home(temp_path() / "own"));
  EXPECT_EQ(std::string(std::getenv("TENDRIL_HOME")), (temp_path() / "own/tendril").string());
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(temp_path() / "own/tendril/snapshots")));
  EXPECT_TRUE(std::filesystem::exists(temp_path() / "outside/s2/refmap.json"));
}

TEST_F(StartupTest, TendrilRootThatCannotBeCreatedWarnsAndLeavesTheVariableUnset) {
  temp_.write("blocked", "a file where the data directory should be");
  pelto::log::Capture capture;
  ASSERT_TRUE(prepare_tendril_home(temp_path() / "blocked"));
  EXPECT_EQ(std::getenv("TENDRIL_HOME"), nullptr);
  EXPECT_TRUE(capture.contains("[cu/tendril] could not create state root "));
}

TEST_F(StartupTest, DocumentArgumentTable) {
  temp_.write("docs/report.xlsx", "x");
  const std::string cwd = (temp_path() / "docs").string();
  const std::string abs_book = (temp_path() / "docs/report.xlsx").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> expected;
  } cases[] = {
      // An option, then an absolute workbook, then a second document that is never looked at.
      {{"pelto", "--flag", abs_book, "/other/b.docx"}, cwd, abs_book},
      {{"pelto", "notes.txt", "/tmp/a.PDF"}, cwd, "/tmp/a.PDF"},
      // The first candidate does not resolve: nothing, and the later one is not tried.
      {{"pelto", "../missing/x.docx", "/tmp/a.pdf"}, cwd, std::nullopt},
      {{"pelto", "../docs/report.xlsx"}, cwd, abs_book},
      {{"pelto", "new/plan.pptx"}, cwd, cwd + "/new/plan.pptx"},
      {{"pelto", "plan.pptx"}, std::nullopt, std::nullopt},
      {{"pelto", "/abs/plan.pptx"}, std::nullopt, "/abs/plan.pptx"},
      {{"pelto", ".docx", "noext", "-x.pdf"}, cwd, std::nullopt},
      {{"pelto"}, cwd, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(document_from_arguments(c.args, c.cwd), c.expected) << joined;
  }
  for (const char* yes : {"/x/Y.DocX", "/x/report.XLSX", "deck.Pptx", "/x/a.pdf"})
    EXPECT_TRUE(is_office_document(yes)) << yes;
  for (const char* no :
       {"/x/y.doc", "archive.xlsm", "/x/pdf", "/x/.pdf", "/x/a.xls", "/x/a.", "/x/a.x\xFFsx"})
    EXPECT_FALSE(is_office_document(no)) << no;
}

TEST_F(StartupTest, SettingsFilesOfNeighbours) {
  EXPECT_FALSE(load_voice_wake_enabled(temp_path()));
  temp_.write("voice-wake.json", "{\"enabled\": true}");
  EXPECT_TRUE(load_voice_wake_enabled(temp_path()));
  temp_.write("voice-wake.json", "{\"enabled\": \"yes\"}");
  EXPECT_FALSE(load_voice_wake_enabled(temp_path()));

  temp_.write("project-workspaces/uploads/u1/part", "x");
  temp_.write("project-workspaces/bindings.json", "{}");
  clean_abandoned_uploads(temp_path());
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "project-workspaces/uploads"));
  EXPECT_TRUE(std::filesystem::exists(temp_path() / "project-workspaces/bindings.json"));
}

// A first run, or a policy file that cannot be read, allows the home's default folders; a
// readable list is taken as it stands.
TEST_F(StartupTest, TheFileAccessPolicyStartsWithTheDefaultFoldersUnlessTheFileListsOthers) {
  namespace nfs = pelto::node_runtime::policy;
  const auto home = std::filesystem::canonical(temp_path()) / "home";
  std::filesystem::create_directories(home / "Documents");
  EnvGuard home_env{{"HOME"}};
  EnvGuard::set("HOME", home.string());
  auto started = [&] {
    ShellOptions options;
    options.args = {"pelto"};
    Shell shell(std::move(options));
    EXPECT_EQ(shell.start(), std::nullopt);
    auto policy = shell.app().try_state<nfs::FsPolicyState>();
    std::vector<std::string> texts =
        policy ? policy->configured_dirs() : std::vector<std::string>{};
    std::vector<std::string> roots;
    if (policy) {
      for (const auto& p : *policy->allowed_dirs()) roots.push_back(p.string());
    }
    EXPECT_EQ(shell.run(), 0);
    return std::pair{texts, roots};
  };
  const std::vector<std::string> defaults = {
      (home / "Desktop").string(), (home / "Documents").string(), (home / "Downloads").string()};
  EXPECT_EQ(started(), std::pair(defaults, defaults));
  for (const char* unreadable : {"{\"allowed_dirs\": [1]}", "not json", "{}"}) {
    temp_.write("fs_policy.json", unreadable);
    EXPECT_EQ(started().first, defaults) << unreadable;
  }
  temp_.write("fs_policy.json", "{\"allowed_dirs\": [\"~/Documents\", \"/b\"]}");
  EXPECT_EQ(started(), std::pair(std::vector<std::string>{"~/Documents", "/b"},
                                 std::vector<std::string>{(home / "Documents").string(), "/b"}));
  temp_.write("fs_policy.json", "[[\"/c\"]]");
  EXPECT_EQ(started().first, std::vector<std::string>{"/c"});
}

TEST_F(StartupTest, StepsStatesAndPluginsComeInOrder) {
  temp_.write("voice-wake.json", "{\"enabled\": true}");
  temp_.write("fs_policy.json", "{\"allowed_dirs\": [\"/data\"]}");
  temp_.write("tendril/snapshots/old/refmap.json", "{}");
  std::vector<std::string> steps;
  ShellOptions options;
  options.args = {"pelto"};
  options.hooks.on_step = [&](std::string_view s) { steps.emplace_back(s); };
  pelto::log::Capture capture;
  Shell shell(std::move(options));
  ASSERT_EQ(shell.start(), std::nullopt);
  EXPECT_EQ(shell.run(), 0);

  std::vector<std::string> expected = {"no_proxy", "single_instance", "tendril_home",
                                       "proxy_state"};
  for (const auto& p : plugin_order()) {
    if (p == "global-shortcut") {
      expected.push_back("scheme:pelto-snapshot");
      expected.push_back("app_scheme_handler");
    }
    expected.push_back("plugin:" + p);
  }
  for (const char* s :
       {"command_router", "window_event_handler", "context", "setup:show_main", "setup:states",
        "setup:document_argument", "setup:menu_bar", "setup:tray", "setup:shortcut",
        "setup:runtime_dirs", "setup:fs_policy", "setup:abandoned_uploads", "setup:node_runtime",
        "setup:browser_link", "setup:voice_wake", "build", "run"}) {
    expected.emplace_back(s);
  }
  EXPECT_EQ(steps, expected);

  auto& app = shell.app();
  EXPECT_EQ(app.plugin_names(),
            (std::vector<std::string>{"logging", "single-instance", "desktop-navigation", "dialog",
                                      "fs", "http", "notification", "os", "process", "shell",
                                      "store", "updater", "window-state", "global-shortcut"}));
  EXPECT_EQ(
      app.state_order(),
      (std::vector<std::type_index>{
          typeid(ProxyState), typeid(PendingDocumentState), typeid(DroppedFilesState),
          typeid(RecentDocumentPaths), typeid(NativeUploadState), typeid(SpreadsheetEngineState),
          typeid(MenuState), typeid(pelto::node_runtime::workspace::WorkspaceState),
          typeid(pelto::node_runtime::policy::FsPolicyState),
          typeid(pelto::node_runtime::NodeRuntime), typeid(BrowserHubState),
          typeid(VoiceWakeState)}));
  EXPECT_EQ(app.try_state<ProxyState>(), shell.proxy());
  EXPECT_EQ(shell.proxy()->snapshot().api_base_url, kDefaultApiBaseUrl);
  EXPECT_EQ(app.try_state<MenuState>()->exec_mode_text(), "auto-safe");
  EXPECT_TRUE(app.try_state<VoiceWakeState>()->enabled.load());
  EXPECT_EQ(*app.try_state<pelto::node_runtime::policy::FsPolicyState>()->allowed_dirs(),
            (pelto::node_runtime::policy::PathList{"/data"}));
  EXPECT_TRUE(app.has_uri_scheme("pelto-snapshot"));
  EXPECT_TRUE(app.plugin("window-state")->settings["excluded"].size() == 19);
  EXPECT_EQ(app.plugin("window-state")->settings["excluded"][18], "screenshot-selection-15");
  EXPECT_TRUE(std::filesystem::is_directory(temp_path() / "transfers"));
  EXPECT_TRUE(std::filesystem::is_directory(temp_path() / "security"));
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "tendril/snapshots"));
  EXPECT_TRUE(capture.contains("NodeRuntime created (idle, waiting for configure_node_runtime)"));
  EXPECT_TRUE(capture.contains("[mini_chat] global shortcut registered: Cmd+Shift+T"));
  EXPECT_TRUE(capture.contains("ExitRequested: requesting NodeRuntime shutdown"));
  pelto::log::get("app")->flush();
  auto log_text = temp_.read("logs/pelto.log");
  EXPECT_NE(log_text.find("NodeRuntime created (idle, waiting for configure_node_runtime)"),
            std::string::npos);
  EXPECT_EQ(app.plugin("logging")->settings["max_file_bytes"], 40000);
}

TEST_F(StartupTest, SetupShowsMainBuildsMenusAndQueuesTheArgumentDocument) {
  auto book = temp_.write("book.xlsx", "x").string();
  ShellOptions options;
  options.args = {"pelto", "-psn_0_1", book};
  Shell shell(std::move(options));
  std::vector<std::string> events;
  ASSERT_EQ(shell.start(), std::nullopt);
  auto& app = shell.app();
  EXPECT_EQ(app.try_state<PendingDocumentState>()->peek(), book);
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible());
  EXPECT_EQ(main->title(), "PeLto");
  EXPECT_EQ(main->size(), (framework::Size{1280, 800}));
  auto tray = app.tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "PeLto");
  EXPECT_EQ(tray->menu.find("quit")->text, "Quit PeLto");
  ASSERT_TRUE(app.menu());
  EXPECT_EQ(app.menu()->find("about")->text, "About PeLto");
  EXPECT_TRUE(app.shortcut_registered("Cmd+Shift+T"));
  EXPECT_EQ(shell.run(), 0);
}

TEST_F(StartupTest, RefusedShortcutWarnsAndStartUpFinishes) {
  ShellOptions options;
  options.args = {"pelto"};
  options.hooks.on_app_created = [](framework::App& app) {
    app.refuse_shortcut("Cmd+Shift+T", "already in use");
  };
  pelto::log::Capture capture;
  Shell shell(std::move(options));
  ASSERT_EQ(shell.start(), std::nullopt);
  EXPECT_TRUE(
      capture.contains("[mini_chat] failed to register global shortcut 'Cmd+Shift+T': already in "
                       "use. Tray menu entry remains "
                       "available."));
  EXPECT_TRUE(shell.app().try_state<VoiceWakeState>());
  EXPECT_EQ(shell.run(), 0);
}

}  // namespace
}  // namespace pelto::app
