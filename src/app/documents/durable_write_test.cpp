#include "app/documents/durable_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files/faulty_env.hpp"
#include "common/log/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ::pclose(pipe);
  return out;
}

struct stat stat_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st;
}

bool leftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".pelto-")) return true;
  }
  return false;
}

class DocumentSave : public pelto::test::TempDirTest {
 protected:
  ~DocumentSave() override { g_before_replace_for_tests = {}; }
  fs::path base_ = fs::canonical(temp_path());
};

TEST_F(DocumentSave, KeepsOwnerModeAndAccessList) {
  const auto doc = temp_.write("doc.xlsx", "old");
  ASSERT_EQ(::chmod(doc.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(doc.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(std::system(("setfacl -m u:65534:rw '" + doc.string() + "'").c_str()), 0);
  const auto acl_before = run("getfacl -n '" + doc.string() + "' 2>/dev/null");
  const auto owner_before = run("stat -c '%a %U %G' '" + doc.string() + "'");
  const auto inode_before = stat_of(doc).st_ino;
  ASSERT_NE(acl_before.find("user:65534:rw-"), std::string::npos) << acl_before;

  ASSERT_TRUE(save_document(doc, "new contents"));
  EXPECT_EQ(temp_.read("doc.xlsx"), "new contents");
  EXPECT_EQ(run("getfacl -n '" + doc.string() + "' 2>/dev/null"), acl_before);
  EXPECT_EQ(run("stat -c '%a %U %G' '" + doc.string() + "'"), owner_before);
  EXPECT_NE(stat_of(doc).st_ino, inode_before);
  EXPECT_FALSE(leftovers(base_));
}

TEST_F(DocumentSave, NewTargetsGetTheUsualModeAndAreNeverReplaced) {
  ASSERT_TRUE(save_document(base_ / "fresh.docx", "fresh"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(stat_of(base_ / "fresh.docx").st_mode & 0777, 0666 & ~mask);

  // Someone else creates the file while the save runs: theirs is kept.
  g_before_replace_for_tests = [this](const fs::path&) { temp_.write("raced.docx", "theirs"); };
  auto raced = save_document(base_ / "raced.docx", "mine");
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().message.starts_with("Unable to replace " +
                                                (base_ / "raced.docx").string() + ": "))
      << raced.error();
  EXPECT_EQ(temp_.read("raced.docx"), "theirs");
  EXPECT_FALSE(leftovers(base_));
}

TEST_F(DocumentSave, ATargetRewrittenMeanwhileIsKept) {
  const auto doc = temp_.write("shared.pptx", "original");
  g_before_replace_for_tests = [this](const fs::path&) {
    temp_.write("shared.pptx", "rewritten elsewhere");
  };
  auto r = save_document(doc, "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The target changed while writing " + doc.string());
  EXPECT_EQ(temp_.read("shared.pptx"), "rewritten elsewhere");
  EXPECT_FALSE(leftovers(base_));
}

TEST_F(DocumentSave, ALinkIsWrittenThroughAndStays) {
  const auto real = temp_.write("real/report.docx", "v1");
  fs::create_symlink(real, base_ / "link.docx");
  ASSERT_TRUE(save_document(base_ / "link.docx", "v2"));
  EXPECT_TRUE(fs::is_symlink(base_ / "link.docx"));
  EXPECT_EQ(temp_.read("real/report.docx"), "v2");
  fs::create_directories(base_ / "dir.docx");
  EXPECT_EQ(
      save_document(base_ / "dir.docx", "x").error().message,
      "Unable to inspect " + (base_ / "dir.docx").string() + ": The target must be a regular file");
}

// The disk that does not take the bytes fails the save and leaves the old document; a folder
// flush the file system cannot do at all is logged and the save stands, any other fails it.
TEST_F(DocumentSave, AFailedFlushFailsTheSave) {
  using pelto::files::Call;
  const auto doc = temp_.write("book.xlsx", "old");
  for (int err : {EIO, EACCES, EPERM, EBUSY, EINVAL}) {
    SCOPED_TRACE(err);
    pelto::files::FaultyEnv env;
    env.fail(Call::Fsync, err);
    auto saved = save_document(doc, "new", env);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Unable to flush ")) << saved.error().message;
    EXPECT_NE(saved.error().message.find(std::strerror(err)), std::string::npos)
        << saved.error().message;
    EXPECT_EQ(temp_.read("book.xlsx"), "old");
    EXPECT_FALSE(leftovers(base_));
  }

  pelto::log::Capture capture;
  pelto::files::FaultyEnv unsupported;
  unsupported.fail(Call::Fsync, EINVAL, 2);  // the second flush is the folder's
  ASSERT_TRUE(save_document(doc, "new", unsupported));
  EXPECT_EQ(unsupported.count(Call::Fsync), 2u);
  EXPECT_EQ(temp_.read("book.xlsx"), "new");
  EXPECT_TRUE(capture.contains("cannot flush a folder"));

  pelto::files::FaultyEnv failing;
  failing.fail(Call::Fsync, EIO, 2);
  auto saved = save_document(base_ / "fresh.docx", "fresh", failing);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Unable to flush " + base_.string() + ": " + std::strerror(EIO));
}

}  // namespace
}  // namespace pelto::app
