#include "common/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/async/blocking_check.hpp"
#include "common/async/runtime.hpp"
#include "common/files/faulty_env.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelto::files {
namespace {
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pelto-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(FilesTest, WriteAtomicReplacesWithModeAndLeavesNoTemporary) {
  const auto p = dir_ / "settings.json";
  ASSERT_TRUE(write_atomic(p, "old", 0644));
  ASSERT_TRUE(write_atomic(p, "new contents", 0600));
  EXPECT_EQ(slurp(p), "new contents");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, FailedWriteKeepsOldFile) {
  const auto p = dir_ / "missing-dir" / "x.json";
  auto r = write_atomic(p, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("create"), std::string::npos);
}

// Each step of a replacement can fail; before the rename the old file stays whole and the
// temporary is gone, and a failed flush of the folder is still reported.
TEST_F(FilesTest, EveryFailingStepOfAReplacementIsReportedAndCleanedUp) {
  struct Case {
    Call call;
    std::size_t nth;
    std::string_view step;  // how the message begins
    std::string_view left;  // the target's contents afterwards
  };
  const Case cases[] = {
      {Call::Open, 1, "create ", "old"},           {Call::Fchmod, 1, "chmod ", "old"},
      {Call::Write, 1, "write ", "old"},           {Call::Fsync, 1, "fsync ", "old"},
      {Call::Close, 1, "close ", "old"},           {Call::Rename, 1, "rename ", "old"},
      {Call::Fsync, 2, "fsync directory ", "new"},
  };
  const auto p = dir_ / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(write_atomic(p, "old"));
    FaultyEnv env;
    env.fail(c.call, EIO, c.nth);
    auto r = write_atomic(p, "new", 0600, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EIO);
    EXPECT_TRUE(r.error().message.starts_with(c.step)) << r.error().message;
    EXPECT_EQ(slurp(p), c.left);
    EXPECT_EQ(entries(), 1u);
  }
  // A whole replacement flushes the file and then its folder.
  FaultyEnv env;
  ASSERT_TRUE(write_atomic(p, "new", 0600, env));
  EXPECT_EQ(env.count(Call::Fsync), 2u);
  EXPECT_EQ(env.count(Call::Rename), 1u);
}

TEST_F(FilesTest, TempFileCommitsByRenameOrExclusiveLinkAndOtherwiseVanishes) {
  const auto target = dir_ / "out.bin";
  {
    auto t = TempFile::create(target, 0640);
    ASSERT_TRUE(t);
    EXPECT_TRUE(is_temp_name(t->path().filename().string())) << t->path();
    EXPECT_EQ(mode_of(t->path()), 0640u);
    ASSERT_TRUE(t->write("dropped"));
  }
  EXPECT_EQ(entries(), 0u);

  auto first = TempFile::create(target, 0600);
  ASSERT_TRUE(first && first->write("one"));
  ASSERT_TRUE(first->link_as_target());
  auto second = TempFile::create(target, 0600);
  ASSERT_TRUE(second && second->write("two"));
  auto linked = second->link_as_target();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, EEXIST);
  ASSERT_TRUE(second->replace_target());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(entries(), 1u);
}

TEST(TempNames, OnlyTheWritersPatternMatches) {
  EXPECT_TRUE(is_temp_name(".refmap.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(is_temp_name(temp_path_beside("/a/b/c.json").filename().string()));
  EXPECT_EQ(temp_path_beside("/a/b/c.json").parent_path(), fs::path("/a/b"));
  EXPECT_FALSE(is_temp_name(".refmap.json.0123456789ABCDEF.tmp"));
  EXPECT_FALSE(is_temp_name("refmap.json.0123456789abcdef.tmp"));
  EXPECT_FALSE(is_temp_name("..0123456789abcdef.tmp"));
  EXPECT_FALSE(is_temp_name("notes.tmp"));
  EXPECT_FALSE(is_temp_name(".x.0123456789abcde.tmp"));
}

// A process killed at any moment while replacing a settings file leaves the old or
// the new contents whole, never a mix or an empty file.
TEST_F(FilesTest, KilledWriterNeverTearsTheFile) {
  const auto p = dir_ / "torn.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(write_atomic(p, a));
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        (void)write_atomic(p, (i % 2) ? a : b);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = slurp(p);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": size " << now.size();
  }
}

// A home reached through a link (the folder on the way) is followed; a link at the file's own
// name is refused, whether it points at a file or at nothing yet.
TEST_F(FilesTest, WritePrivateFollowsTheFolderButNotALinkAtTheName) {
  const auto real = dir_ / "real";
  fs::create_directories(real / "identity");
  fs::create_directory_symlink(real, dir_ / "home");
  ASSERT_TRUE(write_private(dir_ / "home" / "identity" / "secret.json", "s"));
  EXPECT_EQ(slurp(real / "identity" / "secret.json"), "s");
  EXPECT_EQ(mode_of(real / "identity" / "secret.json"), 0600u);
  ASSERT_TRUE(write_private(dir_ / "home" / "identity" / "secret.json", "t"));
  EXPECT_EQ(slurp(real / "identity" / "secret.json"), "t");
  EXPECT_TRUE(fs::is_symlink(dir_ / "home"));

  const auto target = dir_ / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "file-link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"file-link", "dangling"}) {
    auto r = write_private(dir_ / name, "s");
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos) << r.error().message;
    EXPECT_TRUE(fs::is_symlink(dir_ / name));
  }
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_FALSE(write_private(dir_ / "missing" / "secret.json", "s"));
}

TEST_F(FilesTest, WriteNewFileIsExclusive) {
  const auto p = dir_ / "entry-1.bin";
  ASSERT_TRUE(write_new_file(p, "one"));
  EXPECT_FALSE(write_new_file(p, "two"));
  EXPECT_EQ(slurp(p), "one");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "entry-2.bin");
  EXPECT_FALSE(write_new_file(dir_ / "entry-2.bin", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FilesTest, ReadBoundedRefusesLargeAndOddFiles) {
  const auto p = dir_ / "f";
  std::ofstream(p) << "12345";
  EXPECT_EQ(read_bounded(p, 5).value(), "12345");
  EXPECT_FALSE(read_bounded(p, 4));
  EXPECT_FALSE(read_bounded(dir_, 100));
  EXPECT_FALSE(read_bounded(dir_ / "absent", 100));
}

TEST_F(FilesTest, EnsureDirAppliesModeToExistingDirectory) {
  const auto d = dir_ / "a" / "b";
  ASSERT_TRUE(ensure_dir(d, 0755));
  ASSERT_TRUE(ensure_dir(d, 0700));
  EXPECT_EQ(mode_of(d), 0700u);
  // Without a mode an existing folder (a user's, say) keeps its own.
  ASSERT_TRUE(ensure_dir(d));
  EXPECT_EQ(mode_of(d), 0700u);
  std::ofstream(dir_ / "file") << "x";
  auto r = ensure_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
}

// A settings write made on a runtime thread aborts the test build, naming the call; the same
// write through run_blocking goes through.
TEST_F(FilesTest, WriteAtomicOnARuntimeThreadAbortsAndThroughTheBlockingPoolWrites) {
  if (!async::kBlockingCheck) GTEST_SKIP() << "built without the blocking check";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path file = dir_ / "settings.json";
  auto direct = [](fs::path f) -> async::Task<bool> {
    co_return write_atomic(f, "{}").has_value();
  };
  EXPECT_DEATH(
      {
        async::Runtime rt(2);
        (void)rt.block_on(direct(file));
      },
      "blocking call write_atomic on a runtime thread");
  EXPECT_FALSE(fs::exists(file));

  auto pooled = [](fs::path f) -> async::Task<bool> {
    auto op = async::run_blocking([f] { return write_atomic(f, "{}").has_value(); });
    co_return co_await std::move(op);
  };
  async::Runtime rt(2);
  EXPECT_TRUE(rt.block_on(pooled(file)));
  EXPECT_EQ(slurp(file), "{}");
}

// The mask is read as it stands, never by setting it: files another thread creates meanwhile
// keep it.
TEST_F(FilesTest, TheUmaskIsReadWithoutChangingIt) {
  const mode_t started = ::umask(027);
  EXPECT_EQ(read_process_umask(), 027u);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      (void)read_process_umask();
      ++reads;
    }
  });
  int unmasked = 0;
  for (int i = 0; i < 2000 || reads < 2000; ++i) {
    const auto p = dir_ / ("f" + std::to_string(i % 64));
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (mode_of(p) != 0640) ++unmasked;
    ::unlink(p.c_str());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(unmasked, 0);
  ::umask(started);
  EXPECT_EQ(process_umask(), started);
}

TEST(Umask, IsTakenFromTheStatusLineOrNotAtAll) {
  const std::vector<std::pair<std::string, std::optional<mode_t>>> cases = {
      {"Name:\tx\nUmask:\t0022\nState:\tR\n", 022},
      {"Umask:\t0077\n", 077},
      {"Name:\tx\nUmask: 7", 07},
      {"Name:\tx\nState:\tR\n", std::nullopt},
      {"Name:\tUmask:\t0022\n", std::nullopt},
      {"Umask:\t\n", std::nullopt},
      {"Umask:\t0028\n", std::nullopt},
      {"Umask:\t00022\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mask] : cases) EXPECT_EQ(umask_from_status(text), mask) << text;
}

// A disk installed for the process is what writers handed no Env use; reads go through it too.
TEST_F(FilesTest, AnInstalledEnvTakesEveryDefaultCall) {
  const fs::path file = dir_ / "a.json";
  FaultyEnv env;
  {
    ScopedEnv installed(env);
    ASSERT_TRUE(write_atomic(file, "1"));
    EXPECT_EQ(read_bounded(file, 16).value_or(""), "1");
    env.fail(Call::Read, EIO);
    EXPECT_EQ(read_bounded(file, 16).error().code, EIO);
  }
  EXPECT_EQ(env.count(Call::Fsync), 2u);  // the file and its folder
  EXPECT_EQ(env.count(Call::Read), 3u);
  EXPECT_EQ(read_bounded(file, 16).value_or(""), "1");
  EXPECT_EQ(env.count(Call::Read), 3u);
}

TEST(AppDataDir, EnvironmentOverrideAndHomeFallback) {
  {
    pelto::test::ScopedEnv data("PELTO_DATA_DIR", "/x/data");
    EXPECT_EQ(app_data_dir(), fs::path("/x/data"));
  }
  pelto::test::ScopedEnv data("PELTO_DATA_DIR", "");
  pelto::test::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(app_data_dir(), fs::path("/home/u/Library/Application Support/pelto-ai-studio"));
}

}  // namespace
}  // namespace pelto::files

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true},     {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},  {"/a//b/./c", "/a/b/", true}, {"/x", "/", true},
      {"/", "/a", false},     {"a/b", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelto::files::path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}
