#include "tendril/core/storage/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock/clock.hpp"
#include "common/files/faulty_env.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void make_file(const fs::path& p, std::string_view bytes, mode_t mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

class PrivateFilesTest : public pelto::test::TempDirTest {};

TEST_F(PrivateFilesTest, WriteCreatesPrivateChainAndReplaces) {
  const fs::path target = temp_path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_private_file(target, "one"));
  EXPECT_EQ(read_all(target), "one");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(mode_of(temp_path() / "a"), 0700);
  EXPECT_EQ(mode_of(temp_path() / "a" / "b"), 0700);
  ASSERT_TRUE(write_private_file(target, "two, longer"));
  EXPECT_EQ(read_all(target), "two, longer");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST_F(PrivateFilesTest, RelativePathWithDotWorks) {
  const fs::path previous = fs::current_path();
  fs::current_path(temp_path());
  auto result = write_private_file("./sub/file", "x");
  fs::current_path(previous);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_all(temp_path() / "sub" / "file"), "x");
}

TEST_F(PrivateFilesTest, RefusedWritesLeaveTargetAndNoTemporaryFile) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dir)> prepare;  // returns the target path
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"symlink target",
       [](const fs::path& dir) {
         make_file(dir / "real", "old", 0600);
         fs::create_symlink(dir / "real", dir / "target");
         return dir / "target";
       },
       ""},
      {"0644 target",
       [](const fs::path& dir) {
         make_file(dir / "target", "old", 0644);
         return dir / "target";
       },
       "private file is accessible by group or other users"},
      {"hard-linked target",
       [](const fs::path& dir) {
         make_file(dir / "target", "old", 0600);
         fs::create_hard_link(dir / "target", dir / "second");
         return dir / "target";
       },
       "private file must not be hard-linked"},
      {"directory target",
       [](const fs::path& dir) {
         fs::create_directory(dir / "target");
         return dir / "target";
       },
       "path is not a regular file"},
      {"0755 parent",
       [](const fs::path& dir) {
         fs::create_directory(dir / "open");
         ::chmod((dir / "open").c_str(), 0755);
         make_file(dir / "open" / "target", "old", 0600);
         return dir / "open" / "target";
       },
       "private file parent is accessible by group or other users"},
      {"parent traversal",
       [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         make_file(dir / "target", "old", 0600);
         return dir / "sub" / ".." / "target";
       },
       "private file parent must not contain parent traversal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelto::test::TempDir dir;
    const fs::path target = c.prepare(dir.path());
    const auto before = names_in(dir.path());
    std::error_code ec;
    const std::string old_bytes = fs::is_regular_file(target, ec) ? read_all(target) : "";
    auto result = write_private_file(target, "new");
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(names_in(dir.path()), before);
    if (fs::is_directory(dir.path() / "open")) {
      EXPECT_EQ(names_in(dir.path() / "open"), std::vector<std::string>{"target"});
    }
    if (!old_bytes.empty()) {
      EXPECT_EQ(read_all(target), old_bytes);
    }
  }
  // ".." refuses before creating anything on the way.
  EXPECT_FALSE(write_private_file(temp_path() / "new" / ".." / "x", "y"));
  EXPECT_FALSE(fs::exists(temp_path() / "new"));
}

TEST_F(PrivateFilesTest, ForeignOwnersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  make_file(temp_path() / "target", "old", 0600);
  ASSERT_EQ(::chown((temp_path() / "target").c_str(), 12345, 12345), 0);
  auto foreign_file = write_private_file(temp_path() / "target", "new");
  ASSERT_FALSE(foreign_file);
  EXPECT_EQ(foreign_file.error().message, "private file is not owned by the effective user");
  EXPECT_EQ(read_all(temp_path() / "target"), "old");

  fs::create_directory(temp_path() / "theirs");
  ::chmod((temp_path() / "theirs").c_str(), 0700);
  ASSERT_EQ(::chown((temp_path() / "theirs").c_str(), 12345, 12345), 0);
  auto foreign_dir = write_private_file(temp_path() / "theirs" / "f", "new");
  ASSERT_FALSE(foreign_dir);
  EXPECT_EQ(foreign_dir.error().message, "private file parent is not owned by the effective user");
}

TEST_F(PrivateFilesTest, SymlinksOnTheWayMustBelongToTheSuperuser) {
  fs::create_directory(temp_path() / "real");
  ::chmod((temp_path() / "real").c_str(), 0700);
  fs::create_directory_symlink(temp_path() / "real", temp_path() / "link");
  const fs::path through = temp_path() / "link" / "inner" / "f";
  if (::geteuid() == 0) {
    // Our own link is root-owned here, like the system's /tmp link on macOS.
    ASSERT_TRUE(write_private_file(through, "ok"));
    EXPECT_EQ(read_all(temp_path() / "real" / "inner" / "f"), "ok");
    // The holding directory itself must be real, even behind a trusted link.
    auto held = ensure_private_parent_dir(temp_path() / "link");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "private file parent must be a real directory");
    ASSERT_EQ(::lchown((temp_path() / "link").c_str(), 12345, 12345), 0);
  }
  auto refused = write_private_file(temp_path() / "link" / "other", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "private file parent path must not contain user-controlled symlinks");
}

TEST_F(PrivateFilesTest, FileInThePathIsNotADirectory) {
  make_file(temp_path() / "plain", "x", 0600);
  auto r = write_private_file(temp_path() / "plain" / "f", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "private file parent path must contain only directories");
}

TEST_F(PrivateFilesTest, BoundedReads) {
  make_file(temp_path() / "f", std::string(100, 'x'), 0600);
  EXPECT_EQ(read_file_bounded(temp_path() / "f", 100).value().size(), 100u);
  auto over = read_file_bounded(temp_path() / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().io_kind, IoKind::InvalidData);
  EXPECT_EQ(over.error().message, "file exceeds its read limit");
  EXPECT_EQ(read_file_bounded(temp_path() / "missing", 10).error().io_kind, IoKind::NotFound);
  make_file(temp_path() / "shared", "x", 0640);
  EXPECT_EQ(read_file_bounded(temp_path() / "shared", 10).error().io_kind,
            IoKind::PermissionDenied);
  // A FIFO is refused by the descriptor check instead of blocking the open.
  ASSERT_EQ(::mkfifo((temp_path() / "fifo").c_str(), 0600), 0);
  auto fifo = read_file_bounded(temp_path() / "fifo", 10);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "path is not a regular file");
}

// A disk error at any step before the rename leaves the old bytes and no temporary file; one
// while flushing the folder afterwards is still reported.
TEST_F(PrivateFilesTest, FailedStepsLeaveOldBytesAndNoTemporaryFile) {
  using pelto::files::Call;
  struct Case {
    Call call;
    std::size_t nth;
    std::string_view left;
  };
  const Case cases[] = {{Call::Write, 1, "old"},
                        {Call::Fsync, 1, "old"},
                        {Call::Close, 1, "old"},
                        {Call::Rename, 1, "old"},
                        {Call::Fsync, 2, "new"}};
  const fs::path target = temp_path() / "state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.call) * 10 + static_cast<int>(c.nth));
    ASSERT_TRUE(write_private_file(target, "old"));
    pelto::files::FaultyEnv env;
    env.fail(c.call, EIO, c.nth);
    auto r = write_private_file(target, "new", env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EIO);
    EXPECT_EQ(read_all(target), c.left);
    EXPECT_EQ(names_in(temp_path()), std::vector<std::string>{"state.json"});
  }
}

// A writer killed at a random moment leaves the old bytes or the new ones, never a mix.
TEST_F(PrivateFilesTest, KilledWriterLeavesOldOrNewBytes) {
  const fs::path target = temp_path() / "data" / "blob";
  const std::string a(700 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(write_private_file(target, a));
  for (int round = 0; round < 4; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (!write_private_file(target, (i % 2) ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    const std::string now = read_all(target);
    EXPECT_TRUE(now == a || now == b) << "size " << now.size();
    EXPECT_EQ(mode_of(target), 0600);
  }
}

TEST_F(PrivateFilesTest, LockHeldByAnotherProcessTimesOut) {
  const fs::path lock = temp_path() / "locks" / "store.lock";
  // Created by us, so the holder opens our private file instead of making its own.
  ASSERT_TRUE(open_lock_file(lock, true));
  pelto::test::Holder holder;
  pelto::test::start_holder(
      holder, {"flock", "-o", lock.string(), "sh", "-c", "echo ready; exec sleep 30"});

  auto d = deadline_after_ms(150).value();
  const auto started = std::chrono::steady_clock::now();
  auto r = acquire_file_lock(lock, d, "ref store lock");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  EXPECT_EQ(r.error().message, "Operation exceeded its deadline");
  const auto& details = *r.error().details;
  EXPECT_EQ(details["kind"], "lock_timeout");
  EXPECT_EQ(details["purpose"], "ref store lock");
  EXPECT_EQ(details["path"], "store.lock");
  EXPECT_GE(details["contention_count"].get<std::uint64_t>(), 5u);
  EXPECT_LE(details["contention_count"].get<std::uint64_t>(), 16u);
  EXPECT_GE(waited, std::chrono::milliseconds(140));

  ::kill(-holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  holder.pid = -1;
  auto after = acquire_file_lock(lock, deadline_after_ms(1000).value(), "ref store lock");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->contention_count, 0u);
}

TEST_F(PrivateFilesTest, LockWaitsRunOnTheInstalledClock) {
  const fs::path lock = temp_path() / "x.lock";
  auto first = acquire_file_lock(lock, deadline_after_ms(1000).value(), "p");
  ASSERT_TRUE(first);
  pelto::clock::TestClock clock;
  pelto::clock::ScopedClock use(clock);
  const auto before = clock.now();
  const auto started = std::chrono::steady_clock::now();
  auto second = acquire_file_lock(lock, deadline_after_ms(5000).value(), "p");
  ASSERT_FALSE(second);
  // Five seconds of 10 ms polls pass on the test clock, exactly, and at once in real time.
  EXPECT_EQ(clock.now() - before, std::chrono::seconds(5));
  EXPECT_EQ((*second.error().details)["contention_count"], 501);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(PrivateFilesTest, LocksExcludeWithinOneProcessAndExpiredDeadlineMakesNoAttempt) {
  const fs::path lock = temp_path() / "x.lock";
  auto first = acquire_file_lock(lock, deadline_after_ms(1000).value(), "p");
  ASSERT_TRUE(first);
  auto second = acquire_file_lock(lock, deadline_after_ms(30).value(), "p");
  ASSERT_FALSE(second);
  EXPECT_GE((*second.error().details)["contention_count"].get<std::uint64_t>(), 1u);

  auto expired = acquire_file_lock(lock, deadline_after_ms(0).value(), "p");
  ASSERT_FALSE(expired);
  EXPECT_EQ((*expired.error().details)["contention_count"], 0);
  first = std::unexpected(adapter_error(ErrorCode::Internal, "released"));
  EXPECT_TRUE(acquire_file_lock(lock, deadline_after_ms(1000).value(), "p"));
  // Lock files stay behind.
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(PrivateFilesTest, LockWonAtTheDeadlineIsGivenUp) {
  const fs::path lock = temp_path() / "edge.lock";
  // Creation and the first remaining-time check see the start; the check after the
  // successful flock sees the expiry.
  int calls = 0;
  ScopedClockOverride clock([&] { return Instant{100, calls++ < 2 ? 0u : 100'000'000u}; });
  auto d = deadline_after_ms(100).value();
  auto r = acquire_file_lock(lock, d, "edge");
  ASSERT_FALSE(r);
  EXPECT_EQ((*r.error().details)["kind"], "lock_timeout");
  EXPECT_EQ((*r.error().details)["contention_count"], 0);
  // The lock was not kept.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(PrivateFilesTest, LockFileMustBePrivate) {
  make_file(temp_path() / "open.lock", "", 0644);
  auto r = acquire_file_lock(temp_path() / "open.lock", deadline_after_ms(100).value(), "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "private file is accessible by group or other users");
  EXPECT_EQ(open_lock_file(temp_path() / "absent.lock", false).error().io_kind, IoKind::NotFound);
}

}  // namespace
}  // namespace tendril
