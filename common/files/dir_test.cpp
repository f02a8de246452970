#include "common/files/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "common/files/faulty_env.hpp"
#include "tests/support/folder_swapper.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::files {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_fd(int fd) {
  std::string out(64, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Both ways of opening beneath a folder: the kernel's openat2 and the openat walk that stands
// in for it.
struct Opener {
  const char* name;
  std::function<int(int, const fs::path&, int, mode_t)> open;
};
const Opener kOpeners[] = {
    {"openat2", [](int dir, const fs::path& rel, int flags,
                   mode_t mode) { return Env::real().open_beneath(dir, rel, flags, mode); }},
    {"walk", [](int dir, const fs::path& rel, int flags,
                mode_t mode) { return detail::open_beneath_walk(dir, rel, flags, mode); }},
};

class DirTest : public pelto::test::TempDirTest {
 protected:
  void SetUp() override {
    root_ = temp_path() / "root";
    outside_ = temp_path() / "outside";
    put(root_ / "a" / "b" / "f", "inside");
    put(outside_ / "f", "outside");
    put(outside_ / "b" / "f", "outside");
    fs::create_directory_symlink(outside_, root_ / "link");
    fs::create_symlink(outside_ / "f", root_ / "a" / "to-outside");
    fs::create_symlink(root_ / "a" / "b" / "f", root_ / "a" / "to-inside");
    fs::create_symlink(outside_ / "new", root_ / "a" / "dangling");
    auto dir = Dir::open(root_);
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
  }
  fs::path root_, outside_;
  Dir dir_;
};

TEST_F(DirTest, OpensBelowTheFolderAndNeverThroughALink) {
  struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens
    const char* content;
  };
  const Case cases[] = {
      {"a/b/f", O_RDONLY, 0, "inside"},
      {"./a//b/./f", O_RDONLY, 0, "inside"},
      {"link/f", O_RDONLY, ELOOP, nullptr},
      {"link/b/f", O_RDONLY, ELOOP, nullptr},
      {"a/to-outside", O_RDONLY, ELOOP, nullptr},
      {"a/to-inside", O_RDONLY, ELOOP, nullptr},
#ifdef O_PATH
      {"a/to-outside", O_PATH, ELOOP, nullptr},
#endif
      {"link", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
      {"a/dangling", O_WRONLY | O_CREAT, ELOOP, nullptr},
      {"../outside/f", O_RDONLY, EXDEV, nullptr},
      {"a/../../outside/f", O_RDONLY, EXDEV, nullptr},
      {"/etc/hostname", O_RDONLY, EXDEV, nullptr},
      {"a/missing", O_RDONLY, ENOENT, nullptr},
      {"a/b/f/x", O_RDONLY, ENOTDIR, nullptr},
  };
  for (const auto& opener : kOpeners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opener.name) + " " + c.relative);
      errno = 0;
      UniqueFd fd(opener.open(dir_.fd(), c.relative, c.flags, 0600));
      const int err = errno;
      if (c.error == 0) {
        ASSERT_TRUE(fd.valid()) << std::strerror(err);
        EXPECT_EQ(read_fd(fd.get()), c.content);
      } else {
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(err, c.error) << std::strerror(err);
      }
    }
    UniqueFd self(opener.open(dir_.fd(), "", O_RDONLY | O_DIRECTORY, 0));
    EXPECT_TRUE(self.valid());
  }
  EXPECT_FALSE(fs::exists(outside_ / "new"));

  auto refused = dir_.open_beneath("link/f", O_RDONLY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ELOOP);
  EXPECT_NE(refused.error().message.find("a symbolic link is on the path"), std::string::npos);
}

// A folder below the root swapped with a link to an outside folder, over and over, while
// opens run: every open reaches the inside file or fails, never the outside one.
TEST_F(DirTest, SwappingAFolderForALinkNeverLeadsOutside) {
  fs::create_directory_symlink(outside_ / "b", root_ / "a" / "swap");
  const fs::path real = root_ / "a" / "b";
  const fs::path swap = root_ / "a" / "swap";
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.name);
    pelto::test::FolderSwapper racer(real, swap);
    int inside = 0, outside = 0;
    // Enough opens that both states of the folder are met many times.
    for (int i = 0; i < 20000 || racer.swaps() < 100; ++i) {
      UniqueFd fd(opener.open(dir_.fd(), "a/b/f", O_RDONLY, 0));
      if (!fd.valid()) continue;
      const std::string got = read_fd(fd.get());
      if (got == "inside") ++inside;
      if (got == "outside") ++outside;
    }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);
  }
}

TEST_F(DirTest, SubdirCreatesMissingFoldersButNoneThroughALink) {
  auto made = dir_.subdir("a/new/deeper", /*create=*/true);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "new" / "deeper"));
  EXPECT_EQ(made->path(), root_ / "a" / "new" / "deeper");
  // Again: existing folders are simply opened.
  EXPECT_TRUE(dir_.subdir("a/new/deeper", true));

  auto through = dir_.subdir("link/made", true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, ELOOP);
  EXPECT_FALSE(fs::exists(outside_ / "made"));
  EXPECT_EQ(dir_.subdir("../x", true).error().code, EXDEV);
  EXPECT_EQ(dir_.subdir("a/to-inside").error().code, ELOOP);
}

// The folder is held by descriptor: moved away and replaced by a link to an outside folder,
// a temporary file made in it and committed still lands in the folder itself.
TEST_F(DirTest, TemporaryFilesStayInTheFolderTheyWereMadeIn) {
  auto sub = dir_.subdir("a/b");
  ASSERT_TRUE(sub);
  fs::rename(root_ / "a" / "b", root_ / "a" / "moved");
  fs::create_directory_symlink(outside_ / "b", root_ / "a" / "b");

  {
    auto dropped = TempFile::create_in(*sub, "g", 0600);
    ASSERT_TRUE(dropped) << dropped.error().message;
    EXPECT_EQ(dropped->path().parent_path(), root_ / "a" / "b");
    EXPECT_TRUE(is_temp_name(dropped->path().filename().string()));
    ASSERT_TRUE(dropped->write("dropped"));
  }
  auto temp = TempFile::create_in(*sub, "g", 0640);
  ASSERT_TRUE(temp && temp->write("new"));
  ASSERT_TRUE(temp->replace_target());
  auto linked = TempFile::create_in(*sub, "h", 0600);
  ASSERT_TRUE(linked && linked->write("linked"));
  ASSERT_TRUE(linked->link_as_target());
  {
    auto taken = TempFile::create_in(*sub, "h", 0600);
    ASSERT_TRUE(taken && taken->write("second"));
    EXPECT_EQ(taken->link_as_target().error().code, EEXIST);
  }

  EXPECT_EQ(slurp(root_ / "a" / "moved" / "g"), "new");
  EXPECT_EQ(slurp(root_ / "a" / "moved" / "h"), "linked");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "moved"), {}), 3);  // f, g, h
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_ / "b"), {}), 1);         // f
  EXPECT_EQ(sub->stat_entry("g")->st_mode & 07777, 0640u);
  EXPECT_FALSE(TempFile::create_in(*sub, "x/y", 0600));
  EXPECT_TRUE(sub->sync());

  std::vector<std::string> names;
  ASSERT_TRUE(sub->for_each_entry([&](std::string_view name, unsigned char type) {
    if (type == DT_REG || type == DT_UNKNOWN) names.emplace_back(name);
    return names.size() < 2;
  }));
  EXPECT_EQ(names.size(), 2u);  // stopped at the visitor's word
}

TEST_F(DirTest, WritesOpenOnlyRegularFilesAndNeverBlock) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  put(root_ / "linked", "shared");
  fs::create_hard_link(root_ / "linked", root_ / "second-name");
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

  // Neither opening blocks with no reader on the FIFO; both refuse it.
  EXPECT_EQ(open_for_write(dir_, "fifo", kAppend, 0600, true).error().code, EINVAL);
  auto read_fifo = open_regular_beneath(dir_, "fifo");
  ASSERT_FALSE(read_fifo);
  EXPECT_EQ(read_fifo.error().code, EINVAL);
  EXPECT_EQ(open_regular_beneath(dir_, "a").error().code, EINVAL);

  auto in_place = open_for_write(dir_, "linked", kAppend, 0600, /*in_place=*/true);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().code, EMLINK);
  EXPECT_EQ(slurp(root_ / "linked"), "shared");

  EXPECT_EQ(open_for_write(dir_, "a/b/f", O_WRONLY | O_TRUNC, 0, false).error().code, EINVAL);
  EXPECT_EQ(slurp(root_ / "a" / "b" / "f"), "inside");
  EXPECT_EQ(open_for_write(dir_, "a/to-outside", kAppend, 0600, true).error().code, ELOOP);
  EXPECT_EQ(slurp(outside_ / "f"), "outside");

  auto fresh = open_for_write(dir_, "a/new.txt", kAppend | O_EXCL, 0600, true);
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_EQ(write_fully(fresh->get(), "x"), 0);
  EXPECT_EQ(slurp(root_ / "a" / "new.txt"), "x");

  // The path-based append keeps the same rules.
  EXPECT_EQ(open_append(root_ / "second-name", 0600).error().code, EMLINK);
  EXPECT_FALSE(open_append(root_ / "fifo", 0600));
}

TEST_F(DirTest, FaultsCountTheCallsTheyStandFor) {
  FaultyEnv env;
  env.fail(Call::Open, EIO);
  auto refused = dir_.open_beneath("a/b/f", O_RDONLY, 0, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EIO);
  auto sub = dir_.subdir("a/b");
  ASSERT_TRUE(sub);
  env.fail(Call::Rename, EIO);
  {
    auto temp = TempFile::create_in(*sub, "g", 0600, env);
    ASSERT_TRUE(temp && temp->write("x"));
    EXPECT_EQ(temp->replace_target().error().code, EIO);
  }
  EXPECT_EQ(env.count(Call::Unlink), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), {}), 1);
}

TEST(RelativeWithin, DropsTheBaseComponents) {
  EXPECT_EQ(relative_within("/a/b/c/d", "/a/b"), fs::path("c/d"));
  EXPECT_EQ(relative_within("/a/b", "/a/b/"), fs::path());
  EXPECT_EQ(relative_within("/a//b/./c", "/a/b"), fs::path("c"));
  EXPECT_EQ(relative_within("/x/y", "/"), fs::path("x/y"));
}

}  // namespace
}  // namespace pelto::files
