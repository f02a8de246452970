#include "node_runtime/domains/filesystem/fs_read_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <latch>
#include <thread>

#include "common/encoding/encoding.hpp"
#include "common/files/faulty_env.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using Kind = NodeError::Kind;

class ReadWriteTest : public FsTreeTest {
 protected:
  CommandResult read(nlohmann::json params) {
    return run_operation("fs.read", policy(), std::move(params));
  }
  CommandResult write(nlohmann::json params) {
    return run_operation("fs.write", policy(), std::move(params));
  }
  std::string p(std::string_view rel) const { return (root_ / rel).native(); }

  // Names in the folder that look like a writer's temporary files.
  static std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (pelto::files::is_temp_name(e.path().filename().native()))
        out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(ReadWriteTest, ReadRanges) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  write_file(root_ / "h.txt", hundred);

  auto at_end = read({{"path", p("h.txt")}, {"offset", 100}});
  ASSERT_TRUE(at_end) << error_text(at_end);
  EXPECT_EQ((*at_end)["content"], "");
  EXPECT_EQ((*at_end)["bytesRead"], 0);
  EXPECT_EQ((*at_end)["size"], 100);

  auto clipped = read({{"path", p("h.txt")}, {"offset", 95}, {"length", 10}});
  ASSERT_TRUE(clipped) << error_text(clipped);
  EXPECT_EQ((*clipped)["content"], hundred.substr(95));
  EXPECT_EQ((*clipped)["bytesRead"], 5);
  EXPECT_EQ((*clipped)["offset"], 95);
  EXPECT_EQ((*clipped)["encoding"], "utf8");
  EXPECT_FALSE(clipped->contains("resolvedPathNote"));

  auto middle = read({{"path", p("h.txt")}, {"offset", 10}, {"length", 3}, {"encoding", "base64"}});
  ASSERT_TRUE(middle);
  EXPECT_EQ((*middle)["content"], pelto::encoding::base64_encode(hundred.substr(10, 3)));
  EXPECT_EQ((*middle)["encoding"], "base64");

  auto past = read({{"path", p("h.txt")}, {"offset", 101}});
  EXPECT_EQ(error_text(past), "offset 101 is past EOF (file size = 100)");
  auto too_big = read({{"path", p("h.txt")}, {"maxBytes", 99}});
  EXPECT_EQ(error_text(too_big),
            "Requested 100 bytes exceeds limit 99 bytes (use offset/length to stream)");
  auto ignored = read({{"path", p("h.txt")}, {"offset", -1}, {"length", 2.5}, {"maxBytes", "5"}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ((*ignored)["bytesRead"], 100);
}

TEST_F(ReadWriteTest, NonUtf8NeedsBase64AndReadsAreCappedAt64MiB) {
  write_file(root_ / "bin.dat", std::string("\xff\xfe\x00\x01", 4));
  EXPECT_EQ(
      error_text(read({{"path", p("bin.dat")}})),
      "File is not valid UTF-8 text. Use encoding='base64' to read binary files: " + p("bin.dat"));
  EXPECT_FALSE(read({{"path", p("bin.dat")}, {"encoding", "BASE64"}}));
  auto b64 = read({{"path", p("bin.dat")}, {"encoding", "base64"}});
  ASSERT_TRUE(b64);
  EXPECT_EQ((*b64)["content"], "//4AAQ==");

  // A sparse file just over the ceiling costs no disk.
  const int fd = ::open(p("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReadHardCap + 1)), 0);
  ::close(fd);
  auto huge = read({{"path", p("huge.bin")}, {"maxBytes", 1ull << 40}, {"encoding", "base64"}});
  EXPECT_EQ(error_text(huge),
            "Requested 67108865 bytes exceeds limit 67108864 bytes (use offset/length to stream)");
  auto slice =
      read({{"path", p("huge.bin")}, {"offset", kReadHardCap - 2}, {"encoding", "base64"}});
  ASSERT_TRUE(slice) << error_text(slice);
  EXPECT_EQ((*slice)["bytesRead"], 3);
}

TEST_F(ReadWriteTest, WriteResultsAndChecks) {
  auto w = write({{"path", p("sub/new.txt")}, {"content", "hello"}, {"returnChecksum", true}});
  ASSERT_TRUE(w) << error_text(w);
  EXPECT_EQ(*w, (nlohmann::json{{"path", p("sub/new.txt")},
                                {"size", 5},
                                {"written", true},
                                {"sha256", pelto::encoding::sha256_hex("hello")}}));
  EXPECT_EQ(read_file(root_ / "sub/new.txt"), "hello");

  auto appended = write({{"path", p("sub/new.txt")},
                         {"content", " world"},
                         {"append", true},
                         {"returnChecksum", true}});
  ASSERT_TRUE(appended);
  EXPECT_EQ((*appended)["size"], 11);
  EXPECT_EQ((*appended)["sha256"], pelto::encoding::sha256_hex(" world"));

  EXPECT_EQ(error_text(write({{"path", p("sub/new.txt")}, {"content", "x"}, {"overwrite", false}})),
            "Target file already exists: " + p("sub/new.txt"));
  EXPECT_EQ(read_file(root_ / "sub/new.txt"), "hello world");

  const std::string current = pelto::encoding::sha256_hex("hello world");
  std::string upper = current;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {upper, std::string()}) {
    EXPECT_EQ(error_text(write(
                  {{"path", p("sub/new.txt")}, {"content", "x"}, {"expectedVersion", wrong}})),
              "WORKSPACE_VERSION_CONFLICT: file changed before commit");
  }
  ASSERT_TRUE(write({{"path", p("sub/new.txt")}, {"content", "v2"}, {"expectedVersion", current}}));
  EXPECT_EQ(read_file(root_ / "sub/new.txt"), "v2");
  auto missing = write({{"path", p("none.txt")}, {"content", "x"}, {"expectedVersion", current}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Io);

  EXPECT_EQ(error_text(write({{"path", p("a/b.txt")}, {"content", "x"}, {"createParents", false}})),
            "Parent directory does not exist: " + p("a"));
  EXPECT_EQ(error_text(write({{"path", p("x.txt")}, {"contentBase64", "abc"}}))
                .rfind("Invalid contentBase64 base64: ", 0),
            0u);
  EXPECT_EQ(error_text(write({{"path", p("x.txt")}, {"content", "abc"}, {"encoding", "base64"}}))
                .rfind("Invalid content base64: ", 0),
            0u);
  EXPECT_EQ(error_text(write({{"path", p("x.txt")}, {"content", "abc"}, {"encoding", "Latin1"}})),
            "Unsupported fs.write encoding 'latin1'; use 'utf8' or 'base64'");
  EXPECT_EQ(
      error_text(write({{"path", p("x.txt")}, {"content", std::string(kWriteLimit + 1, 'x')}})),
      "Content size 10485761 bytes exceeds write limit 10485760 bytes");
  EXPECT_EQ(error_text(write({{"path", p("x.txt")}})), "Missing 'content' parameter");
  ASSERT_TRUE(write({{"path", p("b.bin")}, {"content", "AAE="}, {"encoding", "BASE64"}}));
  EXPECT_EQ(read_file(root_ / "b.bin"), std::string("\x00\x01", 2));
  EXPECT_TRUE(temp_files(root_).empty());
}

TEST_F(ReadWriteTest, PreflightTouchesNothing) {
  auto r = write({{"path", p("deep/er/f.txt")}, {"preflightOnly", true}, {"content", 5}});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, (nlohmann::json{{"ok", true},
                                {"path", p("deep/er/f.txt")},
                                {"canonicalPath", p("deep/er/f.txt")},
                                {"preflightOnly", true}}));
  EXPECT_FALSE(fs::exists(root_ / "deep"));
}

TEST_F(ReadWriteTest, DanglingLinkOutIsReplacedNeverFollowed) {
  fs::create_symlink(outside_ / "planted.txt", root_ / "dangling");
  auto appended = write({{"path", p("dangling")}, {"content", "x"}, {"append", true}});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), Kind::Io);
  ASSERT_TRUE(write({{"path", p("dangling")}, {"content", "x"}}));
  EXPECT_FALSE(fs::is_symlink(root_ / "dangling"));
  EXPECT_EQ(read_file(root_ / "dangling"), "x");
  EXPECT_FALSE(fs::exists(outside_ / "planted.txt"));
}

TEST_F(ReadWriteTest, ReplacingWriteKeepsTheMode) {
  write_file(root_ / "script.sh", "old");
  fs::permissions(root_ / "script.sh", fs::perms(0750));
  // Only a privileged writer may hand a file to another owner; then the owner is kept too.
  const bool can_chown = ::chown(p("script.sh").c_str(), 4321, 4321) == 0;
  ASSERT_TRUE(write({{"path", p("script.sh")}, {"content", "new"}}));
  EXPECT_EQ(fs::status(root_ / "script.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(read_file(root_ / "script.sh"), "new");
  if (can_chown) {
    struct stat st{};
    ASSERT_EQ(::stat(p("script.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST_F(ReadWriteTest, FailedWritesLeaveNoTemporaryFileAndTheTargetUnchanged) {
  write_file(root_ / "t.txt", "original");
  for (auto call :
       {pelto::files::Call::Write, pelto::files::Call::Fsync, pelto::files::Call::Rename}) {
    pelto::files::FaultyEnv env;
    env.fail(call, EIO);
    WriteRequest request;
    request.target = root_ / "t.txt";
    request.content = "replacement";
    auto r = write_file_blocking(request, roots(), env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Io);
    EXPECT_EQ(read_file(root_ / "t.txt"), "original");
    EXPECT_TRUE(temp_files(root_).empty());
  }

  // A real failure: the file-size limit makes the write itself fail with EFBIG.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  WriteRequest request;
  request.target = root_ / "t.txt";
  request.content = "far more than four bytes";
  auto r = write_file_blocking(request, roots());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(read_file(root_ / "t.txt"), "original");
  EXPECT_TRUE(temp_files(root_).empty());
}

TEST_F(ReadWriteTest, NoOverwriteRaceHasExactlyOneWinner) {
  for (int round = 0; round < 40; ++round) {
    const fs::path target = root_ / ("race" + std::to_string(round) + ".txt");
    std::latch start(2);
    CommandResult results[2] = {std::unexpected(NodeError::internal("")),
                                std::unexpected(NodeError::internal(""))};
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        WriteRequest request;
        request.target = target;
        request.content = "writer" + std::to_string(i);
        request.overwrite = false;
        start.arrive_and_wait();
        results[i] = write_file_blocking(request, roots());
      });
    }
    for (auto& t : writers) t.join();
    const int winners = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(winners, 1) << "round " << round;
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(read_file(target), "writer" + std::to_string(winner));
    const auto& loser = results[1 - winner].error();
    EXPECT_TRUE(loser.kind() == Kind::Io ||
                loser.message() == "Target file already exists: " + target.native())
        << loser.display();
  }
  EXPECT_TRUE(temp_files(root_).empty());
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
