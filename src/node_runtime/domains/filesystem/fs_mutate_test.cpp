#include "node_runtime/domains/filesystem/fs_mutate.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "node_runtime/domains/filesystem/trash.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"
#include "tests/support/peers.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using Kind = NodeError::Kind;

class MutateTest : public FsTreeTest {
 protected:
  CommandResult move(nlohmann::json params) {
    return run_operation("fs.move", policy(), std::move(params));
  }
  CommandResult copy(nlohmann::json params) {
    return run_operation("fs.copy", policy(), std::move(params));
  }
  CommandResult remove(nlohmann::json params) {
    return run_operation("fs.delete", policy(), std::move(params));
  }
  CommandResult mkdir(nlohmann::json params) {
    return run_operation("fs.mkdir", policy(), std::move(params));
  }
  std::string p(std::string_view rel) const { return (root_ / rel).native(); }
};

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST_F(MutateTest, RootsAndHomeAreProtected) {
  EXPECT_EQ(error_text(remove({{"path", root_.native()}})),
            "Cannot delete top-level allowed directory: " + root_.native());
  EXPECT_EQ(error_text(move({{"from", root_.native()}, {"to", p("elsewhere")}})),
            "Cannot delete top-level allowed directory: " + root_.native());
  auto home_state = FsPolicyState::from_allowed_dirs({home_});
  auto home = run_operation("fs.delete", home_state, {{"path", home_.native()}});
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error().kind(), Kind::PermissionDenied);
  EXPECT_EQ(home.error().message(), "Cannot delete home directory");
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(MutateTest, CopyFilesAndFolders) {
  write_file(root_ / "src" / "a.txt", "A");
  write_file(root_ / "src" / "sub" / "b.txt", "B");
  fs::permissions(root_ / "src" / "a.txt", fs::perms(0640));
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", root_ / "src" / "out-link");
  fs::create_symlink("sub/b.txt", root_ / "src" / "rel-link");
  write_file(root_ / "dst" / "existing.txt", "stays");
  write_file(root_ / "dst" / "a.txt", "old A");

  auto merged = copy({{"from", p("src")}, {"to", p("dst")}});
  ASSERT_TRUE(merged) << error_text(merged);
  EXPECT_EQ(*merged, (nlohmann::json{{"copied", true}, {"from", p("src")}, {"to", p("dst")}}));
  EXPECT_EQ(read_file(root_ / "dst" / "a.txt"), "A");
  EXPECT_EQ(fs::status(root_ / "dst" / "a.txt").permissions(), fs::perms(0640));
  EXPECT_EQ(read_file(root_ / "dst" / "sub" / "b.txt"), "B");
  EXPECT_EQ(read_file(root_ / "dst" / "existing.txt"), "stays");
  ASSERT_TRUE(fs::is_symlink(root_ / "dst" / "out-link"));
  EXPECT_EQ(fs::read_symlink(root_ / "dst" / "out-link"), outside_ / "secret.txt");
  EXPECT_EQ(fs::read_symlink(root_ / "dst" / "rel-link"), fs::path("sub/b.txt"));

  ASSERT_TRUE(copy({{"from", p("src/a.txt")}, {"to", p("dst/existing.txt")}}));
  EXPECT_EQ(read_file(root_ / "dst" / "existing.txt"), "A");
  ASSERT_TRUE(copy({{"from", p("src/a.txt")}, {"to", p("fresh/dir/a.txt")}}));
  EXPECT_EQ(read_file(root_ / "fresh" / "dir" / "a.txt"), "A");

  EXPECT_EQ(error_text(copy({{"from", p("src")}, {"to", p("src/sub/inner")}})),
            "Cannot copy '" + p("src") + "' into its own subfolder '" + p("src/sub/inner") + "'");
  EXPECT_FALSE(fs::exists(root_ / "src" / "sub" / "inner"));

  auto spaced = copy({{"from", p("src/A.txt")}, {"to", p("c.txt")}});
  ASSERT_TRUE(spaced) << error_text(spaced);
  EXPECT_EQ((*spaced)["resolvedFromNote"],
            "agent provided 'A.txt', resolved to 'a.txt' (whitespace-tolerant match)");
}

TEST_F(MutateTest, FailedCopyKeepsTheDestination) {
  write_file(root_ / "big.txt", std::string(4096, 'x'));
  write_file(root_ / "dest.txt", "precious");
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto source = locate(root_ / "big.txt", roots(), Admit::Read);
  auto destination = locate(root_ / "dest.txt", roots(), Admit::Write);
  ASSERT_TRUE(source && destination);
  auto r = clone_or_copy(*source, *destination);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("Copy failed (from='" + p("big.txt") + "' to='" +
                                              p("dest.txt") + "'): "));
  EXPECT_EQ(read_file(root_ / "dest.txt"), "precious");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(MutateTest, MoveAndMkdir) {
  write_file(root_ / "m.txt", "M");
  auto moved = move({{"from", p("m.txt")}, {"to", p("into/new/m2.txt")}});
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_EQ(*moved,
            (nlohmann::json{{"moved", true}, {"from", p("m.txt")}, {"to", p("into/new/m2.txt")}}));
  EXPECT_EQ(read_file(root_ / "into/new/m2.txt"), "M");
  auto failed = move({{"from", p("into")}, {"to", p("into/new/inside")}});
  EXPECT_TRUE(error_text(failed).starts_with("Move failed (from='" + p("into") + "' to='" +
                                             p("into/new/inside") + "'): "))
      << error_text(failed);

  auto made = mkdir({{"path", p("x/y/z")}});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (nlohmann::json{{"created", true}, {"path", p("x/y/z")}}));
  EXPECT_TRUE(mkdir({{"path", p("x/y/z")}}));
  auto again = mkdir({{"path", p("x/y/z")}, {"recursive", false}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::Io);
  EXPECT_FALSE(mkdir({{"path", p("q/r")}, {"recursive", false}}));
}

TEST_F(MutateTest, MoveAcrossFilesystems) {
  char shm_template[] = "/dev/shm/pelto-fs-test-XXXXXX";
  if (::mkdtemp(shm_template) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const fs::path shm(shm_template);
  struct stat a{}, b{};
  ::stat(shm.c_str(), &a);
  ::stat(root_.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm and the temporary directory share a filesystem";
  }
  auto state = FsPolicyState::from_allowed_dirs({root_, shm});
  write_file(root_ / "folder" / "one.txt", "1");
  write_file(root_ / "folder" / "nested" / "two.txt", "22");
  fs::create_symlink("nested/two.txt", root_ / "folder" / "link");
  write_file(root_ / "single.txt", "single");

  auto there =
      run_operation("fs.move", state, {{"from", p("folder")}, {"to", (shm / "folder").native()}});
  ASSERT_TRUE(there) << error_text(there);
  EXPECT_EQ((*there)["moved"], true);
  EXPECT_FALSE(fs::exists(root_ / "folder"));
  EXPECT_EQ(read_file(shm / "folder" / "nested" / "two.txt"), "22");
  EXPECT_EQ(fs::read_symlink(shm / "folder" / "link"), fs::path("nested/two.txt"));

  auto back =
      run_operation("fs.move", state, {{"from", (shm / "folder").native()}, {"to", p("back")}});
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_FALSE(fs::exists(shm / "folder"));
  EXPECT_EQ(read_file(root_ / "back" / "one.txt"), "1");
  EXPECT_EQ(read_file(root_ / "back" / "link"), "22");

  auto file = run_operation("fs.move", state,
                            {{"from", p("single.txt")}, {"to", (shm / "s.txt").native()}});
  ASSERT_TRUE(file) << error_text(file);
  EXPECT_FALSE(fs::exists(root_ / "single.txt"));
  EXPECT_EQ(read_file(shm / "s.txt"), "single");
  fs::remove_all(shm);
}

TEST_F(MutateTest, DeleteMovesToTheTrashAndRestores) {
  write_file(root_ / "Old Notes.txt", "notes");
  write_file(root_ / "dir" / "inner.txt", "inner");
  const fs::path trash = home_ / ".local/share/Trash";

  auto file = remove({{"path", p("oldnotes.TXT")}});
  ASSERT_TRUE(file) << error_text(file);
  EXPECT_EQ(*file, (nlohmann::json{{"deleted", true},
                                   {"path", p("Old Notes.txt")},
                                   {"resolvedPathNote",
                                    "agent provided 'oldnotes.TXT', resolved to 'Old Notes.txt' "
                                    "(whitespace-tolerant match)"}}));
  EXPECT_FALSE(fs::exists(root_ / "Old Notes.txt"));
  EXPECT_EQ(read_file(trash / "files" / "Old Notes.txt"), "notes");
  const std::string info = read_file(trash / "info" / "Old Notes.txt.trashinfo");
  EXPECT_TRUE(
      info.starts_with("[Trash Info]\nPath=" + root_.native() + "/Old%20Notes.txt\nDeletionDate="))
      << info;

  ASSERT_TRUE(remove({{"path", p("dir")}}));
  write_file(root_ / "dir" / "inner.txt", "second");
  ASSERT_TRUE(remove({{"path", p("dir")}}));
  EXPECT_EQ(read_file(trash / "files" / "dir" / "inner.txt"), "inner");
  EXPECT_EQ(read_file(trash / "files" / "dir_2" / "inner.txt"), "second");

  PELTO_REQUIRE_PEER(std::system("command -v trash-list >/dev/null 2>&1") == 0, "trash-cli");
  const std::string env =
      "HOME='" + home_.native() + "' XDG_DATA_HOME='" + (home_ / ".local/share").native() + "' ";
  const std::string listed = run_command(env + "trash-list 2>/dev/null");
  EXPECT_NE(listed.find(" " + p("Old Notes.txt") + "\n"), std::string::npos) << listed;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << listed;
  run_command("cd '" + root_.native() + "' && echo 0 | " + env + "trash-restore '" +
              p("Old Notes.txt") + "' >/dev/null 2>&1");
  EXPECT_EQ(read_file(root_ / "Old Notes.txt"), "notes");
  EXPECT_FALSE(fs::exists(trash / "info" / "Old Notes.txt.trashinfo"));
}

TEST_F(MutateTest, TrashFailureIsReportedAndLeavesTheItem) {
  write_file(root_ / "keep.txt", "k");
  // A file where the trash folder should be makes every trash attempt fail.
  write_file(home_ / ".local/share/Trash", "not a folder");
  auto r = remove({{"path", p("keep.txt")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ExecutionFailed);
  EXPECT_TRUE(r.error().message().starts_with("Failed to move '" + p("keep.txt") +
                                              "' to the local recycle bin/trash: "))
      << r.error().message();
  EXPECT_EQ(read_file(root_ / "keep.txt"), "k");
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
