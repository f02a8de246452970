#include "app/documents/folder_browser.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/proxy/proxy_state.hpp"
#include "app/router/front_end_router.hpp"
#include "common/async/runtime.hpp"
#include "platform/framework/page_driver.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;
namespace fw = pelto::framework;

class FolderBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Projects");
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / "notes.txt") << "not a folder";
  }

  fw::Json list(const fs::path& path, bool hidden = false) {
    auto r = folder_browser_list(path.string(), hidden);
    EXPECT_TRUE(r) << path << ": " << r.error();
    return r ? *r : fw::Json();
  }
  static std::vector<std::string> names(const fw::Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
  }

  pelto::test::TempDir dir_;
  const fs::path root_ = fs::canonical(dir_.path());
  const fs::path home_ = root_ / "home";
  pelto::test::ScopedEnv env_{"HOME", home_.string()};
};

TEST_F(FolderBrowser, RootAndTheHomesParentShowOnlyTheWayDown) {
  auto top = list("/");
  std::set<std::string> expected{(*std::next(home_.begin())).string()};
  for (const char* way : {"media", "run"}) {
    if (fs::is_directory(fs::path("/") / way)) expected.insert(way);
  }
  auto shown = names(top);
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), expected);
  EXPECT_EQ(top["path"], "/");
  EXPECT_EQ(top["parentPath"], nullptr);
  EXPECT_EQ(top["selectable"], false);

  auto parent = list(root_);
  EXPECT_EQ(parent["entries"], (fw::Json{{{"name", "home"}, {"path", home_.string()}}}));
  EXPECT_EQ(parent["selectable"], false);
  EXPECT_EQ(parent["parentPath"], root_.parent_path().string());
}

TEST_F(FolderBrowser, HomeListsItsFoldersHiddenOnesOnRequest) {
  auto listing = folder_browser_list(std::nullopt, false);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(
      listing->dump(),
      fw::Json({{"path", home_.string()},
                {"parentPath", root_.string()},
                {"entries", {{{"name", "Projects"}, {"path", (home_ / "Projects").string()}}}},
                {"truncated", false},
                {"selectable", true}})
          .dump());
  EXPECT_EQ(names(list(home_, true)), (std::vector<std::string>{".config", "Projects"}));
  EXPECT_EQ(list(home_ / "Projects")["selectable"], true);
}

TEST_F(FolderBrowser, OrderFoldsCaseKeepingTheDirectorysOrderForTies) {
  const auto folder = home_ / "sort";
  for (const char* name : {"b", "A", "a", "\xCE\xA9z", "\xCF\x89y"}) {  // Ωz, ωy
    fs::create_directories(folder / name);
  }
  std::vector<std::string> ties;  // "A" and "a" as the directory yields them
  for (const auto& e : fs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name == "A" || name == "a") ties.push_back(name);
  }
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_EQ(names(list(folder)),
            (std::vector<std::string>{ties[0], ties[1], "b", "\xCF\x89y", "\xCE\xA9z"}));
}

TEST_F(FolderBrowser, LinksListTheirTargetsInsideTheLocationsOnly) {
  const auto folder = home_ / "links";
  fs::create_directories(folder);
  fs::create_directories(root_ / "outside");
  fs::create_directory_symlink(home_ / "Projects", folder / "to-projects");
  fs::create_directory_symlink(root_ / "outside", folder / "to-outside");
  fs::create_directory_symlink(root_ / "gone", folder / "dangling");
  EXPECT_EQ(list(folder)["entries"],
            (fw::Json{{{"name", "to-projects"}, {"path", (home_ / "Projects").string()}}}));

  // A home reached through a link is browsable and selectable in its canonical form.
  fs::create_directory_symlink(home_, root_ / "linked-home");
  pelto::test::ScopedEnv linked("HOME", (root_ / "linked-home").string());
  auto home = list(root_ / "linked-home");
  EXPECT_EQ(home["path"], home_.string());
  EXPECT_EQ(home["selectable"], true);
  EXPECT_EQ(names(home), (std::vector<std::string>{"links", "Projects"}));
}

TEST_F(FolderBrowser, AtMostTwoThousandEntries) {
  for (int n : {2000, 2001}) {
    const auto folder = home_ / std::to_string(n);
    for (int i = 0; i < n; ++i) fs::create_directories(folder / std::to_string(i));
    auto listing = list(folder);
    EXPECT_EQ(listing["entries"].size(), 2000u) << n;
    EXPECT_EQ(listing["truncated"], n == 2001) << n;
  }
}

TEST_F(FolderBrowser, RefusalsName) {
  const auto missing = (home_ / "missing").string();
  const std::pair<std::string, std::string> cases[] = {
      {"/usr", "Folder is outside the available locations: /usr"},
      {home_.string() + "/../../../../../../usr",
       "Folder is outside the available locations: " + home_.string() + "/../../../../../../usr"},
      {"Documents", "Path must be absolute: Documents"},
      {"", "Path must be absolute: "},
      {missing, "No such file or directory"},
  };
  for (const auto& [path, text] : cases) {
    auto r = folder_browser_list(path, false);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, text) << path;
  }
  // A folder named in bytes that are not UTF-8 is left out; reached through a link with a good
  // name, its path fails the whole listing.
  const auto odd = home_ / "odd";
  fs::create_directories(odd / "bad\xFF");
  EXPECT_TRUE(list(odd)["entries"].empty());
  fs::create_directory_symlink(odd / "bad\xFF", odd / "ok-name");
  auto r = folder_browser_list((home_ / "odd").string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Path is not valid UTF-8: " + (home_ / "odd").string() + "/bad\xEF\xBF\xBD");
}

TEST_F(FolderBrowser, PlacesThatExistEachOnce) {
  fs::create_directories(home_ / "Documents");
  auto kinds = [] {
    std::vector<std::string> out;
    for (const auto& p : folder_browser_places()) out.push_back(p["kind"].get<std::string>());
    return out;
  };
  std::vector<std::string> expected{"home", "documents"};
  if (fs::is_directory("/media")) expected.push_back("media");
  if (fs::is_directory("/run/media")) expected.push_back("runMedia");
  expected.push_back("root");
  EXPECT_EQ(kinds(), expected);
  fs::create_directory_symlink(home_, home_ / "Desktop");  // the same folder as home
  EXPECT_EQ(kinds(), expected);
  auto places = folder_browser_places();
  EXPECT_EQ(places[0], (fw::Json{{"kind", "home"}, {"path", home_.string()}}));
  EXPECT_EQ(places[1], (fw::Json{{"kind", "documents"}, {"path", (home_ / "Documents").string()}}));
}

// Without HOME and with no user-database entry for the process's user there is no home folder.
TEST_F(FolderBrowser, NoHomeFolderInAChildWithoutOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the database lacks";
  constexpr uid_t kNoEntry = 54321;
  ASSERT_EQ(::getpwuid(kNoEntry), nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("HOME");
    if (::setgid(kNoEntry) != 0 || ::setuid(kNoEntry) != 0) ::_exit(3);
    auto r = folder_browser_list(std::nullopt, false);
    if (r || r.error().message != "Home directory is not available.") ::_exit(1);
    for (const auto& p : folder_browser_places()) {
      if (p["kind"] == "home") ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The pages reach both through the command router, with null arguments standing for absent ones.
TEST_F(FolderBrowser, RoutedCommands) {
  pelto::async::Runtime runtime{1};
  auto tasks = std::make_shared<proxy::BackgroundTasks>(runtime.executor());
  auto router = std::make_shared<router::FrontEndRouter>(router::RouterServices{
      tasks, ProxyState::create("https://api.example.com").value(), root_ / "data"});
  fw::App app{fw::AppConfig{}};
  fw::PageDriver driver{app};
  app.set_command_router([router](fw::App& a, fw::Invoke& c) { return router->route(a, c); });
  app.create_window(fw::WindowConfig{.label = "main", .url = "index.html"}).value();
  std::thread loop([&] { app.run([](fw::App&, fw::RunEvent&) {}); });
  auto listed = driver.call("folder_browser_list", {{"path", nullptr}, {"includeHidden", nullptr}});
  auto places = driver.call("folder_browser_places");
  app.exit(0);
  loop.join();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["path"], home_.string());
  EXPECT_EQ(names(*listed), std::vector<std::string>{"Projects"});
  ASSERT_TRUE(places) << places.error();
  EXPECT_EQ((*places)[0]["kind"], "home");
}

}  // namespace
}  // namespace pelto::app
