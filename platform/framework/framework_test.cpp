#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/framework/app.hpp"
#include "platform/framework/assets.hpp"
#include "platform/framework/page_channel.hpp"
#include "platform/framework/page_driver.hpp"
#include "platform/framework/single_instance.hpp"
#include "platform/framework/stores.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pipe.hpp"

namespace pelto::framework {
namespace {

AppConfig config_with_main() {
  AppConfig config;
  config.product_name = "Test";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.size = {1280, 800};
  main.min_size = Size{800, 600};
  config.windows.push_back(main);
  return config;
}

TEST(FrameworkWindows, ByLabelWithRequestsAndCloseHandling) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->size(), (Size{1280, 800}));
  EXPECT_EQ(main->min_size(), (Size{800, 600}));
  EXPECT_FALSE(app.create_window(WindowConfig{.label = "main"}));

  ASSERT_TRUE(main->hide());
  EXPECT_FALSE(main->visible());
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  ASSERT_TRUE(main->set_position({10, 20}));
  EXPECT_TRUE(main->visible() && main->focused() && !main->minimized());
  EXPECT_EQ(main->position(), (Position{10, 20}));

  std::vector<std::string> seen;
  app.set_window_event_handler([&](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) {
      seen.push_back("close:" + w.label());
      e.prevent_close = w.label() == "main";
    } else if (e.kind == WindowEvent::Kind::Destroyed) {
      seen.push_back("destroyed:" + w.label());
    }
  });
  ASSERT_TRUE(main->close());
  EXPECT_TRUE(app.window("main"));

  auto other = app.create_window(WindowConfig{.label = "other", .url = "/other"});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->close());
  EXPECT_FALSE(app.window("other"));
  EXPECT_TRUE((*other)->destroyed());
  EXPECT_FALSE((*other)->show());
  EXPECT_EQ(seen, (std::vector<std::string>{"close:main", "close:other", "destroyed:other"}));
}

TEST(FrameworkState, RegisteredOncePerTypeInOrder) {
  App app(AppConfig{});
  struct A {
    int v;
  };
  struct B {};
  EXPECT_TRUE(app.manage(std::make_shared<A>(A{1})));
  EXPECT_TRUE(app.manage(std::make_shared<B>()));
  EXPECT_FALSE(app.manage(std::make_shared<A>(A{2})));
  EXPECT_EQ(app.try_state<A>()->v, 1);
  EXPECT_EQ(app.state_order(), (std::vector<std::type_index>{typeid(A), typeid(B)}));
  EXPECT_EQ(app.try_state<int>(), nullptr);
}

TEST(FrameworkEvents, ToAllPagesOrOneAndFromPages) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  std::vector<EmittedEvent> events;
  app.add_event_sink([&](const EmittedEvent& e) { events.push_back(e); });
  ASSERT_TRUE(app.emit("document://open", nullptr));
  ASSERT_TRUE(app.window("main")->emit("x", Json{{"a", 1}}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[1].payload, (Json{{"a", 1}}));

  std::vector<std::string> heard;
  auto id = app.listen(
      "node-runtime:send-node-event",
      [&](const std::string& label, const Json& p) { heard.push_back(label + p.dump()); });
  app.deliver_page_event("main", "node-runtime:send-node-event", Json(1));
  app.deliver_page_event("main", "other", Json(2));
  app.unlisten(id);
  app.deliver_page_event("main", "node-runtime:send-node-event", Json(3));
  EXPECT_EQ(heard, (std::vector<std::string>{"main1"}));
}

TEST(FrameworkLoop, QueueRunsInOrderAndExitCanBePrevented) {
  App app(AppConfig{});
  std::vector<std::string> log;
  bool prevented_once = false;
  app.run_on_main([&] { log.push_back("work1"); });
  app.exit(3);
  app.run_on_main([&] { log.push_back("work2"); });
  RunEvent opened;
  opened.kind = RunEvent::Kind::Opened;
  opened.urls = {"file:///a.xlsx"};
  app.post_run_event(opened);
  int code = app.run([&](App& a, RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::Ready:
        log.push_back("ready");
        break;
      case RunEvent::Kind::ExitRequested:
        log.push_back("exit-requested:" + std::to_string(e.exit_code));
        if (!prevented_once) {
          prevented_once = true;
          e.prevent_exit = true;
          a.exit(4);
        }
        break;
      case RunEvent::Kind::Exit:
        log.push_back("exit:" + std::to_string(e.exit_code));
        break;
      case RunEvent::Kind::Opened:
        log.push_back("opened:" + e.urls.at(0));
        break;
      default:
        break;
    }
  });
  EXPECT_EQ(code, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"ready", "work1", "exit-requested:3", "work2",
                                           "opened:file:///a.xlsx", "exit-requested:4", "exit:4"}));
  EXPECT_FALSE(app.run_on_main([] {}));
  EXPECT_FALSE(app.exit(0));
}

TEST(FrameworkLoop, WorkFromOtherThreadsRunsOnTheLoopThread) {
  App app(AppConfig{});
  std::thread::id loop_thread;
  std::thread::id work_thread;
  std::thread poster([&] {
    app.run_on_main([&] {
      work_thread = std::this_thread::get_id();
      EXPECT_TRUE(app.on_main_thread());
      app.exit(0);
    });
  });
  loop_thread = std::this_thread::get_id();
  EXPECT_EQ(app.run(nullptr), 0);
  poster.join();
  EXPECT_EQ(work_thread, loop_thread);
}

TEST(FrameworkCommands, UnknownCommandsFailAndEveryCallIsAnsweredOnce) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  ASSERT_TRUE(app.create_window(WindowConfig{.label = "mini-chat"}));
  std::vector<std::string> answers;
  auto reply = [&](Result<Json> r) {
    answers.push_back(r ? "ok:" + r->dump() : "err:" + r.error().message);
  };
  app.invoke(Invoke{"anything", pelto::json::Value{}, {}, "main", InvokeResponder(reply)});
  app.set_command_router([](App&, Invoke& call) {
    if (call.command == "echo") {
      EXPECT_EQ(call.window_label, "mini-chat");
      EXPECT_EQ(call.headers.at("X-Request-Id"), "r1");
      EXPECT_TRUE(std::holds_alternative<std::string>(call.body));
      EXPECT_TRUE(call.responder.resolve(Json(std::get<std::string>(call.body))));
      EXPECT_FALSE(call.responder.reject("late"));
      return true;
    }
    if (call.command == "forget") return true;  // taken over but never answered
    return false;
  });
  app.invoke(Invoke{
      "echo", std::string("raw"), {{"X-Request-Id", "r1"}}, "mini-chat", InvokeResponder(reply)});
  app.invoke(Invoke{"forget", pelto::json::Value{}, {}, "main", InvokeResponder(reply)});
  app.invoke(Invoke{"nope", pelto::json::Value{}, {}, "main", InvokeResponder(reply)});
  app.invoke(Invoke{"echo", std::string("raw"), {}, "closed-window", InvokeResponder(reply)});
  EXPECT_EQ(answers, (std::vector<std::string>{"err:Command anything not found", "ok:\"raw\"",
                                               "err:command ended without an answer",
                                               "err:Command nope not found",
                                               "err:no window with label closed-window"}));
}

TEST(FrameworkAssets, KeyOrderAndPolicyForHtml) {
  AssetStore store;
  store.set_content_security_policy("default-src 'self'");
  EXPECT_FALSE(store.get("x"));
  store.insert("index.html", "INDEX");
  store.insert("app.js", "JS");
  store.insert("settings.html", "SETTINGS");
  store.insert("docs/index.html", "DOCS");
  struct Case {
    const char* key;
    const char* body;
  } cases[] = {
      {"app.js", "JS"}, {"settings", "SETTINGS"}, {"docs", "DOCS"}, {"missing/route", "INDEX"}};
  for (const auto& c : cases) {
    auto a = store.get(c.key);
    ASSERT_TRUE(a) << c.key;
    EXPECT_EQ(a->bytes, c.body) << c.key;
  }
  EXPECT_EQ(store.get("app.js")->mime_type, "text/javascript");
  EXPECT_FALSE(store.get("app.js")->content_security_policy);
  EXPECT_EQ(store.get("settings")->content_security_policy, "default-src 'self'");
}

TEST(FrameworkSchemes, NamedSchemesAndThePagesOwnScheme) {
  App app(AppConfig{});
  app.assets().insert("index.html", "<p>hi</p>");
  std::vector<SchemeResponse> got;
  auto collect = [&](SchemeResponse r) { got.push_back(std::move(r)); };
  app.fetch(SchemeRequest{.uri = "app://localhost/anything"}, collect);
  app.register_uri_scheme("pelto-snapshot", [](App&, SchemeRequest req, SchemeResponder r) {
    // Answered later from another thread, as an asynchronous responder may be.
    std::thread([req, r]() mutable { r.respond(SchemeResponse{200, {}, req.uri}); }).join();
  });
  app.fetch(SchemeRequest{.uri = "pelto-snapshot://localhost/r/0"}, collect);
  app.set_app_scheme_handler(
      [](App&, SchemeRequest, SchemeResponder r) { r.respond(SchemeResponse{204, {}, {}}); });
  app.fetch(SchemeRequest{.uri = "app://localhost/"}, collect);
  app.fetch(SchemeRequest{.uri = "nope://x"}, collect);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, "<p>hi</p>");
  EXPECT_EQ(got[0].headers["content-type"], "text/html");
  EXPECT_EQ(got[1].body, "pelto-snapshot://localhost/r/0");
  EXPECT_EQ(got[2].status, 204);
  EXPECT_EQ(got[3].status, 404);
  EXPECT_TRUE(app.has_uri_scheme("pelto-snapshot"));
}

TEST(FrameworkPlugins, OrderAndNavigationHooks) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  app.register_plugin(Plugin{"logging", {{"level", "info"}}, {}});
  app.register_plugin(Plugin{"guard", Json::object(), [](Window& w, const std::string& url) {
                               return w.label() != "main" ||
                                      url.find("/workbench") == std::string::npos;
                             }});
  EXPECT_EQ(app.plugin_names(), (std::vector<std::string>{"logging", "guard"}));
  EXPECT_EQ(app.plugin("logging")->settings["level"], "info");
  auto main = app.window("main");
  EXPECT_TRUE(main->navigate("https://host/page"));
  EXPECT_FALSE(main->navigate("https://host/workbench/x"));
  EXPECT_EQ(main->url(), "https://host/page");
  std::string evaluated;
  main->eval("1+1", [&](Result<Json> r) { evaluated = r ? r->dump() : r.error().message; });
  EXPECT_EQ(evaluated, "no page is attached to window main");
  app.set_script_evaluator(
      [](Window&, std::string s, std::function<void(Result<Json>)> reply) { reply(Json(s)); });
  main->eval("1+1", [&](Result<Json> r) { evaluated = r ? r->dump() : r.error().message; });
  EXPECT_EQ(evaluated, "\"1+1\"");
  // A page that only evaluates gets the call as one script, its arguments as literals.
  main->call_function(
      "function (a, b) {}", {Json("x\"\u2028"), Json::parse(R"({"k":[1]})")},
      [&](Result<Json> r) { evaluated = r ? r->get<std::string>() : r.error().message; });
  EXPECT_EQ(evaluated, "(function (a, b) {})(\"x\\\"\u2028\",{\"k\":[1]})");
}

TEST(FrameworkTrayAndShortcuts, ModelsAndInjectedInput) {
  App app(AppConfig{});
  TrayIcon icon;
  icon.id = "main-tray";
  icon.tooltip = "T";
  icon.menu.items.push_back(
      MenuItem{MenuItem::Kind::Submenu,
               "sub",
               "Sub",
               true,
               false,
               {},
               {},
               {MenuItem{MenuItem::Kind::Check, "c", "C", true, true, {}, {}, {}}}});
  ASSERT_TRUE(app.create_tray(icon));
  EXPECT_FALSE(app.create_tray(icon));
  EXPECT_TRUE(app.tray("main-tray")->menu.find("c")->checked);
  ASSERT_TRUE(app.update_tray("main-tray", [](TrayIcon& t) { t.title = "3"; }));
  EXPECT_EQ(app.tray("main-tray")->title, "3");
  std::vector<std::string> clicks;
  app.set_menu_event_handler([&](App&, const std::string& id) { clicks.push_back(id); });
  app.click_menu_item("quit");
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit"}));
  app.cleanup_before_exit();
  EXPECT_FALSE(app.tray("main-tray"));

  std::vector<std::string> presses;
  app.set_shortcut_handler([&](App&, const Shortcut& sc, ShortcutState s) {
    presses.push_back(sc.accelerator + (s == ShortcutState::Pressed ? " down" : " up"));
  });
  app.refuse_shortcut("Cmd+Shift+X", "taken by another application");
  auto refused = app.register_shortcut("Cmd+Shift+X");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "taken by another application");
  EXPECT_FALSE(app.press_shortcut("Cmd+Shift+X"));
  ASSERT_TRUE(app.register_shortcut("Cmd+Shift+T"));
  EXPECT_TRUE(app.press_shortcut("Cmd+Shift+T"));
  EXPECT_EQ(presses, (std::vector<std::string>{"Cmd+Shift+T down", "Cmd+Shift+T up"}));
}

class SingleInstanceTest : public pelto::test::TempDirTest {};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  auto path = temp_path() / "instance.sock";
  auto first = SingleInstance::acquire(path, {"pelto"}, "/");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;
  (*first)->start([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu);
    got.emplace_back(std::move(args), std::move(cwd));
    cv.notify_all();
  });
  auto second = SingleInstance::acquire(path, {"pelto", "report.xlsx"}, "/home/u");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].first, (std::vector<std::string>{"pelto", "report.xlsx"}));
  EXPECT_EQ(got[0].second, "/home/u");
  lock.unlock();
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A Unix-domain socket bound at `path` by another "instance"; -1 when binding fails.
int bind_unix_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SingleInstanceTest, SocketLeftByAnEndedInstanceIsReplaced) {
  auto path = temp_path() / "instance.sock";
  int fd = bind_unix_socket(path);
  ASSERT_GE(fd, 0);
  ::close(fd);  // bound, never listened: the file stays and refuses connections
  auto acquired = SingleInstance::acquire(path, {"pelto"}, "/");
  ASSERT_TRUE(acquired) << acquired.error().message;
  EXPECT_TRUE(*acquired);
  auto too_long = SingleInstance::acquire(temp_path() / std::string(200, 'x'), {"pelto"}, "/");
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().instance_running);
}

TEST_F(SingleInstanceTest, RunningInstanceThatDoesNotAnswerIsReported) {
  auto path = temp_path() / "instance.sock";
  int fd = bind_unix_socket(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // listens, never accepts nor answers
  auto acquired = SingleInstance::acquire(path, {"pelto"}, "/", std::chrono::milliseconds(200));
  ::close(fd);
  ASSERT_FALSE(acquired);
  EXPECT_TRUE(acquired.error().instance_running);
  EXPECT_TRUE(std::filesystem::exists(path));  // not taken over from a live instance
}

class StoresTest : public pelto::test::TempDirTest {};

TEST_F(StoresTest, KeyValueStoreRoundTripsAndMalformedFilesOpenEmpty) {
  auto path = temp_path() / "settings.json";
  auto store = KvStore::open(path);
  store.set("theme", "dark");
  store.set("n", 3);
  ASSERT_TRUE(store.save());
  auto again = KvStore::open(path);
  EXPECT_EQ(again.get("theme"), Json("dark"));
  EXPECT_EQ(again.keys(), (std::vector<std::string>{"theme", "n"}));
  EXPECT_TRUE(again.erase("n"));
  temp_.write("bad.json", "{not json");
  EXPECT_TRUE(KvStore::open(temp_path() / "bad.json").keys().empty());
}

TEST_F(StoresTest, WindowStateRestoresAllButExcludedLabels) {
  auto store = std::make_shared<WindowStateStore>(temp_path() / ".window-state.json",
                                                  std::set<std::string>{"mini-chat"});
  {
    App app(AppConfig{});
    WindowStateStore::install(app, store);
    auto main = app.create_window(WindowConfig{.label = "main"});
    auto chat = app.create_window(WindowConfig{.label = "mini-chat"});
    ASSERT_TRUE(main && chat);
    (void)(*main)->set_size({1000, 700});
    (void)(*main)->set_position({5, 6});
    (void)(*chat)->set_size({390, 640});
    app.cleanup_before_exit();
  }
  App app(AppConfig{});
  WindowStateStore::install(app, store);
  auto main = app.create_window(WindowConfig{.label = "main"});
  auto chat = app.create_window(WindowConfig{.label = "mini-chat"});
  EXPECT_EQ((*main)->size(), (Size{1000, 700}));
  EXPECT_EQ((*main)->position(), (Position{5, 6}));
  EXPECT_EQ((*chat)->size(), (Size{800, 600}));
}

TEST(FrameworkPageChannel, AnswersCallsAndWritesEvents) {
  auto app = std::make_shared<App>(config_with_main());
  ASSERT_TRUE(app->build(nullptr));
  ASSERT_TRUE(app->create_window(WindowConfig{.label = "mini-chat"}));
  app->set_command_router([](App& a, Invoke& call) {
    if (call.command != "greet") return false;
    const auto* name = std::get<pelto::json::Value>(call.body).find("name");
    (void)a.emit("greeted", Json{{"window", call.window_label}});
    call.responder.resolve(Json("hello " + (name ? name->text : std::string("?"))));
    return true;
  });
  pelto::test::TestPipe in(
      "{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"ann\"}}\n"
      "\n"
      "{\"id\":\"b\",\"window\":\"mini-chat\",\"cmd\":\"greet\"}\n"
      "{\"id\":3,\"cmd\":\"missing\"}\n"
      "{\"id\":4}\n"
      "{\"id\":5,\"driver\":\"fetch\",\"uri\":\"pelto://x/\",\"window\":8}\n"
      "{\"id\":6,\"driver\":\"tray\",\"trayId\":[1]}\n"
      "not json");
  std::ostringstream out;
  std::atomic<bool> ended{false};
  {
    PageChannel channel(app, in.read_end(), out);
    channel.start([&] {
      ended = true;
      app->exit(0);
    });
    EXPECT_EQ(app->run(nullptr), 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(out.str(),
            "{\"event\":\"greeted\",\"target\":null,\"payload\":{\"window\":\"main\"}}\n"
            "{\"id\":1,\"ok\":true,\"result\":\"hello ann\"}\n"
            "{\"event\":\"greeted\",\"target\":null,\"payload\":{\"window\":\"mini-chat\"}}\n"
            "{\"id\":\"b\",\"ok\":true,\"result\":\"hello ?\"}\n"
            "{\"id\":3,\"ok\":false,\"error\":\"Command missing not found\"}\n"
            "{\"id\":4,\"ok\":false,\"error\":\"invalid request: \\\"cmd\\\" must be a string\"}\n"
            "{\"id\":5,\"ok\":false,\"error\":\"invalid request: \\\"window\\\" must be a "
            "string\"}\n"
            "{\"id\":6,\"ok\":false,\"error\":\"invalid request: \\\"trayId\\\" must be a "
            "string\"}\n"
            "{\"id\":null,\"ok\":false,\"error\":\"invalid request: parse error at line 1, column "
            "2: syntax error "
            "while parsing value - invalid literal; last read: 'no'\"}\n");
}

// An output stream another thread may read while the channel writes to it.
class SharedOutput : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mu_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

TEST(FrameworkPageChannel, RawBodiesAndAnswersAndSchemeFetches) {
  auto app = std::make_shared<App>(config_with_main());
  ASSERT_TRUE(app->build(nullptr));
  app->set_command_router([](App&, Invoke& call) {
    if (call.command != "flip") return false;
    // Answers the raw body reversed, raw, with the header it was given in front.
    auto bytes = std::get<std::string>(call.body);
    call.responder.resolve_raw(call.headers.at("X-Tag") +
                               std::string(bytes.rbegin(), bytes.rend()));
    return true;
  });
  app->register_uri_scheme("late", [](App&, SchemeRequest request, SchemeResponder responder) {
    // Answered from another thread, after the channel's later lines.
    std::thread([request, responder]() mutable {
      responder.respond(SchemeResponse{201, {{"X-Uri", request.uri}}, std::string("\0\xff", 2)});
    }).detach();
  });
  pelto::test::TestPipe in(
      "{\"id\":1,\"cmd\":\"flip\",\"raw\":\"AAEC\",\"headers\":{\"X-Tag\":\"t\"}}\n"
      "{\"id\":2,\"cmd\":\"flip\",\"raw\":\"not base64!\"}\n"
      "{\"id\":3,\"cmd\":\"flip\",\"raw\":\"\",\"headers\":{\"X-Tag\":1}}\n"
      "{\"id\":4,\"driver\":\"fetch\",\"uri\":\"late://x/y\"}\n");
  SharedOutput buffer;
  std::ostream out(&buffer);
  {
    PageChannel channel(app, in.read_end(), out);
    std::thread loop([&] { app->run(nullptr); });
    channel.start(nullptr);
    EXPECT_TRUE(pelto::test::eventually(
        [&] { return buffer.text().find("\"id\":4") != std::string::npos; }));
    app->exit(0);
    loop.join();
  }
  EXPECT_EQ(
      buffer.text(),
      "{\"id\":1,\"ok\":true,\"raw\":\"dAIBAA==\"}\n"
      "{\"id\":2,\"ok\":false,\"error\":\"invalid request: \\\"raw\\\" must be Base64 text\"}\n"
      "{\"id\":3,\"ok\":false,\"error\":\"invalid request: \\\"headers\\\" must be an object of "
      "texts\"}\n"
      "{\"id\":4,\"ok\":true,\"result\":{\"status\":201,\"headers\":{\"X-Uri\":\"late://x/"
      "y\"},\"body\":\"AP8=\"}}\n");

  // A caller that takes only JSON gets a raw answer as a failure, not as a value.
  std::optional<Result<Json>> got;
  InvokeResponder json_only([&](Result<Json> r) { got = std::move(r); });
  EXPECT_TRUE(json_only.resolve_raw("png"));
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message, "this caller cannot take a raw answer");
}

// A text answer in pieces is written as the line its joined string gives, wherever the slices it
// is escaped in cut it: in a character, between stray continuation bytes, at a piece's edge.
TEST(FrameworkPageChannel, ATextAnswerInPiecesWritesTheLineOfItsJoinedString) {
  constexpr std::size_t kSlice = 128 * 1024;
  const std::vector<std::string> pieces = {
      "{\"head\":\"\xC3",
      "\xA9\"" + std::string(kSlice - 13, 'a') + "\xC3\xA9 \"q\" \\ \n\x01\xFF" +
          std::string(kSlice + 10, '\x80') + std::string(kSlice - 3, 'b') + "\xF0\x9F\x98\x80",
      "", "}"};
  auto app = std::make_shared<App>(config_with_main());
  ASSERT_TRUE(app->build(nullptr));
  app->set_command_router([&](App&, Invoke& call) {
    if (call.command == "pieces") {
      call.responder.resolve_text(pieces);
    } else if (call.command == "none") {
      call.responder.resolve_text({});
    } else if (call.command == "joined") {
      std::string text;
      for (const auto& piece : pieces) text += piece;
      call.responder.resolve(Json(text));
    } else {
      return false;
    }
    return true;
  });
  pelto::test::TestPipe in(
      "{\"id\":\"p\",\"cmd\":\"pieces\"}\n{\"id\":\"p\",\"cmd\":\"joined\"}\n"
      "{\"id\":7,\"cmd\":\"none\"}\n");
  std::ostringstream out;
  {
    PageChannel channel(app, in.read_end(), out);
    channel.start([&] { app->exit(0); });
    EXPECT_EQ(app->run(nullptr), 0);
  }
  std::istringstream lines(out.str());
  std::string streamed, joined, none, more;
  ASSERT_TRUE(std::getline(lines, streamed) && std::getline(lines, joined) &&
              std::getline(lines, none));
  EXPECT_FALSE(std::getline(lines, more));
  EXPECT_EQ(streamed, joined);
  EXPECT_EQ(none, "{\"id\":7,\"ok\":true,\"result\":\"\"}");

  // A caller without a text answer gets the pieces joined as one JSON string.
  std::optional<Result<Json>> got;
  InvokeResponder json_only([&](Result<Json> r) { got = std::move(r); });
  EXPECT_TRUE(json_only.resolve_text({"{\"a\":", "1", "}"}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Json("{\"a\":1}"));
}

TEST(FrameworkWindows, CurrentMonitorAndPhysicalGeometry) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  auto main = app.window("main");
  auto on = [&]() -> std::string {
    auto m = main->current_monitor();
    if (!m) return "error: " + m.error().message;
    return *m ? (*m)->name : "none";
  };
  EXPECT_EQ(on(), "none");  // no displays known
  app.set_monitors({{"A", {0, 0}, {2880, 1800}, 2.0}, {"B", {2880, -100}, {1920, 1080}, 1.0}});
  EXPECT_EQ(on(), "A");  // never placed: the primary display
  EXPECT_EQ(main->current_monitor().value()->size, (PhysicalSize{2880, 1800}));
  struct Case {
    Position logical;
    std::string expected;
  };
  for (const auto& [logical, expected] : std::vector<Case>{{{100, 100}, "A"},
                                                           {{1439, 899}, "A"},
                                                           {{2900, -50}, "B"},
                                                           {{-5, 0}, "none"},
                                                           {{1440, 950}, "none"}}) {
    ASSERT_TRUE(main->set_position(logical));
    EXPECT_EQ(on(), expected) << logical.x << "," << logical.y;
  }
  // A physical placement counts in pixels, and is reported beside the logical one.
  ASSERT_TRUE(main->set_physical_position({2880, 0}));
  ASSERT_TRUE(main->set_physical_size({1920, 1080}));
  EXPECT_EQ(on(), "B");
  EXPECT_EQ(main->physical_size(), (PhysicalSize{1920, 1080}));
  EXPECT_EQ(main->position(), (Position{1440, 950}));

  app.fail_next(FailPoint::CurrentMonitor, "display server gone", 1, "main");
  EXPECT_EQ(on(), "error: display server gone");
  EXPECT_EQ(on(), "B");
  ASSERT_TRUE(main->destroy());
  EXPECT_EQ(on(), "error: window main is destroyed");
  EXPECT_FALSE(main->set_physical_position({0, 0}));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST(FrameworkPageChannel, ShutsDownWhileTheReaderIsBlocked) {
  auto app = std::make_shared<App>(config_with_main());
  ASSERT_TRUE(app->build(nullptr));
  app->set_command_router([](App& a, Invoke& call) {
    call.responder.resolve(Json(call.command));
    a.exit(0);
    return true;
  });
  pelto::test::TestPipe in;  // never closed while the channel lives: the reader stays blocked
  ASSERT_TRUE(in.write("{\"id\":1,\"cmd\":\"first\"}\n"));
  std::ostringstream out;
  std::atomic<bool> ended{false};
  const std::size_t before = thread_count();
  {
    PageChannel channel(app, in.read_end(), out);
    channel.start([&] { ended = true; });
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(thread_count(), before + 1);
  }
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(ended);
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":true,\"result\":\"first\"}\n");
}

TEST(FrameworkPageDriver, PlaysThePagesInProcess) {
  App app(config_with_main());
  ASSERT_TRUE(app.build(nullptr));
  ASSERT_TRUE(app.create_window(WindowConfig{.label = "node-panel"}));
  PageDriver driver(app);
  std::vector<std::thread> workers;
  app.set_command_router([&](App& a, Invoke& call) {
    if (call.command == "later") {
      // Answered from another thread, as a command running as a task is.
      workers.emplace_back([responder = call.responder, window = call.window_label]() mutable {
        responder.resolve(Json{{"from", window}});
      });
      return true;
    }
    if (call.command == "raw") {
      (void)a.emit_to(call.window_label, "got", Json(std::get<std::string>(call.body).size()));
      return call.responder.resolve(Json(call.headers.at("X-Upload-Id"))), true;
    }
    return false;
  });
  EXPECT_EQ(driver.call("later", Json::object(), "node-panel"), (Json{{"from", "node-panel"}}));
  EXPECT_EQ(driver.call_raw("raw", std::string(5, 'x'), {{"X-Upload-Id", "u1"}}), Json("u1"));
  EXPECT_EQ(driver.call("unknown").error().message, "Command unknown not found");
  for (auto& w : workers) w.join();
  auto events = driver.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, Json(5));
  EXPECT_TRUE(driver.events().empty());

  std::vector<std::string> dropped;
  app.set_window_event_handler([&](Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::DragDrop) dropped.push_back(w.label() + ":" + e.paths.at(0));
  });
  ASSERT_TRUE(driver.drop_files("main", {"/a.pdf"}));
  EXPECT_FALSE(driver.drop_files("nowhere", {"/a.pdf"}));
  EXPECT_EQ(dropped, (std::vector<std::string>{"main:/a.pdf"}));
  app.assets().insert("index.html", "INDEX");
  EXPECT_EQ(driver.fetch("app://localhost/").body, "INDEX");

  std::vector<std::string> opened;
  ASSERT_TRUE(driver.open_urls({"file:///x.docx"}));
  app.exit(0);
  EXPECT_EQ(app.run([&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::Opened) opened = e.urls;
  }),
            0);
  EXPECT_EQ(opened, (std::vector<std::string>{"file:///x.docx"}));
}

// A held dialog waits for its answer as a panel waits for the user; an answer given first
// waits for the next dialog; a scripted answer still comes first; closing ends both.
TEST(Dialogs, HeldDialogsWaitForTheirAnswer) {
  Dialogs d;
  std::vector<DialogAnswer> replies;
  std::vector<std::string> answered;
  auto reply = [&](DialogAnswer a) { replies.push_back(std::move(a)); };
  auto took = [&](std::optional<ShownDialog> shown) {
    answered.push_back(!shown ? "none"
                       : std::holds_alternative<SaveDialog>(*shown)
                           ? std::get<SaveDialog>(*shown).parent
                           : "other");
  };
  d.show_save({.parent = "main"}, reply);
  ASSERT_EQ(replies.size(), 1u);  // not held: ends unanswered at once
  EXPECT_EQ(replies[0].kind, DialogAnswer::Kind::Closed);

  d.hold_unanswered(true);
  d.show_save({.parent = "held"}, reply);
  EXPECT_EQ(replies.size(), 1u);
  d.answer_showing({DialogAnswer::Kind::Picked, "/a"}, took);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].value, "/a");
  EXPECT_EQ(answered, std::vector<std::string>{"held"});

  d.answer_showing({DialogAnswer::Kind::Cancelled, {}}, took);
  d.queue({DialogAnswer::Kind::Picked, "/scripted"});
  d.show_save({.parent = "first"}, reply);
  d.show_open({.parent = "second"}, reply);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[2].value, "/scripted");
  EXPECT_EQ(replies[3].kind, DialogAnswer::Kind::Cancelled);
  EXPECT_EQ(answered, (std::vector<std::string>{"held", "other"}));

  d.show_message({.parent = "main"}, reply);
  d.answer_showing({DialogAnswer::Kind::Accepted, {}}, took);
  d.answer_showing({DialogAnswer::Kind::Accepted, {}}, took);  // nothing showing: it waits
  EXPECT_EQ(replies.back().kind, DialogAnswer::Kind::Accepted);
  d.close_all();
  EXPECT_EQ(answered.back(), "none");
  d.show_save({.parent = "late"}, reply);  // after closing nothing is held
  EXPECT_EQ(replies.back().kind, DialogAnswer::Kind::Closed);
  EXPECT_EQ(d.shown_save().size(), 4u);
}

}  // namespace
}  // namespace pelto::framework
