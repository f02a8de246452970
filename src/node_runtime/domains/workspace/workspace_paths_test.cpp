#include "node_runtime/domains/workspace/workspace_paths.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspacePaths : public test::TempDirTest {
 protected:
  WorkspacePaths() {
    root_ = fs::canonical(temp_path()) / "root";
    temp_.write("root/docs/notes.md", "n");
    temp_.write("root/.env", "SECRET=1");
    temp_.write("outside/hosts", "h");
    fs::create_directory_symlink(fs::canonical(temp_path()) / "outside", root_ / "out");
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    fs::create_directory_symlink(root_ / "nothing", root_ / "mid");
  }
  fs::path root_;
};

TEST_F(WorkspacePaths, ResolvesInsideTheRootOrRefuses) {
  const std::string bad_form =
      "Validation failed: Workspace path must be relative and stay inside its root";
  const std::string dangling = "Validation failed: Workspace path contains a dangling symlink";
  struct Case {
    std::string relative;
    std::string expected;  // a path below the root, or the error's display text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"docs\\notes.md", "docs/notes.md", true},
      {"docs/notes.md", "docs/notes.md", true},
      {"", "", true},
      {".", "", true},
      {"./.", "", true},
      {"new/dir/file.txt", "new/dir/file.txt", true},
      {"a/../b", bad_form, false},
      {"/etc/hosts", bad_form, false},
      {"C:\\x", bad_form, false},
      {"a:b", bad_form, false},
      {"a\x01", bad_form, false},
      {"out/hosts", "Permission denied: Workspace path escapes its root", false},
      {"dangling", dangling, false},
      {"mid/file.txt", dangling, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = check_workspace_path(root_.string(), c.relative);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, c.expected.empty() ? root_ : root_ / c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.expected);
    }
  }
  auto secret = check_workspace_path(root_.string(), ".env");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().kind(), NodeError::Kind::PermissionDenied);
  // A trailing separator on the stored root does not matter.
  EXPECT_TRUE(check_workspace_path(root_.string() + "/", "docs"));
}

TEST_F(WorkspacePaths, AChangedRootMustBeRebound) {
  const std::string changed =
      "Validation failed: WORKSPACE_ROOT_CHANGED: rebind the project folder";
  fs::create_directory_symlink(root_, fs::canonical(temp_path()) / "via-link");
  auto through_link = check_workspace_path((fs::canonical(temp_path()) / "via-link").string(), "");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().display(), changed);

  fs::rename(root_, fs::canonical(temp_path()) / "moved");
  auto moved = check_workspace_path(root_.string(), "docs");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().display(), changed);

  temp_.write("root", "now a file");
  auto file = check_workspace_path(root_.string(), "");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), changed);
}

TEST(WorkspaceIdentifiers, RootsAndLeaseIdentifiers) {
  const std::vector<ProjectRoot> roots = {
      {"a", "A", "/a", 0}, {"b", "B", "/b", 1}, {"b", "C", "/c", 2}};
  EXPECT_EQ((*find_workspace_root(roots, "b"))->name, "B");
  EXPECT_EQ(find_workspace_root(roots, "B").error().display(),
            "Validation failed: Unknown workspace rootId");

  EXPECT_TRUE(validate_lease_identifier(std::string(2048, 'x'), "lease id"));
  EXPECT_TRUE(validate_lease_identifier("   ", "lease id"));
  for (const std::string& bad : {std::string(2049, 'x'), std::string(), std::string("a\tb")}) {
    auto r = validate_lease_identifier(bad, "scope id");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Validation failed: Invalid workspace lease scope id");
  }
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
