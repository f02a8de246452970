#include "tendril/core/session/state_root.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {
namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class StateRootTest : public pelto::test::TempDirTest {};

TEST_F(StateRootTest, TendrilHomeRules) {
  const std::string dir = temp_path().string();
  fs::create_directory(temp_path() / "real");
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "link");
  std::ofstream(temp_path() / "file") << "x";
  struct Case {
    std::string value;
    std::optional<std::string> root;
    std::string message;
    std::string suggestion;
  };
  const Case cases[] = {
      {"", std::nullopt, "TENDRIL_HOME must not be empty",
       "Unset the variable or set it to an absolute directory path."},
      {"rel/dir", std::nullopt, "TENDRIL_HOME must be an absolute path, got 'rel/dir'",
       "Set TENDRIL_HOME to an absolute directory path."},
      {dir + "/missing", dir + "/missing", "", ""},
      {dir + "/real", dir + "/real", "", ""},
      {dir + "/link", std::nullopt, "TENDRIL_HOME must not be a symlink: '" + dir + "/link'",
       "Point TENDRIL_HOME at a real directory, not a symlink."},
      {dir + "/file", std::nullopt, "TENDRIL_HOME must be a directory: '" + dir + "/file'",
       "Remove the file at this path or choose a different TENDRIL_HOME."},
      {dir + "/file/below", std::nullopt,
       "Cannot access TENDRIL_HOME '" + dir + "/file/below': Not a directory",
       "Check permissions on the parent directory or choose a different path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A usable HOME never rescues an invalid TENDRIL_HOME.
    auto r = automation_home_dir(env_of({{"TENDRIL_HOME", c.value}, {"HOME", dir + "/real"}}));
    if (c.root) {
      ASSERT_TRUE(r) << automation_error_text(r.error());
      EXPECT_EQ(r->string(), *c.root);
      continue;
    }
    ASSERT_FALSE(r);
    const AdapterError* e = &r.error();
    ASSERT_EQ(e->source, ErrorSource::Structured);
    EXPECT_EQ(e->code, ErrorCode::InvalidArgs);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->suggestion, c.suggestion);
    EXPECT_EQ(e->delivery, DispatchDisposition::NotDelivered);
  }
}

TEST_F(StateRootTest, MissingTendrilHomeIsCreatedPrivateByTheFirstWrite) {
  const fs::path home = temp_path() / "fresh";
  auto root = automation_home_dir(env_of({{"TENDRIL_HOME", home.string()}}));
  ASSERT_TRUE(root);
  ASSERT_TRUE(write_private_file(*root / "latest_snapshot_id", "s0000"));
  struct stat st{};
  ASSERT_EQ(::lstat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StateRootTest, ForeignTendrilHomeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directory(temp_path() / "theirs");
  ASSERT_EQ(::chown((temp_path() / "theirs").c_str(), 12345, 12345), 0);
  auto r = automation_home_dir(env_of({{"TENDRIL_HOME", (temp_path() / "theirs").string()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TENDRIL_HOME is owned by a different user: '" +
                                   (temp_path() / "theirs").string() + "'");
}

TEST_F(StateRootTest, HomeFallback) {
  fs::create_directory(temp_path() / "home");
  fs::create_directory_symlink(temp_path() / "home", temp_path() / "home-link");
  const std::string home = (temp_path() / "home").string();
  EXPECT_EQ(automation_home_dir(env_of({{"HOME", home}})).value(),
            temp_path() / "home" / ".tendril");
  EXPECT_EQ(automation_home_dir(env_of({{"USERPROFILE", home}})).value(),
            temp_path() / "home" / ".tendril");
  // HOME set but unusable: USERPROFILE is not consulted.
  auto linked = automation_home_dir(
      env_of({{"HOME", (temp_path() / "home-link").string()}, {"USERPROFILE", home}}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(automation_error_text(linked.error()), "HOME directory not found");
  EXPECT_EQ(error_code_of(linked.error()), "INTERNAL");
  EXPECT_FALSE(automation_home_dir(env_of({})));
}

TEST_F(StateRootTest, SessionIdsAndDirs) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "run_1", "agent-A", std::string(64, 'x')}) {
    EXPECT_TRUE(validate_session_id(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "../x", "é", std::string(65, 'x')}) {
    auto r = validate_session_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              "Session id must be 1-64 chars using letters, numbers, '-' or '_'");
    EXPECT_EQ(r.error().suggestion,
              "Use a short filesystem-safe session id such as run_1 or agent-a.");
  }
  const auto env = env_of({{"TENDRIL_HOME", temp_path().string()}});
  EXPECT_EQ(session_dir(std::nullopt, env).value(), temp_path());
  EXPECT_EQ(session_dir(std::string("run_1"), env).value(), temp_path() / "sessions" / "run_1");
  EXPECT_FALSE(session_dir(std::string("../up"), env));
  // The root error comes before the id error.
  auto both = session_dir(std::string("../up"), env_of({{"TENDRIL_HOME", ""}}));
  EXPECT_EQ(both.error().message, "TENDRIL_HOME must not be empty");
}

TEST(SessionManifest, FormsAndErrors) {
  auto full = parse_session_manifest(
      R"({"id":"s1","name":null,"created_at":5,"ended_at":null,"trace":"on","artifacts":{"full":null},)"
      R"("cursor_overlay":{"enabled":true,"multi_agent":false,"max_words":4,)"
      R"("style":{"size":2},"motion":{"bow":0}},"extra":1})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->id, "s1");
  EXPECT_EQ(full->trace, TraceSwitch::On);
  EXPECT_EQ(full->artifacts, TraceLevel::Full);
  CursorOverlayConfig config;
  config.enabled = true;
  config.max_words = 4;
  config.style.size = 2;
  config.motion.bow = 0;
  EXPECT_EQ(full->cursor_overlay, config);

  auto minimal = parse_session_manifest(R"({"id":"s","created_at":0})").value();
  EXPECT_EQ(minimal.trace, TraceSwitch::Off);
  EXPECT_EQ(minimal.artifacts, TraceLevel::Events);
  EXPECT_EQ(minimal.cursor_overlay, default_cursor_overlay_config());
  EXPECT_FALSE(minimal.ended_at);

  auto array = parse_session_manifest(R"(["s",null,3,9,"off","events",{"enabled":true}])").value();
  EXPECT_EQ(array.ended_at, 9u);
  EXPECT_TRUE(array.cursor_overlay.enabled);
  EXPECT_TRUE(parse_session_manifest(R"(["s",null,3])"));

  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"id":"s"})", "missing field `created_at`"},
      {R"({"id":"s","created_at":-1})", ""},
      {R"({"id":"s","created_at":1.5})", ""},
      {R"({"id":"s","created_at":1,"id":"t"})", "duplicate field `id`"},
      {R"({"id":"s","created_at":1,"trace":"maybe"})",
       "unknown variant `maybe`, expected `on` or `off`"},
      {R"({"id":"s","created_at":1,"cursor_overlay":{"enabled":"yes"}})", ""},
      {R"({"id":"s","created_at":1,"cursor_overlay":{"enabled":true,"shape":"round"}})",
       "unknown field `shape`, expected one of `enabled`, `label`, `max_words`, `style`, "
       "`multi_agent`, `motion`"},
  };
  for (const auto& [text, message] : errors) {
    auto r = parse_session_manifest(text);
    ASSERT_FALSE(r) << text;
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }
}

TEST_F(StateRootTest, OverlaySessionGate) {
  const auto env = env_of({{"TENDRIL_HOME", temp_path().string()}});
  auto put = [&](std::string_view id, std::string_view manifest) {
    ASSERT_TRUE(
        write_private_file(temp_path() / "sessions" / std::string(id) / "session.json", manifest));
  };
  put("open", R"({"id":"open","created_at":1,"cursor_overlay":{"enabled":true}})");
  put("ended", R"({"id":"ended","created_at":1,"ended_at":2,"cursor_overlay":{"enabled":true}})");
  put("plain", R"({"id":"plain","created_at":1})");
  put("multi",
      R"({"id":"multi","created_at":1,"cursor_overlay":{"enabled":true,"multi_agent":true}})");
  put("broken", R"({"id":"broken")");
  // A configuration this version does not know all of keeps the cursor off.
  put("unknown", R"({"id":"unknown","created_at":1,"cursor_overlay":{"enabled":true,"x":1}})");
  put("unknown_style",
      R"({"id":"unknown_style","created_at":1,"cursor_overlay":{"enabled":true,"style":{"glow":1}}})");
  put("huge", std::string(65'537, ' '));
  EXPECT_TRUE(session_overlay_manifest("open", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("ended", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("plain", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("multi", std::nullopt, env));
  EXPECT_TRUE(session_overlay_manifest("multi", std::string("agent-1"), env));
  EXPECT_FALSE(session_overlay_manifest("broken", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("unknown", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("unknown_style", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("huge", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("absent", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("../open", std::nullopt, env));
  EXPECT_FALSE(session_overlay_manifest("open", std::nullopt, env_of({{"TENDRIL_HOME", ""}})));
}

class ArtifactBudgetTest : public pelto::test::TempDirTest {
 protected:
  fs::path trace() const { return temp_path() / "trace"; }
  Deadline deadline() const { return deadline_after_ms(1000).value(); }
  std::string ledger() const {
    std::ifstream in(trace() / ".artifact-usage.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ArtifactBudgetTest, ReservationsChargeTheLedger) {
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "1-0-0-pre.png", "PNGDATA",
                                      deadline()),
            std::nullopt);
  EXPECT_EQ(ledger(), R"({"refmap_bytes":0,"screenshot_bytes":7,"screenshot_count":1})");
  EXPECT_TRUE(fs::exists(trace() / "screens" / "1-0-0-pre.png"));
  EXPECT_EQ(load_artifact_usage(trace()).value(), (ArtifactUsage{7, 1, 0}));
}

TEST_F(ArtifactBudgetTest, LimitsAndRepair) {
  ASSERT_TRUE(store_artifact_usage(trace(), {10, 199, 0}));
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "200.png", "x", deadline()),
            std::nullopt);
  EXPECT_EQ(load_artifact_usage(trace()).value().screenshot_count, 200u);
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "a.png", "x", deadline()),
            "count_budget");
  ASSERT_TRUE(store_artifact_usage(trace(), {kMaxScreenshotBytes - 2, 3, 0}));
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "a.png", "xyz", deadline()),
            "budget");
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "a.png", "xy", deadline()),
            std::nullopt);

  // A hand-edited ledger is rebuilt from the artifact directories.
  ASSERT_TRUE(
      write_private_file(trace() / ".artifact-usage.json",
                         R"({"screenshot_bytes":1,"screenshot_count":-1,"refmap_bytes":0})"));
  fs::remove(trace() / "screens" / "200.png");
  ASSERT_TRUE(write_private_file(trace() / "refmaps" / "r.json", "12345"));
  EXPECT_EQ(load_artifact_usage(trace()).value(), (ArtifactUsage{2, 1, 5}));
  EXPECT_EQ(ledger(), R"({"refmap_bytes":5,"screenshot_bytes":2,"screenshot_count":1})");

  // A link inside the artifact directories blocks the rescan.
  fs::create_symlink("/etc/hostname", trace() / "screens" / "link.png");
  ASSERT_TRUE(write_private_file(trace() / ".artifact-usage.json", "garbage"));
  EXPECT_EQ(load_artifact_usage(trace()).error(), "scan_failed");
}

TEST_F(ArtifactBudgetTest, FailedWriteRestoresLedger) {
  ASSERT_TRUE(store_artifact_usage(trace(), {4, 1, 0}));
  fs::create_directories(trace() / "screens" / "taken.png");  // a directory blocks the file
  EXPECT_EQ(
      reserve_screenshot_budget(trace(), trace() / "screens" / "taken.png", "abc", deadline()),
      "write_failed");
  EXPECT_EQ(load_artifact_usage(trace()).value(), (ArtifactUsage{4, 1, 0}));
}

TEST_F(ArtifactBudgetTest, HeldLockGivesLockFailed) {
  auto held = lock_artifact_budget(trace(), deadline());
  ASSERT_TRUE(held);
  EXPECT_EQ(reserve_screenshot_budget(trace(), trace() / "screens" / "a.png", "x", deadline()),
            "lock_failed");
}

TEST(ArtifactPaths, RelativeToTrace) {
  EXPECT_EQ(artifact_relative_path("/h/s/trace", "/h/s/trace/screens/1-2-0-pre.png"),
            "screens/1-2-0-pre.png");
  EXPECT_EQ(artifact_relative_path("/h/s/trace", "/elsewhere/x.png"), "/elsewhere/x.png");
  EXPECT_EQ(artifact_relative_path("/h/s/trace", "/h/s/tracex/a.png"), "/h/s/tracex/a.png");
  EXPECT_EQ(rescan_artifact_dir("/nonexistent/for/sure").value().files, 0u);
}

}  // namespace
}  // namespace tendril
