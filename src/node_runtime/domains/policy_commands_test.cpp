// The pages' commands on the path policy, with the file domain that a read lease opens to:
// these tests live with the set of domains.
#include "node_runtime/domains/workspace/policy_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/async/runtime.hpp"
#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;
namespace async = pelto::async;
using Texts = std::vector<std::string>;

class PolicyCommands : public test::TempDirTest {
 protected:
  std::shared_ptr<FsPolicyState> make(fs::path file) {
    return std::make_shared<FsPolicyState>(std::move(file), Texts{}, policy::PathList{});
  }
  std::string file_text() const { return temp_.read("data/fs_policy.json"); }
  bool readable(const fs::path& p) const {
    return bool(policy::check_read_access(p.string(), *policy::fs_read_roots(*policy_)));
  }

  async::Runtime rt_{2};
  fs::path base_ = fs::canonical(temp_path());
  test::ScopedEnv home_{"HOME", (base_ / "home").string()};
  // Writes to the temporary folder are always allowed: it must not hold the test's files.
  test::ScopedEnv tmp_{"TMPDIR", (base_ / "scratch").string()};
  std::shared_ptr<FsPolicyState> policy_ = make(base_ / "data/fs_policy.json");
};

TEST_F(PolicyCommands, AllowedFoldersAreSavedAndPublished) {
  fs::create_directories(base_ / "home/Work");
  auto set = rt_.block_on(set_fs_allowed_paths(policy_, Texts{"/srv/a", "~/Work"}));
  EXPECT_EQ(*set, (Texts{"/srv/a", "~/Work"}));
  // json.dumps({"allowed_dirs": [...]}, indent=2)
  EXPECT_EQ(file_text(), "{\n  \"allowed_dirs\": [\n    \"/srv/a\",\n    \"~/Work\"\n  ]\n}");
  EXPECT_EQ(policy_->allowed_dirs()->back(), base_ / "home/Work");

  struct stat before{};
  ASSERT_EQ(::stat((base_ / "data/fs_policy.json").c_str(), &before), 0);
  EXPECT_EQ(*rt_.block_on(add_fs_allowed_path(policy_, "~/Work")), (Texts{"/srv/a", "~/Work"}));
  struct stat after{};
  ASSERT_EQ(::stat((base_ / "data/fs_policy.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_EQ(*rt_.block_on(add_fs_allowed_path(policy_, "/srv/a2")),
            (Texts{"/srv/a", "~/Work", "/srv/a2"}));
  EXPECT_EQ(*rt_.block_on(remove_fs_allowed_path(policy_, "/srv/a")), (Texts{"~/Work", "/srv/a2"}));
  EXPECT_EQ(*rt_.block_on(set_fs_allowed_paths(policy_, Texts{})), Texts{});
  EXPECT_EQ(file_text(), "{\n  \"allowed_dirs\": []\n}");
  EXPECT_TRUE(policy_->allowed_dirs()->empty());
  EXPECT_EQ(*rt_.block_on(set_fs_allowed_paths(policy_, std::nullopt)),
            policy::default_allowed_dirs());
}

TEST_F(PolicyCommands, AFailedSaveChangesNothing) {
  temp_.write("blocker", "a file where the folder should be");
  auto policy = make(base_ / "blocker/fs_policy.json");
  ASSERT_TRUE(rt_.block_on(set_fs_allowed_paths(policy_, Texts{"/kept"})));
  policy->configured_dirs() = {"/kept"};
  auto failed = rt_.block_on(set_fs_allowed_paths(policy, Texts{"/new"}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("I/O error: ")) << failed.error().display();
  EXPECT_EQ(rt_.block_on(get_fs_allowed_paths(policy)), Texts{"/kept"});
  EXPECT_FALSE(rt_.block_on(add_fs_allowed_path(policy, "/other")));
  EXPECT_EQ(rt_.block_on(get_fs_allowed_paths(policy)), Texts{"/kept"});
}

TEST_F(PolicyCommands, ReadLeasesKeepAPathUntilTheLastOneGoes) {
  const auto shared = temp_.write("shared/x.txt", "x");
  const auto based = temp_.write("based/y.txt", "y");
  auto acquire = [&](std::string scope, std::string lease, Texts paths) {
    return rt_.block_on(acquire_fs_workspace_read_lease(policy_, nullptr, scope, lease, paths));
  };
  auto release = [&](std::string scope, std::optional<std::string> lease) {
    return rt_.block_on(release_fs_workspace_read_lease(policy_, scope, lease));
  };
  ASSERT_TRUE(acquire("s", "l1", {(base_ / "shared").string()}));
  ASSERT_TRUE(acquire("s", "l2", {(base_ / "shared").string(), (base_ / "based").string()}));
  ASSERT_TRUE(
      rt_.block_on(set_fs_workspace_read_paths(policy_, nullptr, {(base_ / "based").string()})));
  ASSERT_TRUE(release("s", "l1"));
  EXPECT_TRUE(readable(shared));
  ASSERT_TRUE(release("s", "l2"));
  EXPECT_FALSE(readable(shared));
  EXPECT_TRUE(readable(based));
  ASSERT_TRUE(acquire("t", "a", {(base_ / "shared").string()}));
  ASSERT_TRUE(acquire("t", "b", {(base_ / "shared").string()}));
  ASSERT_TRUE(release("t", std::nullopt));
  EXPECT_FALSE(readable(shared));
  ASSERT_TRUE(release("unknown", "never"));

  EXPECT_EQ(acquire(std::string(2049, 's'), "l", {}).error().display(),
            "Validation failed: Invalid workspace lease scope id");
  EXPECT_EQ(acquire("s", "", {}).error().display(),
            "Validation failed: Invalid workspace lease lease id");
}

TEST_F(PolicyCommands, AReadLeasedFolderIsReadOnly) {
  const auto file = temp_.write("leased/doc.txt", "doc");
  ASSERT_TRUE(rt_.block_on(
      acquire_fs_workspace_read_lease(policy_, nullptr, "s", "l", {(base_ / "leased").string()})));
  auto run = [&](const char* command, nlohmann::json params) {
    const auto* row = filesystem::fs_table().find(command);
    const MethodParams reader(params);
    return rt_.block_on(row->start(policy_, reader, Invocation{row->name(), std::nullopt, {}}));
  };
  auto read = run("fs.read", {{"path", file.string()}});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(run("fs.write", {{"path", file.string()}, {"content", "x"}, {"overwrite", true}})
                .error()
                .kind(),
            NodeError::Kind::PermissionDenied);
  EXPECT_EQ(run("fs.delete", {{"path", file.string()}}).error().kind(),
            NodeError::Kind::PermissionDenied);
  // The check a transfer's target path goes through.
  EXPECT_FALSE(policy::check_write_access((base_ / "leased/new.bin").string(),
                                          *policy::fs_write_roots(*policy_)));
  EXPECT_EQ(temp_.read("leased/doc.txt"), "doc");
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
