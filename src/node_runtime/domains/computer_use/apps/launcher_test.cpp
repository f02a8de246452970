// Application lookup, launch and the frontmost application over real processes of bundles laid
// out in a temporary folder, the stand-in lsappinfo and open, and the live desktop they see.

#include "node_runtime/domains/computer_use/apps/launcher.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "common/log/log.hpp"
#include "tests/support/decoy_process.hpp"
#include "tests/support/node_runtime/domains/computer_use/app_test_desktop.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::node_runtime::computer_use {
namespace {

using nlohmann::json;
using pelto::test::unique_name;

// A bundle's main executable started by the test with a helper child of the same program, in
// a process group of its own that ends with it.
class ParentWithChild {
 public:
  explicit ParentWithChild(const std::string& executable) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {executable.c_str(), "--with-child", nullptr};
    posix_spawn(&parent_, executable.c_str(), nullptr, &attr, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attr);
  }
  ~ParentWithChild() {
    ::kill(-parent_, SIGKILL);
    while (::waitpid(-parent_, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  pid_t parent() const { return parent_; }
  pid_t child() const {
    const auto out = pelto::test::run_command("pgrep -P " + std::to_string(parent_)).out;
    return out.empty() ? 0 : std::stoi(out);
  }

 private:
  pid_t parent_ = 0;
};

using AppLookupTest = testing::AppDesktop;

TEST_F(AppLookupTest, FindsTheOneProcessANameBundleOrPathNames) {
  const std::string notes = unique_name("Notes"), helper = notes + "Helper";
  const std::string shown = unique_name("Shown"), hidden = unique_name("Hx");
  const std::string twin = unique_name("Twin");
  json shown_app = app(hidden);
  shown_app["name"] = shown;  // the workspace's name only
  start({{"applications",
          {app(notes, "com.example." + notes), app(helper), shown_app,
           app(twin, "com.example." + twin), app(unique_name("Twin2"), "com.example." + twin)}}});
  const pid_t notes_pid = desktop->pid_of(notes);
  const pid_t helper_pid = desktop->pid_of(helper);
  // The processes are what the lookup reads: their executables lie inside the bundles.
  EXPECT_NE(ps(notes_pid).find(notes + ".app/Contents/MacOS/" + notes), std::string::npos)
      << ps(notes_pid);
  EXPECT_NE(ps(helper_pid).find(helper), std::string::npos);

  // Exact beats loose: the helper's names only contain the application's.
  EXPECT_EQ(resolve_app_pid({notes, {}, {}}), notes_pid);
  EXPECT_EQ(resolve_app_pid({{}, {}, live.bundle(notes)}), notes_pid);
  EXPECT_EQ(resolve_app_pid({{}, {}, live.bundle_path(notes)}), notes_pid);
  EXPECT_EQ(resolve_app_pid({{}, {}, live.bundle_path(notes) + "/"}), notes_pid);
  EXPECT_EQ(resolve_app_pid({{}, "com.example." + notes, {}}), notes_pid);
  EXPECT_EQ(resolve_app_pid({{}, {}, "   "}), std::nullopt);
  // A name alone is found through the application inventory.
  EXPECT_EQ(resolve_app_pid({shown, {}, {}}), desktop->pid_of(shown));
  EXPECT_EQ(resolve_app_pid({"  " + notes + ".EXE ", {}, {}}), notes_pid);

  // A bundle id two applications carry gives none, without a look at the process table (where
  // the first twin's executable would match by name).
  pelto::log::Capture log;
  EXPECT_EQ(resolve_app_pid({{}, "com.example." + twin, {}}), std::nullopt);
  EXPECT_TRUE(log.contains("AMBIGUOUS_TARGET: multiple running applications match bundleId="));
}

// Another running process of the name makes a lookup by name ambiguous, an error the caller
// reports; a closed one that is still a zombie is no process of the name.
TEST_F(AppLookupTest, ASecondProcessOfTheNameIsAmbiguousAndAZombieIsNone) {
  const std::string vault = unique_name("Vault");
  start({{"applications", {app(vault)}}});
  const pid_t vault_pid = desktop->pid_of(vault);
  const NodeResult<std::optional<std::int32_t>> found = vault_pid;
  ASSERT_EQ(find_app_pid({vault, {}, {}}), found);

  pelto::test::DecoyProcess decoy(vault);
  ASSERT_TRUE(pelto::test::eventually([&] { return decoy.running(); }));
  pelto::log::Capture log;
  auto ambiguous = find_app_pid({vault, {}, {}});
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_TRUE(ambiguous.error().message().starts_with("AMBIGUOUS_TARGET: 2 processes match app="))
      << ambiguous.error().message();
  EXPECT_TRUE(log.contains("AMBIGUOUS_TARGET: 2 processes match"));
  EXPECT_EQ(resolve_app_pid({vault, {}, {}}), std::nullopt);

  ASSERT_TRUE(decoy.end_uncollected());
  EXPECT_EQ(find_app_pid({vault, {}, {}}), found);
  EXPECT_EQ(find_app_pid({{}, {}, vault}), found);
}

TEST_F(AppLookupTest, AParentAndItsMatchingChildGiveTheParent) {
  start(json::object());
  const std::string name = unique_name("Pair");
  const ParentWithChild pair(live.bundle(name));
  ASSERT_TRUE(pelto::test::eventually([&] { return pair.child() > 0; }));
  const auto child = ps(pair.child());
  EXPECT_NE(child.find(std::to_string(pair.parent())), std::string::npos) << child;
  EXPECT_NE(child.find(name), std::string::npos);
  EXPECT_EQ(resolve_app_pid({{}, {}, live.bundle(name)}), pair.parent());
  EXPECT_EQ(resolve_app_pid({{}, {}, name}), pair.parent());
}

TEST_F(AppLookupTest, AFailingInventoryGivesNoneAndAWarning) {
  const std::string notes = unique_name("Notes");
  start({{"applications", {app(notes)}},
         {"raises", {{{"call", "running_applications"}, {"times", -1}}}}});
  pelto::log::Capture log;
  EXPECT_EQ(resolve_app_pid({notes, {}, {}}), std::nullopt);
  EXPECT_TRUE(log.contains("Application inventory unavailable for process lookup: "));
  // Lookups by path do not read the inventory.
  EXPECT_EQ(resolve_app_pid({{}, {}, live.bundle(notes)}), desktop->pid_of(notes));
}

TEST(AppNames, NormalisedAndSplitAsThePolicyReadsThem) {
  EXPECT_EQ(normalize_exe_name("  Visual Studio.EXE "), "visual studio");
  EXPECT_EQ(normalize_exe_name(".exe"), ".exe");
  const json listed = json::array({" Notes ", 3, "", "  ", "MAIL"});
  std::size_t at = 0;
  EXPECT_EQ(next_app_name_from_json(listed, at), "notes");
  EXPECT_EQ(next_app_name_from_json(listed, at), "mail");
  EXPECT_EQ(next_app_name_from_json(listed, at), std::nullopt);
  const std::vector<std::string> texts{"", " Slack"};
  at = 0;
  EXPECT_EQ(next_app_name_from_list(texts, at), "slack");
  EXPECT_EQ(next_app_name_from_list(texts, at), std::nullopt);
  EXPECT_EQ(trim_path_separators("/Applications/Notes.app/\\/"), "/Applications/Notes.app");
  EXPECT_EQ(split_path_components("C:\\Tools/bin\\tool.exe"),
            (std::vector<std::string_view>{"tool.exe", "bin", "Tools", "C:"}));
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional("a\"b"), "Some(\"a\\\"b\")");
}

using LaunchTest = testing::AppDesktop;

TEST_F(LaunchTest, OpensByPathBundleOrNameAndWaitsForTheRealProcess) {
  const std::string notes = unique_name("Notes"), calc = unique_name("Calc");
  start({{"applications", {app(notes, "com.example.notes")}},
         {"launchable", {app(calc, "com.example." + calc)}},
         {"frontmost", notes}});
  // With Debian's own open first on the search path, the stand-in is still the one run.
  const auto debian = live.dir() / "debian";
  std::filesystem::create_directories(debian);
  {
    std::ofstream script(debian / "open");
    script << "#!/bin/sh\ntouch " << (live.dir() / "debian-open-ran").string() << "\n";
  }
  std::filesystem::permissions(debian / "open", std::filesystem::perms::owner_all);
  pelto::test::ScopedEnv path("PATH", debian.string() + ":" + std::getenv("PATH"));

  auto launched = launch_app({calc, {}, {}, 3000, true});
  ASSERT_TRUE(launched) << launched.error().message();
  const pid_t calc_pid = desktop->pid_of(calc);
  ASSERT_GT(calc_pid, 0);
  EXPECT_EQ(::getpgid(calc_pid), live.group());
  EXPECT_EQ((*launched)["pid"], calc_pid);
  EXPECT_EQ((*launched)["frontmost"], true);
  EXPECT_EQ((*launched)["alreadyRunning"], false);
  EXPECT_EQ((*launched)["app"], calc);
  EXPECT_TRUE((*launched)["bundleId"].is_null());
  EXPECT_FALSE(std::filesystem::exists(live.dir() / "debian-open-ran"));

  // Waiting 0 answers at once with no pid, even for a running application.
  auto again = launch_app({notes, "com.example.notes", {}, 0, false});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["pid"].is_null());
  EXPECT_EQ((*again)["frontmost"], false);
  EXPECT_EQ((*again)["alreadyRunning"], true);
  ASSERT_TRUE(launch_app({notes, {}, live.bundle_path(notes), 3000, true}));

  const auto runs = live.runs("open");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-a", calc}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-g", "-b", "com.example.notes"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{live.bundle_path(notes)}));
}

TEST_F(LaunchTest, RefusesBadTargetsBeforeRunningAnything) {
  start(json::object());
  const struct {
    LaunchRequest request;
    std::string message;
  } cases[] = {
      {{}, "launch_app requires app, bundleId, or executablePath"},
      {{"Visual/Studio", {}, {}}, "launch_app accepts app names only, not paths"},
      {{std::string("a\0b", 3), {}, {}}, "launch_app accepts app names only, not paths"},
      {{"  ", "com.example.ok", {}}, "app must not be blank"},
      {{{}, "com.example/x", {}},
       "invalid bundleId 'com.example/x'; expected reverse-DNS (letters/digits/dot/dash/"
       "underscore)"},
      {{{}, "com.example x", {}},
       "invalid bundleId 'com.example x'; expected reverse-DNS (letters/digits/dot/dash/"
       "underscore)"},
      {{{}, std::string(256, 'a'), {}},
       "invalid bundleId '" + std::string(256, 'a') +
           "'; expected reverse-DNS (letters/digits/dot/dash/underscore)"},
      {{{}, {}, std::string("/tmp/a\0b", 8)}, "executablePath must not contain NUL bytes"},
      {{{}, {}, " \t"}, "executablePath must not be blank"},
      {{{}, {}, "-n"}, "executablePath must not begin with '-'"},
  };
  for (const auto& c : cases) {
    auto result = launch_app(c.request);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind(), NodeError::Kind::ValidationFailed);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(live.runs("open").empty());
  EXPECT_TRUE(launch_app({{}, std::string(255, 'a'), {}, 0, true})
                  .error()
                  .message()
                  .find("APP_NOT_FOUND: ") == 0);
}

TEST_F(LaunchTest, ReportsWhatOpenCouldNotFindAndBoundsItsWait) {
  start(json::object());
  auto missing = launch_app({"X", {}, {}, 3000, true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), NodeError::Kind::ExecutionFailed);
  EXPECT_EQ(missing.error().message(),
            "APP_NOT_FOUND: open exited with status Some(1) for app=Some(\"X\") bundleId=None: "
            "Unable to find application named 'X'");

  // open claims success, but no process ever appears: the wait stops at 15 s.
  desktop->set_tool_scripts({{"open", {0, "", "", false}}});
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock installed(clock);
  auto waited = launch_app({unique_name("Never"), {}, {}, 60000, true});
  ASSERT_TRUE(waited);
  EXPECT_TRUE((*waited)["pid"].is_null());
  EXPECT_GE((*waited)["durationMs"].get<int>(), 15000);
  EXPECT_LE((*waited)["durationMs"].get<int>(), 15000 + 120);

  desktop->set_tool_scripts({{"open", {2, "", "open: something else\n", false}}});
  EXPECT_EQ(launch_app({"Y", {}, {}, 0, true}).error().message(),
            "open exited with status Some(2) for app=Some(\"Y\") bundleId=None: open: something "
            "else");
}

using FrontmostTest = testing::AppDesktop;

TEST_F(FrontmostTest, ReadsTheFrontApplicationsKeysAndFailsToNulls) {
  const std::string notes = unique_name("Notes");
  start({{"applications", {app(notes, "com.example.notes")}}, {"frontmost", notes}});
  EXPECT_EQ(
      frontmost_app(),
      (json{{"app", notes}, {"bundleId", "com.example.notes"}, {"pid", desktop->pid_of(notes)}}));
  // Both spellings of each key, quotes around either side, later lines winning.
  desktop->set_tool_scripts(
      {{"lsappinfo info",
        {0,
         "\"kCFBundleNameKey\"=\"Old\"\n LSDisplayName = \"Mail\" \n"
         "kCFBundleIdentifierKey=com.example.mail\n\"pid\"=12\nnoise\n\"pid\"=\"x\"\n",
         "", false}}});
  const json null_front = {{"app", nullptr}, {"bundleId", nullptr}, {"pid", nullptr}};
  EXPECT_EQ(frontmost_app(),
            (json{{"app", "Mail"}, {"bundleId", "com.example.mail"}, {"pid", nullptr}}));
  desktop->set_tool_scripts({{"lsappinfo front", {1, "", "", false}}});
  EXPECT_EQ(frontmost_app(), null_front);
  desktop->set_tool_scripts({});
  desktop->set_frontmost(std::nullopt);
  EXPECT_EQ(frontmost_app(), null_front);
  {
    // No lsappinfo where the tool table points.
    pelto::test::ScopedEnv tools(std::string(desktop::kToolsFolderVariable),
                                 (live.dir() / "none").string());
    EXPECT_EQ(frontmost_app(), null_front);
  }
  // A hung lsappinfo is stopped at its bound.
  desktop->set_tool_scripts({{"lsappinfo", {0, "", "", true}}});
  const auto before = pelto::clock::now();
  EXPECT_EQ(frontmost_app(), null_front);
  EXPECT_LT(pelto::clock::now() - before, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pelto::node_runtime::computer_use
