#include "node_runtime/domains/filesystem/fs_walk.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using Kind = NodeError::Kind;

class WalkTest : public FsTreeTest {
 protected:
  CommandResult list(nlohmann::json params) {
    return run_operation("fs.list", policy(), std::move(params));
  }
  CommandResult tree(nlohmann::json params) {
    return run_operation("fs.tree", policy(), std::move(params));
  }
  CommandResult search(nlohmann::json params) {
    return run_operation("fs.search", policy(), std::move(params));
  }
  CommandResult stat(nlohmann::json params) {
    return run_operation("fs.stat", policy(), std::move(params));
  }

  fs::path many_files(const std::string& name, int count) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "f%05d", i);
      write_file(dir / file, "");
    }
    return dir;
  }

  static std::vector<std::string> names(const nlohmann::json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["name"]);
    return out;
  }
};

TEST_F(WalkTest, ListCapsAtFiveThousandResults) {
  const fs::path dir = many_files("many", 6000);
  auto r = list({{"path", dir.native()}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ((*r)["entries"].size(), 5000u);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["walked"], 5001);
  EXPECT_EQ((*r)["entries"][0], (nlohmann::json{{"name", "f00000"},
                                                {"path", (dir / "f00000").native()},
                                                {"isDir", false},
                                                {"isFile", true},
                                                {"size", 0}}));
  EXPECT_EQ((*r)["entries"][4999]["name"], "f04999");
}

TEST_F(WalkTest, TreeCapsAtTwoThousandLines) {
  const fs::path dir = many_files("lines", 3000);
  auto r = tree({{"path", dir.native()}});
  ASSERT_TRUE(r) << error_text(r);
  const std::string text = (*r)["tree"];
  EXPECT_TRUE(text.starts_with("lines/\n  f00000\n  f00001\n"));
  EXPECT_TRUE(text.ends_with("\n  f01998\n... (truncated)")) << text.substr(text.size() - 40);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
}

TEST_F(WalkTest, DepthsExclusionsHiddenEntriesAndMissingFolders) {
  write_file(root_ / "a" / "deep" / "deeper.txt", "12345");
  write_file(root_ / "a" / "top.txt", "1");
  write_file(root_ / ".hidden", "h");
  write_file(root_ / "node_modules" / "pkg" / "index.js", "x");
  write_file(root_ / "b" / "node_modules", "a file of an excluded name");
  fs::create_symlink(root_ / "a", root_ / "link-to-a");
  const std::string R = root_.native();

  auto flat = list({{"path", R}, {"recursive", false}, {"maxDepth", 5}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(names((*flat)["entries"]),
            (std::vector<std::string>{".hidden", "a", "b", "link-to-a", "node_modules"}));
  auto depth0 = list({{"path", R}, {"recursive", true}, {"maxDepth", 0}});
  EXPECT_EQ((*depth0)["entries"], (*flat)["entries"]);
  EXPECT_EQ((*flat)["entries"][3]["isDir"], false);  // links are entries, never followed
  EXPECT_EQ((*flat)["entries"][3]["isFile"], false);

  auto deep = list(
      {{"path", R}, {"recursive", true}, {"maxDepth", 9}, {"excludeDirs", {"node_modules", 7}}});
  ASSERT_TRUE(deep);
  EXPECT_EQ(names((*deep)["entries"]),
            (std::vector<std::string>{".hidden", "a", "deep", "deeper.txt", "top.txt", "b",
                                      "node_modules", "link-to-a"}));
  EXPECT_EQ((*deep)["walked"], 8);
  EXPECT_EQ((*deep)["entries"][3]["size"], 5);
  auto no_size = list({{"path", R},
                       {"recursive", true},
                       {"maxDepth", 9},
                       {"includeSize", "true"},
                       {"pattern", "DEEP"}});
  EXPECT_EQ(names((*no_size)["entries"]), (std::vector<std::string>{"deep", "deeper.txt"}));
  EXPECT_EQ((*no_size)["entries"][1]["size"], 5);

  auto outline = tree({{"path", R}, {"maxDepth", 2}, {"excludeDirs", {"node_modules"}}});
  ASSERT_TRUE(outline);
  EXPECT_EQ(
      (*outline)["tree"],
      "Documents/\n  .hidden\n  a/\n    deep/\n    top.txt\n  b/\n    node_modules\n  link-to-a");

  auto found = search({{"path", R}, {"pattern", "NODE_"}, {"excludeDirs", {"node_modules"}}});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["pattern"], "node_");
  EXPECT_EQ((*found)["results"],
            (nlohmann::json::array(
                {{{"name", "node_modules"}, {"path", R + "/b/node_modules"}, {"isDir", false}}})));
  auto hidden = search({{"path", R}, {"pattern", ".hid"}});
  EXPECT_EQ(names((*hidden)["results"]), std::vector<std::string>{".hidden"});

  auto none = search({{"path", R}, {"pattern", "x"}, {"maxResults", 0}});
  EXPECT_EQ((*none)["results"].size(), 0u);
  EXPECT_EQ((*none)["truncated"], true);
  EXPECT_EQ((*none)["walked"], 1);

  auto missing = list({{"path", R + "/nope"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (nlohmann::json{{"path", R + "/nope"},
                                      {"entries", nlohmann::json::array()},
                                      {"truncated", false},
                                      {"walked", 0}}));
  EXPECT_EQ((*tree({{"path", R + "/nope"}}))["tree"], "");
  EXPECT_EQ(error_text(search({{"path", R}})), "Missing 'pattern' parameter");
}

TEST_F(WalkTest, OrderEqualsSortedFind) {
  // Names avoid a folder whose name is a prefix of a sibling followed by a byte
  // below '/', where a byte-sorted path list and a depth-first walk part ways.
  const std::vector<std::string> files = {"B/x1",
                                          "B/x2/deep/z",
                                          "a/Zeta",
                                          "a/alpha/one",
                                          "a/alpha/two",
                                          "a/beta",
                                          ".dot/inner",
                                          "c~/f",
                                          "\xc3\xa9t\xc3\xa9/\xc3\xa0",
                                          "_u/v",
                                          "b0/b1/b2/b3/b4/b5"};
  for (const auto& f : files) write_file(root_ / f, "x");
  std::vector<std::string> walked;
  auto located = locate(root_, roots(), Admit::Read);
  ASSERT_TRUE(located);
  walk_dir(*located, 100, {}, false, [&](const WalkEntry* e) {
    if (e) walked.push_back(e->path);
    return WalkControl::Continue;
  });
  std::vector<std::string> expected;
  FILE* pipe = ::popen(("LC_ALL=C find '" + root_.native() + "' | LC_ALL=C sort").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    expected.push_back(s);
  }
  ::pclose(pipe);
  EXPECT_EQ(walked, expected);
}

TEST_F(WalkTest, StatFollowsLinksAndResolvesNames) {
  write_file(root_ / "target.txt", "123456");
  fs::create_symlink(root_ / "target.txt", root_ / "link.txt");
  fs::create_symlink(root_ / "gone.txt", root_ / "dangling.txt");
  write_file(root_ / "My Report.txt", "r");
  fs::permissions(root_ / "target.txt", fs::perms(0444));

  auto linked = stat({{"path", (root_ / "link.txt").native()}});
  ASSERT_TRUE(linked) << error_text(linked);
  EXPECT_EQ((*linked)["path"], (root_ / "target.txt").native());
  EXPECT_EQ((*linked)["size"], 6);
  EXPECT_EQ((*linked)["isFile"], true);
  EXPECT_EQ((*linked)["isSymlink"], false);
  EXPECT_EQ((*linked)["readonly"], true);
  EXPECT_EQ((*linked)["exists"], true);
  EXPECT_TRUE((*linked)["modifiedMs"].is_number_integer());
  EXPECT_TRUE((*linked)["createdMs"].is_null() || (*linked)["createdMs"].is_number_integer());

  auto dangling = stat({{"path", (root_ / "dangling.txt").native()}});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), Kind::Io);

  auto spaced = stat({{"path", (root_ / "myreport.TXT").native()}});
  ASSERT_TRUE(spaced) << error_text(spaced);
  EXPECT_EQ((*spaced)["path"], (root_ / "My Report.txt").native());
  EXPECT_EQ(
      (*spaced)["resolvedPathNote"],
      "agent provided 'myreport.TXT', resolved to 'My Report.txt' (whitespace-tolerant match)");
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
