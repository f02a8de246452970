// The records the waits and the launch read, the step event and its audit line, and the
// private audit files in a temporary folder.

#include "node_runtime/domains/computer_use/gate/step.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/json/json.hpp"
#include "node_runtime/domains/computer_use/apps/requests.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unprivileged.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The params as the gateway's text gives them to a domain, repeats kept.
struct Written {
  explicit Written(std::string_view text)
      : source(pelto::json::parse(text).value()), params(pelto::json::to_nlohmann(source)) {}
  MethodParams reader() const { return MethodParams(params, &source); }
  pelto::json::Value source;
  json params;
};

TEST(CuRequests, RecordsReadObjectsAndArraysAndRefuseWhatIsNoRecord) {
  auto app = read_wait_for_app_request(MethodParams(json::object()));
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->app || app->bundle_id || app->executable_path);
  EXPECT_EQ(app->timeout_ms, 4000u);
  EXPECT_TRUE(app->require_frontmost);

  const Written window(R"({"windowTitle":"Doc","timeoutMs":250,"extra":[1],"app":null})");
  auto read = read_wait_for_window_request(window.reader());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->window_title, "Doc");
  EXPECT_FALSE(read->app);
  EXPECT_EQ(read->timeout_ms, 250u);
  EXPECT_EQ(read_wait_for_window_request(MethodParams(json::object()))->timeout_ms, 4000u);

  const Written launch(R"(["Calc",null,null,0,false])");
  auto started = read_launch_request(launch.reader());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->app, "Calc");
  EXPECT_EQ(started->wait_ms, 0u);
  EXPECT_FALSE(started->activate);
  EXPECT_EQ(read_launch_request(MethodParams(json{{"waitMs", 5}}))->wait_ms, 3000u);

  const struct {
    std::string_view text;
    std::string message;
  } refused[] = {
      {R"({"timeoutMs":"5"})", "wait_for_app params: timeoutMs must be a non-negative integer"},
      {R"({"timeoutMs":-1})", "wait_for_app params: timeoutMs must be a non-negative integer"},
      {R"({"timeoutMs":5000.0})", "wait_for_app params: timeoutMs must be a non-negative integer"},
      {R"({"requireFrontmost":1})", "wait_for_app params: requireFrontmost must be a boolean"},
      {R"({"app":"a","app":"b"})", "wait_for_app params: duplicate field `app`"},
      {"null", "wait_for_app params: invalid type: null, expected struct WaitForAppRequest"},
      {R"("Notes")",
       "wait_for_app params: invalid type: string \"Notes\", expected struct WaitForAppRequest"},
      {R"([null,null,null,1,true,"more"])",
       "wait_for_app params: invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : refused) {
    const Written params(c.text);
    auto result = read_wait_for_app_request(params.reader());
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), NodeError::Kind::ValidationFailed) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
  // A member the record does not name may be repeated.
  EXPECT_TRUE(read_wait_for_app_request(Written(R"({"x":1,"x":2})").reader()));
  EXPECT_EQ(read_wait_for_window_request(MethodParams(json(nullptr))).error().message(),
            "wait_for_window params: invalid type: null, expected struct WaitForWindowRequest");
  EXPECT_EQ(read_launch_request(MethodParams(json{{"activate", "yes"}})).error().message(),
            "launch_app params: activate must be a boolean");
}

TEST(CuStepEvent, MembersInDeclaredOrderFromParamsAndResult) {
  const json params = {{"act", "click"},
                       {"x", 10},
                       {"y", 20.5},
                       {"elementPath", "@s1:e4"},
                       {"_sessionScope", " \u3000 a b \n"}};
  const json result = {{"screenshot", {{"base64", "AAAA"}}},
                       {"stableElementId", "stable-1"},
                       {"path", "semantic"},
                       {"ocr", {{"source", "macos-vision"}}},
                       {"detection", {{"timedOut", true}}}};
  const auto ok = cu_step_event(
      {7, "cu_act", "act", 42, true, "click at (10, 20) [left]", std::pair{10.0, 20.5}},
      read_step_notes(MethodParams(params)), result);
  EXPECT_EQ(ok.dump(),
            R"({"sessionId":"a b","step":7,"command":"cu_act","description":"click at (10, 20) )"
            R"([left]","durationMs":42,"success":true,"screenshotBase64":"AAAA","coordinates":)"
            R"([10.0,20.5],"error":null,"stableElementId":"stable-1","elementPath":"@s1:e4",)"
            R"("executionPath":"semantic","ocrSource":"macos-vision","axTimeoutHit":true,)"
            R"("autoApproved":true})");
  // A failure reads nothing of a result; what the params name stays.
  const auto failed = cu_step_event(
      {8, "cu_launch_app", "launch_app", 3, std::nullopt, "launch app \"Calc\"", std::nullopt},
      read_step_notes(MethodParams(json{{"app", "Calc"}, {"_sessionScope", 5}})),
      std::unexpected(NodeError::execution_failed("open exited")));
  EXPECT_EQ(failed.dump(),
            R"({"sessionId":"default","step":8,"command":"cu_launch_app","description":)"
            R"("launch app \"Calc\"","durationMs":3,"success":false,"screenshotBase64":null,)"
            R"("coordinates":null,"error":"Execution failed: open exited"})");
  EXPECT_EQ(cu_session_id(MethodParams(json{{"_sessionScope", "  "}})), "default");
  EXPECT_EQ(cu_session_id(MethodParams(json::object())), "default");
}

TEST(CuStepEvent, TheAuditLineIsTheSortedRecordWithoutScreenshotOrTypedText) {
  const struct {
    std::string_view description;
    std::string_view redacted;
  } cases[] = {
      {R"(type "hello")", R"(type "<redacted 5 chars>")"},
      {"set_value \"\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82\"", R"(set_value "<redacted 5 chars>")"},
      {R"(type "")", R"(type "<redacted 0 chars>")"},
      {R"(type "ab"cd")", R"(type "<redacted 2 chars>")"},
      {R"(type "open)", R"(type "<redacted 4 chars>")"},
      // A cut text counts the characters it left out too.
      {"type \"ab\xe2\x80\xa6 (70 more characters)\" in \"Memo\"", R"(type "<redacted 72 chars>")"},
      {R"(typed "x")", R"(typed "x")"},
      {R"(launch app "Calc")", R"(launch app "Calc")"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_typed_text(c.description), c.redacted);

  const auto event = cu_step_event(
      {1, "cu_act", "act", 9, false, "type \"hello\"", std::pair{1.0, 2.0}},
      read_step_notes(MethodParams(json{{"act", "type"}, {"text", "hello"}, {"x", 1}, {"y", 2}})),
      json{{"screenshot", {{"base64", "AAAA"}}}});
  EXPECT_EQ(event["description"], R"(type "hello")");
  const std::string line = cu_audit_line(event);
  EXPECT_EQ(line, R"({"autoApproved":false,"command":"cu_act","coordinates":[1.0,2.0],)"
                  R"("description":"type \"<redacted 5 chars>\"","durationMs":9,"error":null,)"
                  R"("sessionId":"default","step":1,"success":true})");

  PELTO_REQUIRE_PEER(std::filesystem::exists("/usr/bin/python3"), "python3");
  pelto::test::TempDir dir;
  const auto file = dir.write("line.json", line);
  const auto dumped = pelto::test::run_command(
      "/usr/bin/python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
      " sort_keys=True, separators=(\",\",\":\")))' " +
      file.string());
  EXPECT_EQ(dumped.out, line);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CuAuditFile, PrivateFilesPerLocalDayNeverThroughALink) {
  pelto::test::TempDir dir;
  const auto day = std::chrono::hours(24);
  const WallClock::time_point first{std::chrono::seconds(1'800'000'000)};
  ASSERT_EQ(append_cu_audit_line(dir.path(), first, "{\"a\":1}"), std::nullopt);
  ASSERT_EQ(append_cu_audit_line(dir.path(), first, "{\"a\":2}"), std::nullopt);
  ASSERT_EQ(append_cu_audit_line(dir.path(), first + day, "{\"a\":3}"), std::nullopt);
  const auto folder = dir.path() / "computer-use-audit";
  EXPECT_EQ(mode_of(folder), 0700u);
  const auto file = cu_audit_file(dir.path(), first);
  EXPECT_EQ(file.filename(), "audit-" + local_date(first) + ".jsonl");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(dir.read("computer-use-audit/" + file.filename().string()), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(
      dir.read("computer-use-audit/" + cu_audit_file(dir.path(), first + day).filename().string()),
      "{\"a\":3}\n");

  // Looser modes left by someone else are tightened on the next line.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(append_cu_audit_line(dir.path(), first, "{\"a\":4}"), std::nullopt);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // A link in the file's place is not followed: its target stays as it was.
  const auto elsewhere = dir.write("elsewhere.txt", "kept\n");
  const auto later = cu_audit_file(dir.path(), first + 2 * day);
  std::filesystem::create_symlink(elsewhere, later);
  EXPECT_NE(append_cu_audit_line(dir.path(), first + 2 * day, "{\"a\":5}"), std::nullopt);
  EXPECT_EQ(dir.read("elsewhere.txt"), "kept\n");
}

// A folder planted as a link in the audit folder's place is never written through, nor is
// its target's mode changed; one another user owns is refused.
TEST(CuAuditFile, TheFolderIsNeverReachedThroughALinkNorTakenFromAnotherUser) {
  pelto::test::TempDir dir;
  const WallClock::time_point now{std::chrono::seconds(1'800'000'000)};
  std::filesystem::create_directories(dir / "target");
  ASSERT_EQ(::chmod((dir / "target").c_str(), 0755), 0);
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directory_symlink(dir / "target", dir / "data/computer-use-audit");
  EXPECT_NE(append_cu_audit_line(dir / "data", now, "{\"a\":1}"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "target"));
  EXPECT_EQ(mode_of(dir / "target"), 0755u);

  if (::geteuid() == 0) {
    std::filesystem::create_directories(dir / "theirs/computer-use-audit");
    ASSERT_EQ(::chown((dir / "theirs/computer-use-audit").c_str(), pelto::test::kUnprivilegedId,
                      pelto::test::kUnprivilegedId),
              0);
    const auto refused = append_cu_audit_line(dir / "theirs", now, "{\"a\":2}");
    ASSERT_NE(refused, std::nullopt);
    EXPECT_NE(refused->find("owned by another user"), std::string::npos) << *refused;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "theirs/computer-use-audit"));
  }
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
