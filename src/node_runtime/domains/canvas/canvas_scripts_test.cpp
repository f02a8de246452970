#include "node_runtime/domains/canvas/canvas_scripts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/node_runtime/domains/canvas/canvas_test_support.hpp"

namespace pelto::node_runtime::canvas {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace testing;
using namespace std::chrono_literals;

// A canvas page played by the test: each script it is given is answered with the scripted
// deliveries of the script's reply event.
class ScriptedPage final : public AppHandle {
 public:
  std::vector<ordered_json> deliveries;  // payloads sent for every script, in order
  std::optional<std::string> refusal;
  bool open = true;

  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  std::size_t listening() {
    std::lock_guard lock(mu_);
    return handlers_.size();
  }

  bool has_window(std::string_view) override { return open; }
  AppResult<> create_window(const WindowSpec&) override { return {}; }
  AppResult<> set_window_size(std::string_view, double, double) override { return {}; }
  AppResult<> center_window(std::string_view) override { return {}; }
  AppResult<> show_window(std::string_view) override { return {}; }
  AppResult<> unminimize_window(std::string_view) override { return {}; }
  AppResult<> focus_window(std::string_view) override { return {}; }
  AppResult<> hide_window(std::string_view) override { return {}; }
  AppResult<> emit(const std::string&, const ordered_json&) override { return {}; }
  AppResult<> emit_to(const std::string&, const std::string&, const ordered_json&) override {
    return {};
  }
  AppResult<> run_on_main(std::function<void()> task) override {
    task();
    return {};
  }
  std::uint64_t listen(const std::string& event, PageEventHandler handler) override {
    std::lock_guard lock(mu_);
    handlers_[++next_] = {event, std::move(handler)};
    return next_;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    handlers_.erase(id);
  }
  void eval_in_window(std::string_view, std::string script, ScriptReply reply) override {
    std::smatch m;
    std::regex_search(script, m, std::regex("const name = \"([^\"]+)\""));
    answer(script, m.empty() ? "" : m[1].str(), reply);
  }
  // The reply event's name comes first.
  void call_in_window(std::string_view, std::string declaration, std::vector<ordered_json> args,
                      ScriptReply reply) override {
    std::string script = declaration;
    for (const auto& a : args) script += " " + a.dump();
    answer(script, args.empty() || !args[0].is_string() ? "" : args[0].get<std::string>(), reply);
  }

 private:
  void answer(const std::string& script, const std::string& name, const ScriptReply& reply) {
    {
      std::lock_guard lock(mu_);
      scripts_.push_back(script);
    }
    if (refusal) return reply(std::unexpected(*refusal));
    for (const auto& payload : deliveries) {
      std::vector<PageEventHandler> matching;
      {
        std::lock_guard lock(mu_);
        for (auto& [_, h] : handlers_) {
          if (h.first == name) matching.push_back(h.second);
        }
      }
      for (auto& h : matching) h("canvas", payload);
    }
    reply(ordered_json(nullptr));
  }

  std::mutex mu_;
  std::vector<std::string> scripts_;
  std::map<std::uint64_t, std::pair<std::string, PageEventHandler>> handlers_;
  std::uint64_t next_ = 0;
};

class CanvasScriptsTest : public ::testing::Test {
 protected:
  pelto::async::Runtime rt{2};
  std::shared_ptr<ScriptedPage> page = std::make_shared<ScriptedPage>();
  Avatar avatar = make_avatar(page, "av", make_slot());

  std::string run(std::string command, json params) {
    auto r = call(rt, avatar, std::move(command), std::move(params));
    return r ? r->dump() : r.error().display();
  }
};

TEST_F(CanvasScriptsTest, EvalAnswersTheFirstReplyAndLeavesNoListener) {
  page->deliveries = {json(R"({"result":"2"})"), json(R"({"result":"second"})")};
  EXPECT_EQ(run("canvas.eval", {{"javaScript", "return 1 + 1"}}),
            R"({"ok":true,"payload":{"result":"2"}})");
  EXPECT_TRUE(page->scripts().back().ends_with(" \"return 1 + 1\""));  // the source, last
  EXPECT_EQ(page->listening(), 0u);

  struct Case {
    std::vector<ordered_json> deliveries;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{json(R"({"error":"m"})")}, "Browser bridge error: canvas.eval error: m"},
      {{json(R"({"result":5})")}, R"({"ok":true,"payload":{"result":""}})"},
      {{json("[1]")}, R"({"ok":true,"payload":{"result":""}})"},
      {{ordered_json::parse(R"({"result":"obj"})")}, R"({"ok":true,"payload":{"result":"obj"}})"},
      {{json("{not json")}, "Browser bridge error: Invalid eval response: "},
  };
  for (const auto& c : cases) {
    page->deliveries = c.deliveries;
    EXPECT_TRUE(run("canvas.eval", {{"javaScript", "x"}}).starts_with(c.answer)) << c.answer;
  }
  EXPECT_EQ(page->listening(), 0u);
}

TEST_F(CanvasScriptsTest, EvalFailures) {
  EXPECT_EQ(run("canvas.eval", json::object()),
            "Validation failed: Missing 'javaScript' parameter");
  page->open = false;
  EXPECT_EQ(run("canvas.eval", {{"javaScript", 5}}),
            "Validation failed: Missing 'javaScript' parameter");
  EXPECT_EQ(run("canvas.eval", {{"javaScript", ""}}),
            "Browser bridge error: Canvas window is not open");
  page->open = true;
  page->refusal = "page gone";
  EXPECT_EQ(run("canvas.eval", {{"javaScript", ""}}),
            "Browser bridge error: Failed to eval JS in canvas: page gone");
  page->refusal.reset();
  avatar.canvas->eval_timeout = 50ms;
  EXPECT_EQ(run("canvas.eval", {{"javaScript", ""}}), "Timeout: canvas.eval timed out after 10s");
  EXPECT_EQ(page->listening(), 0u);
}

TEST_F(CanvasScriptsTest, ACancelledEvalEndsAtOnceAndLeavesNoListener) {
  pelto::async::CancellationToken token;
  std::thread canceller([&] {
    pelto::test::eventually([&] { return !page->scripts().empty(); });
    token.cancel();
  });
  InvokeRequest request;
  request.command = "canvas.eval";
  request.params = {{"javaScript", "await new Promise(() => {})"}};
  auto r = rt.block_on(avatar.handler->handle(std::move(request), token));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Cancelled: canvas.eval cancelled by node.invoke.cancel");
  EXPECT_EQ(page->listening(), 0u);
}

TEST_F(CanvasScriptsTest, SnapshotParametersAndReplies) {
  page->open = false;
  EXPECT_EQ(run("canvas.snapshot", {{"format", 7}}),
            "Browser bridge error: Canvas window is not open");
  page->open = true;
  page->deliveries = {json(R"({"base64":"AAA=","format":"png"})")};
  struct Case {
    json params;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {json::object(), "maxWidth = 1600, format = 'jpeg', quality = 0.9"},
      {{{"format", "webp"}}, "maxWidth = 1600, format = 'jpeg', quality = 0.9"},
      {{{"format", "PNG"}}, "maxWidth = 1600, format = 'jpeg'"},
      {{{"format", "png"}}, "maxWidth = 900, format = 'png', quality = 0.9"},
      {{{"quality", 5}}, "quality = 1;"},
      {{{"quality", -1}}, "quality = 0;"},
      {{{"quality", "x"}}, "quality = 0.9;"},
      {{{"quality", 0.25}}, "quality = 0.25;"},
      {{{"maxWidth", 0}}, "maxWidth = 1600,"},
      {{{"maxWidth", -5}}, "maxWidth = 1600,"},
      {{{"maxWidth", 1200.5}}, "maxWidth = 1600,"},
      {{{"maxWidth", 1200}}, "maxWidth = 1200,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("canvas.snapshot", c.params), R"({"base64":"AAA=","format":"png"})");
    EXPECT_NE(page->scripts().back().find(c.settings), std::string::npos) << c.params.dump();
  }
  page->deliveries = {json(R"({"error":"tainted"})")};
  EXPECT_EQ(run("canvas.snapshot", json::object()),
            "Browser bridge error: Snapshot failed: tainted");
  page->deliveries = {json("[]")};
  EXPECT_EQ(run("canvas.snapshot", json::object()), R"({"base64":"","format":"jpeg"})");
  page->deliveries = {json("nope")};
  EXPECT_TRUE(run("canvas.snapshot", json::object())
                  .starts_with("Browser bridge error: Invalid snapshot response: "));
  page->refusal = "gone";
  EXPECT_EQ(run("canvas.snapshot", json::object()),
            "Browser bridge error: Failed to inject snapshot script: gone");
  page->refusal.reset();
  page->deliveries.clear();
  avatar.canvas->snapshot_timeout = 50ms;
  EXPECT_EQ(run("canvas.snapshot", json::object()), "Timeout: Canvas snapshot timed out after 15s");
  EXPECT_EQ(page->listening(), 0u);
}

TEST(CanvasReplyDecoding, QuotedAndEscapedForms) {
  EXPECT_EQ(*decode_reply(R"("{\"a\":1}")"), json::parse(R"({"a":1})"));
  EXPECT_EQ(*decode_reply(R"({"a":1})"), json::parse(R"({"a":1})"));
  // Text that lost its JSON string form but kept the escapes.
  EXPECT_EQ(*decode_reply(R"("{\"a\":\"b\\\\c\"})"), json::parse(R"({"a":"b\\c"})"));
  EXPECT_EQ(*decode_reply(R"({\"a\":2})"), json::parse(R"({"a":2})"));
  EXPECT_FALSE(decode_reply("{"));
}

}  // namespace
}  // namespace pelto::node_runtime::canvas
