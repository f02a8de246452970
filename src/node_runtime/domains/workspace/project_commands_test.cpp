#include "node_runtime/domains/workspace/project_commands.hpp"

#include <gtest/gtest.h>

#include "common/async/runtime.hpp"
#include "tests/support/node_runtime/recording_app_handle.hpp"
#include "tests/support/temp_dir.hpp"

namespace pelto::node_runtime::workspace {
namespace {

namespace fs = std::filesystem;
namespace async = pelto::async;

const ProjectScope kScope{"t1", "u1", "p1", "n1"};

class ProjectCommands : public test::TempDirTest {
 protected:
  ProjectCommands() {
    for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directories(base_ / d);
  }
  NodeResult<ProjectBinding> save(std::vector<ProjectRootInput> roots,
                                  std::optional<std::uint64_t> expected,
                                  std::optional<OutputLocation> output = std::nullopt) {
    return rt_.block_on(project_workspace_save(
        state_, nullptr, {kScope, std::move(roots), expected, std::move(output)}));
  }
  std::string error_of(const NodeResult<ProjectBinding>& r) {
    return r ? "<ok revision " + std::to_string(r->revision) + ">" : r.error().display();
  }
  ProjectRootInput folder(const std::string& name) {
    return {std::nullopt, std::nullopt, (base_ / name).string()};
  }
  std::size_t leases() {
    return rt_.block_on([](std::shared_ptr<WorkspaceState> s) -> async::Task<std::size_t> {
      auto l = co_await s->leases().lock();
      co_return l->size();
    }(state_));
  }

  async::Runtime rt_{2};
  fs::path base_ = fs::canonical(temp_path());
  std::shared_ptr<WorkspaceState> state_ = std::make_shared<WorkspaceState>(base_ / "projects");
};

TEST_F(ProjectCommands, SaveKeepsRevisionsAndIdentities) {
  EXPECT_EQ(error_of(save({folder("a")}, std::nullopt)),
            "Validation failed: WORKSPACE_REVISION_CONFLICT: reload the project binding");
  auto first = save({folder("a")}, 0);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_TRUE(first->roots[0].root_id.starts_with("root-"));
  EXPECT_EQ(first->roots[0].root_id.size(), 5u + 36u);
  EXPECT_EQ(first->roots[0].name, "a");
  auto same = save({folder("a")}, 1);
  EXPECT_EQ(same->revision, 1u);
  EXPECT_EQ(same->roots[0].root_id, first->roots[0].root_id);
  auto renamed = save({{std::nullopt, "Renamed", (base_ / "a").string()}}, 1);
  EXPECT_EQ(renamed->revision, 2u);
  EXPECT_EQ(renamed->roots[0].root_id, first->roots[0].root_id);
  EXPECT_EQ(error_of(save({folder("a")}, 1)),
            "Validation failed: WORKSPACE_REVISION_CONFLICT: reload the project binding");

  fs::create_directory_symlink(base_ / "a", base_ / "link-to-a");
  temp_.write("file.txt", "x");
  struct Case {
    std::vector<ProjectRootInput> roots;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{folder("a"),
        folder("b"),
        folder("c"),
        folder("d"),
        {std::nullopt, std::nullopt, "relative"}},
       "Validation failed: A project supports at most 4 folders"},
      {{{std::nullopt, std::nullopt, "relative/dir"}},
       "Validation failed: Project folder must be an absolute path"},
      {{folder("file.txt")}, "Validation failed: Project folder must be an existing directory"},
      {{folder("a"), folder("link-to-a")}, "Validation failed: Project folders must be unique"},
      {{{"same", std::nullopt, (base_ / "a").string()},
        {"same", std::nullopt, (base_ / "b").string()}},
       "Validation failed: Project root ids must be unique"},
      {{{std::nullopt, std::nullopt, "/"}}, "Validation failed: Invalid workspace identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(error_of(save(c.roots, 2)), c.expected);
  }
  // Nested folders and two folders of one name are fine.
  fs::create_directories(base_ / "a/inner/a");
  EXPECT_TRUE(save({folder("a"), folder("a/inner/a")}, 2));
}

TEST_F(ProjectCommands, OutputLocationMustBeAFolderOfASavedRoot) {
  temp_.write("a/file.txt", "x");
  const ProjectRootInput a{"ra", "A", (base_ / "a").string()};
  EXPECT_EQ(error_of(save({a}, 0, OutputLocation{"ra", "file.txt"})),
            "Validation failed: Output location must be a directory");
  EXPECT_EQ(error_of(save({a}, 0, OutputLocation{"other", "out"})),
            "Validation failed: Unknown workspace rootId");
  auto saved = save({a}, 0, OutputLocation{"ra", "not\\yet"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->output_location->relative_path, "not/yet");
}

TEST_F(ProjectCommands, GetRemoveAndList) {
  EXPECT_FALSE(*rt_.block_on(project_workspace_get(state_, kScope)));
  auto unbound = rt_.block_on(project_workspace_list(state_, kScope, "ra", ""));
  EXPECT_EQ(unbound.error(), "WORKSPACE_NOT_BOUND");

  // Removing an unbound project still ends its leases.
  rt_.block_on([](std::shared_ptr<WorkspaceState> s) -> async::Task<void> {
    auto l = co_await s->leases().lock();
    WorkspaceLease lease;
    lease.binding.scope = kScope;
    (*l)["mine"] = lease;
    lease.binding.scope.project_id = "other";
    (*l)["theirs"] = lease;
  }(state_));
  EXPECT_TRUE(rt_.block_on(project_workspace_remove(state_, kScope, std::nullopt)));
  EXPECT_EQ(leases(), 1u);

  ASSERT_TRUE(save({{"ra", "A", (base_ / "a").string()}}, 0));
  EXPECT_EQ(rt_.block_on(project_workspace_remove(state_, kScope, 7)).error().display(),
            "Validation failed: WORKSPACE_REVISION_CONFLICT");
  EXPECT_EQ((*rt_.block_on(project_workspace_get(state_, kScope)))->revision, 1u);

  for (int i = 0; i < 5000; ++i) temp_.write("a/many/f" + std::to_string(i), "");
  auto full = rt_.block_on(project_workspace_list(state_, kScope, "ra", "many"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["entries"].size(), 5000u);
  EXPECT_EQ((*full)["truncated"], false);
  temp_.write("a/many/one-more", "");
  auto cut = rt_.block_on(project_workspace_list(state_, kScope, "ra", "many"));
  EXPECT_EQ((*cut)["entries"].size(), 5000u);
  EXPECT_EQ((*cut)["truncated"], true);

  fs::create_directories(base_ / "a/dir/sub");
  temp_.write("a/dir/B.txt", "");
  temp_.write("a/dir/a.txt", "");
  fs::create_directory_symlink(base_ / "a/dir/sub", base_ / "a/dir/link");
  fs::create_symlink(base_ / "a/dir/missing", base_ / "a/dir/dangling");
  auto listed = rt_.block_on(project_workspace_list(state_, kScope, "ra", "dir"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, nlohmann::json::parse(R"({"entries":[{"isDir":false,"name":"B.txt"},
      {"isDir":false,"name":"a.txt"},{"isDir":false,"name":"link"},{"isDir":true,"name":"sub"}],
      "truncated":false})"));

  EXPECT_TRUE(rt_.block_on(project_workspace_remove(state_, kScope, 1)));
  EXPECT_FALSE(*rt_.block_on(project_workspace_get(state_, kScope)));
}

TEST_F(ProjectCommands, EditorSessions) {
  auto set = [&](std::string window, std::string owner, std::vector<std::string> paths) {
    auto r = rt_.block_on(project_workspace_set_editor_paths(state_, window, owner, paths));
    return r ? std::string("ok") : r.error().display();
  };
  auto sessions = [&] {
    return rt_.block_on([](std::shared_ptr<WorkspaceState> s) -> async::Task<EditorSessions> {
      auto l = co_await s->editor_sessions().lock();
      co_return *l;
    }(state_));
  };
  temp_.write("a/real.txt", "r");
  fs::create_symlink(base_ / "a/real.txt", base_ / "b/link.txt");
  EXPECT_EQ(set("main", "o", {(base_ / "b/link.txt").string()}), "ok");
  EXPECT_EQ(
      sessions().at({"main", "o"}),
      (std::vector<std::string>{(base_ / "a/real.txt").string(), (base_ / "b/link.txt").string()}));
  EXPECT_EQ(set("main", "o", {(base_ / "a/new.txt").string()}), "ok");
  EXPECT_EQ(set("main", "o", std::vector<std::string>(17, (base_ / "a/x").string())),
            "Validation failed: Too many files for one editor session");
  EXPECT_EQ(set("main", "o", {(base_ / "a/../a/x").string()}),
            "Validation failed: Editor file path must be absolute");
  EXPECT_EQ(set("main", "o", {(base_ / "a").string()}),
            "Validation failed: Editor path must identify a file");
  EXPECT_EQ(set("main", "o", {}), "ok");
  EXPECT_TRUE(sessions().empty());

  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(set("w", std::to_string(i), {(base_ / "a/x").string()}), "ok");
  EXPECT_EQ(set("w", "one too many", {(base_ / "a/x").string()}),
            "Validation failed: Too many editor sessions");
  EXPECT_EQ(set("w", "17", {(base_ / "a/y").string()}), "ok");
  EXPECT_EQ(set("other", "o", {(base_ / "a/x").string()}),
            "Validation failed: Too many editor sessions");
  rt_.block_on(remove_window_editor_sessions(state_, "w"));
  EXPECT_TRUE(sessions().empty());
}

}  // namespace
}  // namespace pelto::node_runtime::workspace
