// Every file operation run many times while another process swaps a folder of the allowed
// tree with a link to an outside folder: none reads, lists, changes or creates anything
// outside.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/folder_swapper.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;

class RaceTest : public FsTreeTest {};

TEST_F(RaceTest, OperationsThroughASwappedFolderStayInside) {
  write_file(root_ / "sub" / "f.txt", "inside");
  write_file(outside_ / "sub" / "f.txt", "outside");
  write_file(outside_ / "sub" / "only-outside.txt", "outside");
  fs::create_directory_symlink(outside_ / "sub", root_ / "swap");
  const auto outside_before = snapshot(outside_);
  auto state = policy();

  auto racer = std::make_unique<pelto::test::FolderSwapper>(root_ / "sub", root_ / "swap");
  const std::string sub = (root_ / "sub").native();
  int outside_seen = 0, inside_reads = 0, done = 0;
  for (int i = 0; i < 400 || racer->swaps() < 100; ++i) {
    const std::string n = std::to_string(i);
    auto read = run_operation("fs.read", state, {{"path", sub + "/f.txt"}});
    if (read) {
      outside_seen += (*read)["content"] == "outside";
      inside_reads += (*read)["content"] == "inside";
    }
    auto listed = run_operation("fs.list", state, {{"path", sub}});
    if (listed) {
      for (const auto& e : (*listed)["entries"]) outside_seen += e["name"] == "only-outside.txt";
    }
    auto tree = run_operation("fs.tree", state, {{"path", sub}});
    if (tree)
      outside_seen += (*tree)["tree"].get<std::string>().find("only-outside") != std::string::npos;
    auto stat = run_operation("fs.stat", state, {{"path", sub + "/only-outside.txt"}});
    outside_seen += stat.has_value();
    const std::vector<std::pair<std::string, nlohmann::json>> changes = {
        {"fs.write", {{"path", sub + "/w" + n + ".txt"}, {"content", n}}},
        {"fs.write", {{"path", sub + "/log.txt"}, {"content", n}, {"append", true}}},
        {"fs.write", {{"path", sub + "/f.txt"}, {"content", "inside"}}},
        {"fs.mkdir", {{"path", sub + "/d" + n + "/e"}}},
        {"fs.copy", {{"from", sub + "/f.txt"}, {"to", sub + "/c" + n + ".txt"}}},
        {"fs.move", {{"from", sub + "/w" + n + ".txt"}, {"to", sub + "/m" + n + ".txt"}}},
    };
    for (const auto& [command, params] : changes)
      done += run_operation(command, state, params).has_value();
  }
  EXPECT_GT(racer->swaps(), 100);
  racer.reset();
  EXPECT_EQ(outside_seen, 0);
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(done, 0);
  EXPECT_EQ(snapshot(outside_), outside_before);
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
