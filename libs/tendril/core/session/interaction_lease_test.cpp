#include "tendril/core/session/interaction_lease.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril {
namespace {
namespace fs = std::filesystem;

constexpr const char* kChildDirVariable = "TENDRIL_TEST_LEASE_DIR";

Deadline ms(std::uint64_t n) { return deadline_after_ms(n).value(); }

bool locked_elsewhere(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

class LeaseTest : public pelto::test::TempDirTest {
 protected:
  fs::path runtime() const { return temp_path() / "runtime"; }
  void TearDown() override { EXPECT_FALSE(process_lease_held()) << "a test left the flag set"; }
};

TEST_F(LeaseTest, TakesFlagAndLockAndReleasesWithLastCopy) {
  auto lease = acquire_interaction_lease_in(runtime(), std::nullopt, ms(1000));
  ASSERT_TRUE(lease) << error_one_line(lease.error());
  struct stat st{};
  ASSERT_EQ(::lstat(runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(process_lease_held());
  EXPECT_TRUE(locked_elsewhere(runtime() / "interaction.lock"));
  EXPECT_EQ(lease->contention_count, 0u);

  std::optional<InteractionLease> copy = *lease;
  lease = std::unexpected(adapter_error(ErrorCode::Internal, "dropped"));
  EXPECT_TRUE(process_lease_held());
  copy.reset();
  EXPECT_FALSE(process_lease_held());
  EXPECT_FALSE(locked_elsewhere(runtime() / "interaction.lock"));
  EXPECT_TRUE(fs::exists(runtime() / "interaction.lock"));
}

TEST_F(LeaseTest, SecondThreadTimesOutOnTheProcessFlag) {
  auto held = acquire_interaction_lease_in(runtime(), std::nullopt, ms(1000));
  ASSERT_TRUE(held);
  AdapterResult<InteractionLease> other =
      std::unexpected(adapter_error(ErrorCode::Internal, "unset"));
  std::thread([&] {
    other = acquire_interaction_lease_in(runtime(), std::nullopt, ms(50));
  }).join();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::Timeout);
  EXPECT_EQ((*other.error().details)["kind"], "interaction_process_lock_timeout");
  EXPECT_GE((*other.error().details)["contention_count"].get<std::uint64_t>(), 1u);
  EXPECT_TRUE(process_lease_held());
  held = std::unexpected(adapter_error(ErrorCode::Internal, "dropped"));

  // Once released, the waiter's count adds to the lease it gets.
  auto first = acquire_interaction_lease_in(runtime(), std::nullopt, ms(1000));
  ASSERT_TRUE(first);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first = std::unexpected(adapter_error(ErrorCode::Internal, "dropped"));
  });
  auto second = acquire_interaction_lease_in(runtime(), std::nullopt, ms(2000));
  releaser.join();
  ASSERT_TRUE(second);
  EXPECT_GE(second->contention_count, 1u);
}

TEST_F(LeaseTest, ExpiredDeadlineLeavesFlagClear) {
  auto r = acquire_process_lease(ms(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(pelto::json::dump(*r.error().details),
            R"({"contention_count":0,"kind":"interaction_process_lock_timeout"})");
  EXPECT_FALSE(process_lease_held());
}

TEST_F(LeaseTest, RuntimeDirectoryChecks) {
  fs::create_directory(runtime());
  ::chmod(runtime().c_str(), 0755);
  ASSERT_TRUE(check_interaction_runtime_dir(runtime(), ::geteuid()));
  struct stat st{};
  ::lstat(runtime().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto foreign = check_interaction_runtime_dir(runtime(), ::geteuid() + 1);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, ErrorCode::Internal);
  EXPECT_EQ(foreign.error().message,
            "Interaction runtime directory is not a private user-owned directory");
  fs::create_directory_symlink(runtime(), temp_path() / "link");
  EXPECT_FALSE(check_interaction_runtime_dir(temp_path() / "link", ::geteuid()));
  auto link_lease = acquire_interaction_lease_in(temp_path() / "link", std::nullopt, ms(100));
  ASSERT_FALSE(link_lease);
  EXPECT_EQ(link_lease.error().message,
            "Interaction runtime directory is not a private user-owned directory");
  EXPECT_EQ(check_interaction_runtime_dir(temp_path() / "none", ::geteuid()).error().code,
            ErrorCode::Internal);
}

TEST_F(LeaseTest, LockHeldByAnotherProcessTimesOut) {
  fs::create_directory(runtime());
  ::chmod(runtime().c_str(), 0700);
  const fs::path lock = runtime() / "interaction.lock";
  ASSERT_TRUE(open_lock_file(lock, true));
  pelto::test::Holder holder;
  pelto::test::start_holder(
      holder, {"flock", "-o", lock.string(), "sh", "-c", "echo ready; exec sleep 30"});

  auto r = acquire_interaction_lease_in(runtime(), std::nullopt, ms(80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Timeout);
  const auto& d = *r.error().details;
  EXPECT_EQ(d["kind"], "lock_timeout");
  EXPECT_EQ(d["purpose"], "desktop interaction lease");
  EXPECT_EQ(d["path"], "interaction.lock");
  EXPECT_GE(d["contention_count"].get<std::uint64_t>(), 2u);
  EXPECT_FALSE(process_lease_held());
}

TEST_F(LeaseTest, BadInheritedDescriptorTexts) {
  fs::create_directory(runtime());
  const std::pair<std::string, std::string_view> cases[] = {
      {"-1", "Inherited interaction lease FD must be a nonnegative integer"},
      {"abc", "Inherited interaction lease FD must be a nonnegative integer"},
      {"", "Inherited interaction lease FD must be a nonnegative integer"},
      {"3 ", "Inherited interaction lease FD must be a nonnegative integer"},
      {"2147483648", "Inherited interaction lease FD must be a nonnegative integer"},
      {"\xff", "Inherited interaction lease FD must be valid UTF-8"},
  };
  for (const auto& [text, message] : cases) {
    auto r = acquire_interaction_lease_in(runtime(), text, ms(100));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(r.error().message, message);
    EXPECT_FALSE(process_lease_held());
  }
}

TEST_F(LeaseTest, ForeignDescriptorIsRefused) {
  fs::create_directory(runtime());
  ::chmod(runtime().c_str(), 0700);
  ASSERT_TRUE(open_lock_file(runtime() / "interaction.lock", true));
  ASSERT_TRUE(write_private_file(temp_path() / "other", "x"));
  auto other = open_private_file(temp_path() / "other");
  ASSERT_TRUE(other);
  auto r = acquire_interaction_lease_in(runtime(), std::to_string(other->get()), ms(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::PolicyDenied);
  EXPECT_EQ(r.error().message,
            "Inherited interaction lease does not identify the canonical lock file");
  EXPECT_FALSE(process_lease_held());
  // The inherited descriptor is kept from later children either way.
  EXPECT_TRUE(::fcntl(other->get(), F_GETFD) & FD_CLOEXEC);

  auto closed = acquire_interaction_lease_in(runtime(), "1000", ms(200));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorCode::Internal);
  EXPECT_FALSE(process_lease_held());
}

// Started by ChildAdoptsTheParentsLease in a child process; skipped otherwise.
TEST(LeaseChild, AdoptsInheritedLease) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "runs only as the child of ChildAdoptsTheParentsLease";
  const char* fd_text = std::getenv(std::string(kLeaseFdVariable).c_str());
  ASSERT_TRUE(fd_text);
  // The default runtime directory is not ours to use in tests, so adopt from the given one.
  auto lease = acquire_interaction_lease_in(dir, std::string(fd_text), ms(500));
  ASSERT_TRUE(lease) << error_one_line(lease.error());
  EXPECT_EQ(lease->contention_count, 0u);
  EXPECT_TRUE(locked_elsewhere(fs::path(dir) / "interaction.lock"));
  EXPECT_TRUE(::fcntl(std::atoi(fd_text), F_GETFD) & FD_CLOEXEC);
  EXPECT_GE(lease->lock_fd(), 3);
  if (!::testing::Test::HasFailure()) std::ofstream(fs::path(dir) / "adopted") << "yes";
}

TEST_F(LeaseTest, ChildAdoptsTheParentsLease) {
  auto lease = acquire_interaction_lease_in(runtime(), std::nullopt, ms(1000));
  ASSERT_TRUE(lease);
  const int fd = lease->lock_fd();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::fcntl(fd, F_SETFD, 0);  // hand the locked descriptor down
    ::setenv(std::string(kLeaseFdVariable).c_str(), std::to_string(fd).c_str(), 1);
    ::setenv(kChildDirVariable, runtime().c_str(), 1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    char filter[] = "--gtest_filter=LeaseChild.AdoptsInheritedLease";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(runtime() / "adopted"));
  // The child's release did not take the parent's lock away.
  EXPECT_TRUE(locked_elsewhere(runtime() / "interaction.lock"));
}

}  // namespace
}  // namespace tendril
