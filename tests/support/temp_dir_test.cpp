#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/support/fixture_builder.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovesEverythingEvenWithoutRights) {
  fs::path where;
  {
    TempDir dir;
    where = dir.path();
    ASSERT_TRUE(fs::is_directory(where));
    EXPECT_TRUE(where.filename().string().starts_with("pelto-test-"));
    dir.write("a/b/c.txt", "deep");
    dir.write("locked/inner/file", "x");
    fs::create_symlink("/", dir / "link-to-root");
    fs::permissions(dir / "locked/inner", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::exists("/tmp"));  // the symlink was removed, not followed
}

TEST(TempDir, WriteReadAndMove) {
  TempDir dir;
  auto full = dir.write("x/y.bin", std::string("a\0b", 3));
  EXPECT_EQ(full, dir.path() / "x/y.bin");
  EXPECT_EQ(dir.read("x/y.bin"), std::string("a\0b", 3));
  EXPECT_TRUE(dir.exists("x"));
  EXPECT_FALSE(dir.exists("nope"));

  fs::path where = dir.path();
  TempDir moved(std::move(dir));
  EXPECT_TRUE(dir.path().empty());
  EXPECT_EQ(moved.path(), where);
  moved = TempDir();
  EXPECT_FALSE(fs::exists(where));
}

TEST(TempDir, HonoursTmpdir) {
  TempDir outer;
  ScopedEnv tmpdir("TMPDIR", outer.path().string());
  TempDir inner;
  EXPECT_EQ(inner.path().parent_path(), outer.path());
}

TEST_F(TempDirTest, TreeBuilderSetsModesAndMakesDirectories) {
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(make_tree(temp_path(), {{"docs/a.txt", "alpha"}, {"empty/", ""}, {"b.txt", "beta"}}));
  EXPECT_EQ(temp_.read("docs/a.txt"), "alpha");
  EXPECT_TRUE(fs::is_directory(temp_path() / "empty"));
  EXPECT_EQ(fs::status(temp_path() / "b.txt").permissions(), static_cast<fs::perms>(0644));

  ASSERT_TRUE(write_file(temp_path() / "secret", "s", static_cast<fs::perms>(0600)));
  EXPECT_EQ(fs::status(temp_path() / "secret").permissions(), static_cast<fs::perms>(0600));
  ::umask(old_umask);
}

TEST(FixtureBuilder, FixturePathPointsIntoTheSourceTree) {
  EXPECT_EQ(fixture_path("book.xlsx"), fs::path(PELTO_SOURCE_DIR) / "tests/fixtures/book.xlsx");
}

}  // namespace
}  // namespace pelto::test
