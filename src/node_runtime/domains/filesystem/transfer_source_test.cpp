#include "node_runtime/policy/transfer_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/encoding/encoding.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::run_task;

std::string sha256sum(const fs::path& p) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
  if (!pipe) return out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out.substr(0, 64);
}

std::size_t open_descriptors_of(const fs::path& target) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

class TransferSource : public test::TempDirTest {
 protected:
  TransferSource() {
    root_ = fs::canonical(temp_path());
    std::string bytes(1000000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    data_ = bytes;
    file_ = temp_.write("data.bin", bytes);
  }
  CommandResult stat(std::string path, std::optional<std::uint32_t> chunk, bool hash = false,
                     bool allow_empty = false) {
    return run_task(
        transfer_source_stat({chunk, std::move(path), {root_}, hash, allow_empty}, &cache_));
  }
  CommandResult read(std::string path, std::optional<std::uint32_t> chunk, std::uint32_t index) {
    return run_task(transfer_source_read({chunk, std::move(path), {root_}, index}, &cache_));
  }
  std::chrono::steady_clock::time_point now_{};
  SourceFileCache cache_{[this] { return now_; }};
  fs::path root_;
  fs::path file_;
  std::string data_;
};

TEST_F(TransferSource, StatChunksTheFile) {
  struct Case {
    std::optional<std::uint32_t> chunk;
    std::uint64_t size;
    std::uint64_t chunks;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 262144, 4}, {1000, 16384, 62}, {5000000, 1048576, 1}, {0, 262144, 4}}) {
    auto r = stat(file_.string(), c.chunk, true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["chunkSize"], c.size);
    EXPECT_EQ((*r)["totalChunks"], c.chunks);
    EXPECT_EQ((*r)["totalBytes"], 1000000);
    EXPECT_EQ((*r)["fileName"], "data.bin");
    EXPECT_EQ((*r)["mimeType"], nullptr);
    EXPECT_EQ((*r)["sha256"], sha256sum(file_));
  }
  EXPECT_EQ((*stat(file_.string(), std::nullopt))["sha256"], "");

  const auto empty = temp_.write("empty.txt", "");
  const auto as_written = root_.string() + "/./empty.txt";
  EXPECT_EQ(stat(as_written, std::nullopt).error().display(),
            "Validation failed: file is empty: " + as_written);
  auto allowed = stat(as_written, std::nullopt, true, true);
  ASSERT_TRUE(allowed);
  EXPECT_EQ((*allowed)["totalChunks"], 0);
  EXPECT_EQ((*allowed)["sha256"], encoding::sha256_hex(""));
  EXPECT_EQ(stat(root_.string(), std::nullopt).error().display(),
            "Validation failed: '" + root_.string() + "' is not a regular file");

  // A file over 2 GiB is described without its digest.
  const auto big = root_ / "big.iso";
  const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
  ::close(fd);
  auto large = stat(big.string(), std::nullopt, true);
  ASSERT_TRUE(large);
  EXPECT_EQ((*large)["sha256"], "");
  EXPECT_EQ((*large)["totalChunks"], (3ull << 30) / 262144);
}

TEST_F(TransferSource, MimeTypes) {
  EXPECT_EQ(source_mime_type("photo.HEIF"), "image/heic");
  EXPECT_EQ(source_mime_type("archive.tar.gz"), "application/gzip");
  EXPECT_EQ(source_mime_type("deck.PPTX"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  EXPECT_EQ(source_mime_type(".bashrc"), std::nullopt);
  EXPECT_EQ(source_mime_type("noext"), std::nullopt);
}

TEST_F(TransferSource, ReadsChunks) {
  auto last = read(file_.string(), std::nullopt, 3);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ((*last)["bytesRead"], 213568);
  const auto tail = data_.substr(3 * 262144);
  EXPECT_EQ((*last)["chunkBase64"], encoding::base64_encode(tail));
  EXPECT_EQ((*last)["chunkSha256"], encoding::sha256_hex(tail));
  EXPECT_EQ((*last)["chunkIndex"], 3);

  auto one = read(file_.string(), 0, 7);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["bytesRead"], 1);
  EXPECT_EQ((*one)["chunkBase64"], encoding::base64_encode(data_.substr(7, 1)));

  EXPECT_EQ(read(file_.string(), 1000000, 1).error().display(),
            "Validation failed: chunk 1 offset 1000000 is past EOF (file size = 1000000)");
  EXPECT_EQ(read("/etc/hostname", std::nullopt, 0).error().kind(),
            NodeError::Kind::PermissionDenied);
}

TEST_F(TransferSource, KeepsAtMost32FilesOpenAndClosesIdleOnes) {
  std::vector<fs::path> files;
  for (int i = 0; i < 33; ++i) files.push_back(temp_.write("f" + std::to_string(i), "x"));
  for (int i = 0; i < 32; ++i) {
    now_ += std::chrono::milliseconds(10);
    ASSERT_TRUE(read(files[i].string(), std::nullopt, 0));
  }
  // f0 was used first and is the one the 33rd file pushes out.
  now_ += std::chrono::milliseconds(10);
  ASSERT_TRUE(read(files[1].string(), std::nullopt, 0));
  ASSERT_TRUE(read(files[32].string(), std::nullopt, 0));
  EXPECT_EQ(cache_.size(), 32u);
  EXPECT_EQ(open_descriptors_of(files[0]), 0u);
  EXPECT_EQ(open_descriptors_of(files[1]), 1u);

  now_ += std::chrono::seconds(59);
  ASSERT_TRUE(read(files[1].string(), std::nullopt, 0));
  EXPECT_EQ(open_descriptors_of(files[2]), 1u);
  now_ += std::chrono::seconds(1);
  ASSERT_TRUE(read(files[1].string(), std::nullopt, 0));
  EXPECT_EQ(open_descriptors_of(files[2]), 0u);
  EXPECT_EQ(open_descriptors_of(files[1]), 1u);
  EXPECT_EQ(cache_.size(), 1u);
  // A stat reopens the file on the next read.
  ASSERT_TRUE(stat(files[1].string(), std::nullopt));
  EXPECT_EQ(open_descriptors_of(files[1]), 0u);
}

TEST_F(TransferSource, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  const auto secret = temp_.write("../outside-secret", "secret");
  const auto swapped = temp_.write("swapped.txt", "plain");
  // Between the read check and the open, the file becomes a link to a file outside.
  fs::remove(swapped);
  fs::create_symlink(secret, swapped);
  auto opened = cache_.acquire(swapped, {root_}, swapped.string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().display().starts_with("I/O error: Cannot open '"))
      << opened.error().display();
  fs::remove(secret);
}

TEST(Sha256File, MatchesSha256sum) {
  test::TempDir dir;
  EXPECT_EQ(sha256_file(dir.write("empty", "")), encoding::sha256_hex(""));
  const auto f = dir.write("600k", std::string(600 * 1024, 'q'));
  EXPECT_EQ(sha256_file(f), sha256sum(f));
  EXPECT_EQ(sha256_file(dir.path() / "missing").error().kind(), NodeError::Kind::Io);
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
