// The shell's system commands through the router, against real files, a real child process and
// the simulated desktop.
#include "app/router/system_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/net/browser_hub_state.hpp"
#include "app/net/native_upload.hpp"
#include "app/router/front_end_router.hpp"
#include "app/startup/startup_state.hpp"
#include "app/voice/voice_wake_services.hpp"
#include "app/windows/framework_app_handle.hpp"
#include "common/async/runtime.hpp"
#include "platform/desktop/faces/notification_center.hpp"
#include "platform/desktop/simulated/simulated_services.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/app/test_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fw = pelto::framework;
using pelto::test::eventually;
using Json = fw::Json;

class SystemCommands : public pelto::test::TempDirTest {
 protected:
  void SetUp() override { start(fw::AppConfig{}); }
  void TearDown() override { stop(); }
  void start(fw::AppConfig config) {
    app_ = std::make_shared<fw::App>(std::move(config));
    router::RouterServices services{tasks_, nullptr, temp_path()};
    services.app_handle = std::make_shared<FrameworkAppHandle>(app_);
    services.microphone_bound = std::chrono::milliseconds(300);
    auto router = std::make_shared<router::FrontEndRouter>(std::move(services));
    app_->set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
    app_->create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
    driver_ = std::make_unique<fw::PageDriver>(*app_);
    loop_ = std::thread([app = app_] { app->run(nullptr); });
  }
  void stop() {
    app_->exit(0);
    loop_.join();
  }
  fw::Result<Json> call(const std::string& cmd, Json args = Json::object(),
                        const std::string& window = "main") {
    return driver_->call(cmd, std::move(args), window);
  }
  void open(const std::string& label, const std::string& url) {
    app_->create_window(fw::WindowConfig{.label = label, .url = url}).value();
  }

  pelto::async::Runtime runtime_{2};
  std::shared_ptr<proxy::BackgroundTasks> tasks_ =
      std::make_shared<proxy::BackgroundTasks>(runtime_.executor());
  std::shared_ptr<fw::App> app_;
  std::unique_ptr<fw::PageDriver> driver_;
  std::thread loop_;
};

TEST_F(SystemCommands, CloseServerWindowsAbortsUploadsFirstThenDestroysInOrder) {
  auto uploads = std::make_shared<NativeUploadState>();
  app_->manage(uploads);
  std::vector<std::string> order;
  std::mutex mu;
  // A session whose request can never connect stays in the table until something removes it.
  auto start_session = [&](const char* id) {
    NativeTransferRequest request;
    request.upload_id = id;
    request.url = "http://127.0.0.1:9/";
    request.method = "PUT";
    request.content_length = 1;
    ASSERT_TRUE(uploads->start(request));
  };
  start_session("00000000-0000-0000-0000-0000000000a1");
  app_->set_window_event_handler([&](fw::Window& w, fw::WindowEvent& e) {
    std::lock_guard lock(mu);
    if (e.kind == fw::WindowEvent::Kind::Destroyed)
      order.push_back("destroyed " + w.label() + " with " +
                      std::to_string(uploads->session_count()) + " uploads");
  });
  for (const char* label : {"approval", "canvas", "mini-chat"}) open(label, "/x");
  EXPECT_EQ(call("close_server_windows"), Json(nullptr));
  EXPECT_EQ(order, (std::vector<std::string>{"destroyed mini-chat with 0 uploads",
                                             "destroyed canvas with 0 uploads",
                                             "destroyed approval with 0 uploads"}));
  EXPECT_EQ(uploads->session_count(), 0u);
  EXPECT_EQ(app_->window_labels(), (std::vector<std::string>{"main"}));

  start_session("00000000-0000-0000-0000-0000000000a2");
  EXPECT_EQ(call("close_server_windows"), Json(nullptr));
  EXPECT_EQ(uploads->session_count(), 0u);

  for (const char* label : {"approval", "canvas", "mini-chat"}) open(label, "/x");
  app_->fail_next(fw::FailPoint::WindowDestroy, "canvas is busy", 1, "canvas");
  EXPECT_EQ(call("close_server_windows").error().message, "canvas is busy");
  EXPECT_FALSE(app_->window("mini-chat"));
  EXPECT_TRUE(app_->window("canvas"));
  EXPECT_TRUE(app_->window("approval"));
}

TEST_F(SystemCommands, ReloadServerWindowsReloadsEveryPageButTheCallers) {
  std::atomic<bool> fail = false;
  app_->set_script_evaluator(
      [&](fw::Window&, std::string, std::function<void(fw::Result<Json>)> r) {
        if (fail) return r(std::unexpected(std::string("page gone")));
        r(Json(nullptr));
      });
  EXPECT_EQ(call("reload_server_windows"), Json(nullptr));  // the only window is the caller
  EXPECT_TRUE(app_->window("main")->evaluated_scripts().empty());
  open("mini-chat", "/mini-chat");
  open("node-panel", "/node-panel?tab=x");
  EXPECT_EQ(call("reload_server_windows"), Json(nullptr));
  for (const char* label : {"mini-chat", "node-panel"}) {
    EXPECT_EQ(app_->window(label)->evaluated_scripts(),
              (std::vector<std::string>{"window.location.reload()"}))
        << label;
  }
  EXPECT_TRUE(app_->window("main")->evaluated_scripts().empty());
  fail = true;
  EXPECT_EQ(call("reload_server_windows", Json::object(), "mini-chat").error().message,
            "page gone");
}

TEST_F(SystemCommands, PackageServerOrigin) {
  // Not listed: nothing is read, whatever the folder holds.
  EXPECT_EQ(call("get_package_server"), Json(nullptr));
  stop();
  auto dir = temp_path() / "resources";
  std::filesystem::create_directories(dir);
  start(
      fw::AppConfig{.resources = {"resources/package-server.json"}, .resource_dir = dir.string()});
  auto path = (dir / "package-server.json").string();
  EXPECT_EQ(call("get_package_server").error().message,
            "无法读取包内服务器配置 " + path + ": No such file or directory");
  auto answer = [&](const std::string& body) {
    temp_.write("resources/package-server.json", body);
    auto r = call("get_package_server");
    return r ? r->get<std::string>() : "error: " + r.error().message;
  };
  EXPECT_TRUE(answer("{").starts_with("error: 包内服务器配置无效: "));
  EXPECT_EQ(answer(R"({"baseUrl":5})"), "error: 包内服务器地址缺失");
  EXPECT_EQ(answer(R"(["https://h"])"), "error: 包内服务器地址缺失");
  for (const char* bad : {"https://h/api", "https://h/?q=1", "https://u@h/", "https://:p@h/",
                          "ftp://h/", "https://h/#f", "not a url", "https:///"}) {
    EXPECT_EQ(answer(std::string(R"({"baseUrl":")") + bad + "\"}"), "error: 包内服务器地址无效")
        << bad;
  }
  // Accepted addresses answer the origin Node's URL gives them.
  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/node"), "node");
  for (const char* good : {"https://h:443/", "http://h:8080", "http://H.Example:80/",
                           "https://[::1]:8443/", "http://127.0.0.1:0080"}) {
    testing::Child node(
        {"/usr/bin/node", "-e", std::string("console.log(new URL('") + good + "').origin)"}, {});
    auto origin = node.read_line(std::chrono::seconds(20));
    node.wait(std::chrono::seconds(20));
    EXPECT_EQ(answer(std::string(R"({"baseUrl":")") + good + "\"}"),
              origin.value_or(std::string(node.drain_stderr())))
        << good;
  }
}

TEST_F(SystemCommands, SameFileByDeviceAndInode) {
  auto a = temp_.write("a.txt", "one").string();
  auto b = temp_.write("b.txt", "one").string();
  auto link = (temp_path() / "link").string();
  auto hard = (temp_path() / "hard").string();
  std::filesystem::create_symlink(a, link);
  std::filesystem::create_hard_link(a, hard);
  auto fifo = (temp_path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string a, b;
    bool same;
  } rows[] = {{a, a, true},       {a, link, true},         {hard, a, true},
              {a, b, false},      {a, a + ".gone", false}, {a + ".gone", a, false},
              {fifo, fifo, true}, {fifo, a, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(call("is_same_file", {{"a", r.a}, {"b", r.b}}), Json(r.same)) << r.a << " " << r.b;
  }
}

TEST_F(SystemCommands, ScreenRecordingAndMicrophone) {
  auto permissions = desktop::simulated_permissions();
  using Script = desktop::SimulatedPermissions::Script;
  struct ScreenRow {
    bool preflight, request, probe, granted;
  } screens[] = {{true, false, false, true},
                 {false, true, false, true},
                 {false, false, true, true},
                 {false, false, false, false}};
  for (const auto& r : screens) {
    permissions->set_script(Script{r.preflight, r.request, r.probe});
    EXPECT_EQ(call("request_macos_screen_recording_permission"), Json(r.granted));
  }
  struct MicRow {
    int status;
    std::optional<bool> answer;
    std::string result;
  } mics[] = {{1, false, "restricted"}, {3, false, "authorized"}, {2, true, "denied"},
              {7, true, "denied"},      {0, true, "authorized"},  {0, false, "denied"}};
  for (const auto& r : mics) {
    Script s;
    s.microphone = r.status;
    s.microphone_answer = r.answer;
    s.microphone_delay = std::chrono::milliseconds(20);
    permissions->set_script(s);
    EXPECT_EQ(call("request_webview_microphone_permission"), Json(r.result)) << r.status;
  }
  // Never answered: "denied" once the bound has passed, while the main thread goes on.
  Script never;
  never.microphone_answer = std::nullopt;
  permissions->set_script(never);
  auto pending =
      std::async(std::launch::async, [&] { return call("request_webview_microphone_permission"); });
  EXPECT_EQ(call("get_system_info")->size(), 3u);
  EXPECT_EQ(pending.get(), Json("denied"));
  permissions->set_script(Script{});
}

TEST_F(SystemCommands, MicrophoneSettingsStartTheLauncherWithTheOneArgument) {
  auto script = temp_.write("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.out\"\n");
  ::chmod(script.c_str(), 0755);
  testing::EnvGuard env({"PELTO_OPEN_PROGRAM"});
  testing::EnvGuard::set("PELTO_OPEN_PROGRAM", script.string());
  EXPECT_EQ(call("open_microphone_settings"), Json(nullptr));
  auto out = temp_path() / "opener.sh.out";
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(out) && temp_.read("opener.sh.out").size() > 3; }));
  EXPECT_EQ(temp_.read("opener.sh.out"),
            "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_Microphone\n");
  testing::EnvGuard::set("PELTO_OPEN_PROGRAM", (temp_path() / "missing").string());
  EXPECT_EQ(call("open_microphone_settings"), Json(nullptr));
}

TEST_F(SystemCommands, NotificationAndSystemFacts) {
  auto center = desktop::simulated_notification_center();
  center->set_bundle_identifier("ai.pelto.studio");
  auto before = center->delivered().size();
  EXPECT_EQ(call("send_system_notification_command", {{"title", "Done"}, {"body", "All good"}}),
            (Json{{"backend", "macos-ns-user-notification"}}));
  ASSERT_TRUE(eventually([&] { return center->delivered().size() == before + 1; }));
  EXPECT_EQ(center->delivered().back().notification,
            (desktop::UserNotification{"Done", "All good"}));
  center->set_bundle_identifier(std::nullopt);
  EXPECT_EQ(call("send_system_notification_command", {{"title", "x"}}).error().message,
            "macOS notification center unavailable: process has no bundle identifier");

  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto info = call("get_system_info").value();
  std::string os = u.sysname;
  for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(info.dump(), Json({{"os", os},
                               {"arch", std::string(u.machine)},
                               {"target", std::string(u.machine) + "-unknown-linux-gnu"}})
                             .dump());
}

}  // namespace
}  // namespace pelto::app
