#include "tendril/macos/overlay/overlay_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/files/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tendril::macos {
namespace {

namespace fs = std::filesystem;

TEST(OverlaySocketNames, HashTheJoinedBytesWithoutSeparators) {
  static_assert(fnv1a64("") == kFnvOffsetBasis);
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cull);
  static_assert(fnv1a64("foobar") == 0x85944171f73967e8ull);
  EXPECT_EQ(overlay_socket_name("/h", "ab", std::nullopt),
            overlay_socket_name("/ha", "b", std::nullopt));
  EXPECT_NE(overlay_socket_name("/h", "ab", std::nullopt),
            overlay_socket_name("/h", "abc", std::nullopt));

  const std::string session = overlay_socket_name("/home/u/.tendril", "run_1", std::nullopt);
  const std::string agent = overlay_socket_name("/home/u/.tendril", "run_1", "agent-a");
  ASSERT_EQ(session.size(), 16 + 16 + 5u);
  ASSERT_EQ(agent.size(), 16 + 16 + 1 + 16 + 5u);
  EXPECT_EQ(session.substr(0, 32), agent.substr(0, 32));
  EXPECT_EQ(session.substr(0, 16), ".cursor-overlay-");
  EXPECT_EQ(session.substr(16, 16), fmt::format("{:016x}", fnv1a64("/home/u/.tendril"
                                                                   "run_1"
                                                                   "v2")));
  EXPECT_EQ(agent.substr(33, 16), fmt::format("{:016x}", fnv1a64("/home/u/.tendril"
                                                                 "agent-a"
                                                                 "agent")));
}

TEST(OverlaySocketNames, APathOfAHundredBytesMovesToTheRuntimeDirectory) {
  const fs::path runtime = user_runtime_dir();
  EXPECT_EQ(runtime, fs::path("/tmp/tendril-" + std::to_string(::geteuid())));
  const std::string name = ".cursor-overlay-0123456789abcdef.sock";  // 37 bytes
  const fs::path fits = "/" + std::string(99 - 1 - 1 - name.size(), 'h');
  EXPECT_EQ((fits / name).native().size(), 99u);
  EXPECT_EQ(bounded_socket_path(fits, name), fits / name);
  const fs::path longer = fits.native() + "h";
  EXPECT_EQ(bounded_socket_path(longer, name), runtime / name);

  // A session socket may stay in the home while its agents' sockets, 17 bytes longer, move.
  const fs::path home = "/" + std::string(99 - 1 - 1 - name.size() - 17, 'h');
  EXPECT_EQ(overlay_socket_path(home, "s", std::nullopt).parent_path(), home);
  EXPECT_EQ(overlay_socket_path(home, "s", "a").parent_path(), home);
  const fs::path home2 = home.native() + "h";
  EXPECT_EQ(overlay_socket_path(home2, "s", std::nullopt).parent_path(), home2);
  EXPECT_EQ(overlay_socket_path(home2, "s", "a").parent_path(), runtime);
}

class OverlaySocketChecks : public ::testing::Test {
 protected:
  pelto::test::TempDir dir_;

  // A socket file bound at `path` and left there with `mode`.
  static void bind_socket(const fs::path& path, mode_t mode) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST_F(OverlaySocketChecks, OnlyThisUsersPrivateSocketPasses) {
  const fs::path own = dir_ / "own.sock";
  const fs::path open = dir_ / "open.sock";
  bind_socket(own, 0600);
  bind_socket(open, 0666);
  const fs::path file = dir_.write("file.sock", "");
  ::chmod(file.c_str(), 0600);
  const fs::path link = dir_ / "link.sock";
  fs::create_symlink(own, link);

  EXPECT_TRUE(is_owned_overlay_socket(own));
  EXPECT_TRUE(verify_overlay_socket_owner(own));
  EXPECT_TRUE(verify_overlay_socket_owner(dir_ / "missing.sock"));
  for (const auto& path : {open, file, link}) {
    EXPECT_FALSE(is_owned_overlay_socket(path)) << path;
    auto refused = verify_overlay_socket_owner(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
    EXPECT_EQ(refused.error().message, "Cursor overlay socket is not owned by the current user");
  }
}

TEST_F(OverlaySocketChecks, TheRuntimeDirectoryMustBeARealPrivateDirectory) {
  const fs::path real = dir_ / "private";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const fs::path shared = dir_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const fs::path link = dir_ / "link";
  fs::create_symlink(real, link);

  EXPECT_EQ(verify_overlay_socket_dir_private(real), true);
  EXPECT_EQ(verify_overlay_socket_dir_private(dir_ / "missing"), false);
  for (const auto& path : {shared, link}) {
    auto refused = verify_overlay_socket_dir_private(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message,
              "Cursor overlay socket directory is not private to the current user");
  }
  // Only the runtime directory is checked: a socket in any other folder passes as it is.
  EXPECT_TRUE(ensure_overlay_socket_dir(shared / "x.sock"));
  EXPECT_TRUE(ensure_overlay_socket_dir(user_runtime_dir() / "x.sock"));
  EXPECT_EQ(verify_overlay_socket_dir_private(user_runtime_dir()), true);
}

TEST_F(OverlaySocketChecks, TheHomeThatCannotBeFoundIsTheCallersMistake) {
  pelto::test::ScopedEnv home("TENDRIL_HOME", "relative/home");
  for (auto result :
       {resolve_overlay_socket("s1", std::nullopt), legacy_overlay_socket_path("s1")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidArgs);
    EXPECT_EQ(result.error().message, "TENDRIL_HOME must be an absolute path, got 'relative/home'");
  }
  auto locked = acquire_overlay_start_lock(monotonic_now());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::InvalidArgs);
}

TEST_F(OverlaySocketChecks, TheLegacyNameHashesNoVersion) {
  pelto::test::ScopedEnv home("TENDRIL_HOME", dir_.path().string());
  auto legacy = legacy_overlay_socket_path("s1");
  ASSERT_TRUE(legacy) << legacy.error().message;
  EXPECT_EQ(legacy->filename().string(),
            fmt::format(".cursor-overlay-{:016x}.sock", fnv1a64(dir_.path().native() + "s1")));
  auto current = resolve_overlay_socket("s1", std::nullopt);
  ASSERT_TRUE(current);
  EXPECT_NE(*current, *legacy);
  bind_socket(*current, 0644);
  auto refused = resolve_overlay_socket("s1", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cursor overlay socket is not owned by the current user");
}

}  // namespace
}  // namespace tendril::macos
