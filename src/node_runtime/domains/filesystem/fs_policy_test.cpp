#include "node_runtime/policy/fs_policy.hpp"

#include <gtest/gtest.h>

#include "node_runtime/domains/filesystem/filesystem_domain.hpp"
#include "tests/support/node_runtime/domains/filesystem/fs_test_fixture.hpp"
#include "tests/support/node_runtime/gateway/invoke_test_support.hpp"

namespace pelto::node_runtime::filesystem {
namespace {

using namespace testing;
using node_runtime::testing::request_for;
using Kind = NodeError::Kind;

class PolicyTest : public FsTreeTest {};

struct ApproveAll : SensitiveOperationApprover {
  pelto::async::Task<NodeResult<>> approve_sensitive_op(std::string, std::string) override {
    co_return NodeResult<>{};
  }
};

struct PolicyCase {
  std::string label;
  std::string text;  // relative to base_ unless absolute-looking
  bool write;
  std::optional<std::string> allowed_as;  // expected canonical path (relative to base_)
  Kind kind = Kind::PermissionDenied;
  std::string message = {};  // with {T} for the caller's text, {R} for the root
};

std::string fill(std::string s, const std::string& text, const std::string& root) {
  for (auto [key, value] : {std::pair{"{T}", text}, std::pair{"{R}", root}}) {
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, 3, value);
  }
  return s;
}

TEST_F(PolicyTest, TableOnARealTree) {
  write_file(root_ / "inside.txt", "in");
  write_file(home_ / "Documents2" / "x.txt", "sibling");
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", root_ / "out");
  fs::create_symlink(outside_ / "not-yet.txt", root_ / "dangling-out");
  write_file(root_ / ".git" / "config", "[core]");
  write_file(root_ / ".git" / "HEAD", "ref");
  write_file(root_ / "proj" / ".env", "KEY=1");

  const std::string B = base_.native();
  const std::string R = root_.native();
  const std::string read_denied = "Read access denied outside allowed directories ({R}): {T}";
  const std::string write_denied =
      "Write access denied outside allowed directories ({R}, $TMPDIR): {T}";
  const std::string dots = "Path contains '.' or '..' below a folder that does not exist: {T}";
  const std::vector<PolicyCase> cases = {
      {"inside", R + "/inside.txt", false, "home/Documents/inside.txt"},
      {"inside write", R + "/inside.txt", true, "home/Documents/inside.txt"},
      {"new file", R + "/new.txt", true, "home/Documents/new.txt"},
      {"new file in new folders", R + "/a/b/c.txt", true, "home/Documents/a/b/c.txt"},
      {"sibling Documents2", B + "/home/Documents2/x.txt", false, std::nullopt,
       Kind::PermissionDenied, read_denied},
      {"link out (read)", R + "/out", false, std::nullopt, Kind::PermissionDenied, read_denied},
      {"link out (write)", R + "/out", true, std::nullopt, Kind::PermissionDenied, write_denied},
      {"dangling link names itself", R + "/dangling-out", true, "home/Documents/dangling-out"},
      {"new/../../x", R + "/new/../../x", true, std::nullopt, Kind::ValidationFailed, dots},
      {"new/./x", R + "/new/./x", true, std::nullopt, Kind::ValidationFailed, dots},
      {"existing/../x stays inside", R + "/.git/../inside.txt", false, "home/Documents/inside.txt"},
      {".env", R + "/proj/.env", false, std::nullopt, Kind::PermissionDenied,
       "Access to sensitive path blocked: {T}"},
      {".env new", R + "/.env", true, std::nullopt, Kind::PermissionDenied,
       "Access to sensitive path blocked: {T}"},
      {".git/config", R + "/.git/config", false, std::nullopt, Kind::PermissionDenied,
       "Access to sensitive path blocked: {T}"},
      {".git/HEAD", R + "/.git/HEAD", false, "home/Documents/.git/HEAD"},
      {".env.example", R + "/.env.example", true, "home/Documents/.env.example"},
      {"ID_RSA upper case", R + "/ID_RSA", true, "home/Documents/ID_RSA"},
      {"TMPDIR write", B + "/tmp/scratch.txt", true, "tmp/scratch.txt"},
      {"TMPDIR read", B + "/tmp/scratch.txt", false, std::nullopt, Kind::PermissionDenied,
       read_denied},
      {"file URL, upper-case scheme", "FILE://" + R + "/inside.txt", false,
       "home/Documents/inside.txt"},
      {"file URL with localhost", "file://localhost" + R + "/inside.txt", false,
       "home/Documents/inside.txt"},
      {"file URL percent-encoded", "file://" + R + "/with%20space.txt", true,
       "home/Documents/with space.txt"},
      {"file URL with a raw space and accent", "file://" + R + "/My Docs/\u00e9.txt", true,
       "home/Documents/My Docs/\u00e9.txt"},
      {"file URL with a host", "file://example.com/x", false, std::nullopt, Kind::ValidationFailed,
       "Invalid local file URL: {T}"},
      {"relative text", "inside.txt", false, std::nullopt, Kind::PermissionDenied, read_denied},
      {"tilde is not expanded", "~/Documents/inside.txt", false, std::nullopt,
       Kind::PermissionDenied, read_denied},
      {"NUL byte", R + std::string("/inside.txt\0/../../x", 20), false, std::nullopt,
       Kind::ValidationFailed, "Path contains a NUL byte: {T}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = c.write ? check_write_access(c.text, roots()) : check_read_access(c.text, roots());
    if (c.allowed_as) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, base_ / *c.allowed_as);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), fill(c.message, c.text, R));
    }
  }
}

TEST_F(PolicyTest, BadFileUrlQuotesTheCallersText) {
  auto r = check_read_access("  file://[oops/x", roots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::ValidationFailed);
  EXPECT_TRUE(r.error().message().starts_with("Invalid file URL '  file://[oops/x': "))
      << r.error().message();
}

TEST_F(PolicyTest, NoRootsShowsEmptyParentheses) {
  auto r = check_read_access(root_.native(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Read access denied outside allowed directories (): " + root_.native());
  auto w = check_read_access("/x", {fs::path(), root_});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "Read access denied outside allowed directories (, " + root_.native() + "): /x");
}

TEST_F(PolicyTest, DeniedWritesLeaveTheTreeByteIdentical) {
  write_file(root_ / "keep.txt", "keep");
  write_file(outside_ / "secret.txt", "secret");
  fs::create_symlink(outside_ / "secret.txt", root_ / "out");
  fs::create_symlink(outside_ / "later.txt", root_ / "dangling");
  const auto before = snapshot(base_);

  TableHandler<FsPolicyState> handler(policy(), fs_table(), std::make_shared<ApproveAll>());
  const std::string R = root_.native();
  const std::vector<std::pair<std::string, nlohmann::json>> attempts = {
      {"fs.write", {{"path", R + "/out"}, {"content", "x"}}},
      {"fs.write", {{"path", R + "/dangling"}, {"content", "x"}, {"append", true}}},
      {"fs.write", {{"path", R + "/new/../../escaped.txt"}, {"content", "x"}}},
      {"fs.write", {{"path", R + "/.env"}, {"content", "x"}}},
      {"fs.mkdir", {{"path", R + "/new/../../made"}}},
      {"fs.copy", {{"from", R + "/keep.txt"}, {"to", base_.native() + "/outside/copied.txt"}}},
      {"fs.move", {{"from", R + "/keep.txt"}, {"to", R + "/a/../../../moved.txt"}}},
      {"fs.delete", {{"path", R}}},
      {"fs.delete", {{"path", R + "/out"}}},
  };
  for (const auto& [command, params] : attempts) {
    SCOPED_TRACE(command + " " + params.dump());
    auto r = run_task(handler.handle(request_for(command, params), {}));
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(snapshot(base_), before);
}

TEST_F(PolicyTest, WorkspaceReadPathsAreReadableButNeverWritable) {
  const fs::path ws = outside_ / "ws";
  write_file(ws / "a.txt", "A");
  write_file(root_ / "keep.txt", "keep");
  auto state = FsPolicyState::from_allowed_dirs(roots());
  state->set_workspace_read_paths({ws});
  TableHandler<FsPolicyState> handler(state, fs_table(), std::make_shared<ApproveAll>());
  const std::string W = ws.native();
  const std::string R = root_.native();
  const auto before = snapshot(ws);

  const std::vector<std::pair<std::string, nlohmann::json>> refused = {
      {"fs.write", {{"path", W + "/new.txt"}, {"content", "x"}}},
      {"fs.write", {{"path", W + "/a.txt"}, {"content", "x"}, {"preflightOnly", true}}},
      {"fs.mkdir", {{"path", W + "/made"}}},
      {"fs.delete", {{"path", W + "/a.txt"}}},
      {"fs.move", {{"from", W + "/a.txt"}, {"to", R + "/moved.txt"}}},
      {"fs.move", {{"from", R + "/keep.txt"}, {"to", W + "/moved.txt"}}},
      {"fs.copy", {{"from", R + "/keep.txt"}, {"to", W + "/copied.txt"}}},
  };
  for (const auto& [command, params] : refused) {
    SCOPED_TRACE(command + " " + params.dump());
    auto r = run_task(handler.handle(request_for(command, params), {}));
    EXPECT_FALSE(r);
    if (r) continue;
    EXPECT_EQ(r.error().kind(), Kind::PermissionDenied);
    EXPECT_TRUE(r.error().message().starts_with(
        "Write access denied outside allowed directories (" + R + ", $TMPDIR)"))
        << r.error().message();
  }
  EXPECT_EQ(snapshot(ws), before);
  EXPECT_EQ(read_file(root_ / "keep.txt"), "keep");

  const std::vector<std::pair<std::string, nlohmann::json>> accepted = {
      {"fs.read", {{"path", W + "/a.txt"}}},
      {"fs.stat", {{"path", W + "/a.txt"}}},
      {"fs.list", {{"path", W}}},
      {"fs.copy", {{"from", W + "/a.txt"}, {"to", R + "/copied.txt"}}},
      {"fs.write", {{"path", R + "/new.txt"}, {"content", "x"}}},
      {"fs.mkdir", {{"path", R + "/made"}}},
      {"fs.move", {{"from", R + "/new.txt"}, {"to", R + "/made/new.txt"}}},
      {"fs.delete", {{"path", R + "/keep.txt"}}},
  };
  for (const auto& [command, params] : accepted) {
    SCOPED_TRACE(command + " " + params.dump());
    auto r = run_task(handler.handle(request_for(command, params), {}));
    EXPECT_TRUE(r) << error_text(r);
  }
  EXPECT_EQ(read_file(root_ / "copied.txt"), "A");
  EXPECT_EQ(read_file(root_ / "made" / "new.txt"), "x");
  EXPECT_EQ(snapshot(ws), before);
}

TEST_F(PolicyTest, ReadRootsMergeWorkspacePathsWithoutRepeats) {
  auto state = FsPolicyState::from_allowed_dirs({"/a", "/a", "/b"});
  EXPECT_EQ(*fs_read_roots(*state), (PathList{"/a", "/a", "/b"}));
  state->set_workspace_read_paths({"/b", "/c"});
  EXPECT_EQ(*fs_read_roots(*state), (PathList{"/a", "/a", "/b", "/c"}));
  auto only_workspace = FsPolicyState::from_allowed_dirs({});
  only_workspace->set_workspace_read_paths({"/w"});
  EXPECT_EQ(fs_read_roots(*only_workspace), only_workspace->workspace_read_paths());
}

TEST_F(PolicyTest, HomeExpansionAndDefaults) {
  fs::create_directories(home_ / "Desktop");
  const auto expanded = expand_home_paths({"~", "~/Desktop", "/tmp", "~other/x", ""});
  ASSERT_EQ(expanded.size(), 5u);
  EXPECT_EQ(expanded[0], home_);
  EXPECT_EQ(expanded[1], home_ / "Desktop");
  EXPECT_EQ(expanded[2], fs::canonical("/tmp"));
  EXPECT_EQ(expanded[3], fs::path("~other/x"));
  EXPECT_EQ(expanded[4], fs::path(""));
  EXPECT_EQ(default_allowed_dirs(),
            (std::vector<std::string>{(home_ / "Desktop").native(), (home_ / "Documents").native(),
                                      (home_ / "Downloads").native()}));
}

TEST_F(PolicyTest, PolicyFileRoundTripsAndFallsBackToDefaults) {
  const fs::path file = base_ / "data" / "fs_policy.json";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(write_fs_policy_config(file, {"~/Documents", "/srv/data"}));
  auto read = read_fs_policy_config(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<std::string>{"~/Documents", "/srv/data"}));
  auto state = load_fs_policy_state(file);
  EXPECT_EQ(state->configured_dirs(), *read);
  EXPECT_EQ(state->allowed_dirs()->front(), root_);

  write_file(file, R"([["/one"]])");
  EXPECT_EQ(read_fs_policy_config(file).value(), std::vector<std::string>{"/one"});

  for (const char* bad : {R"({"allowed_dirs": ["/a"], "allowed_dirs": ["/b"]})", R"({"other": 1})",
                          R"({"allowed_dirs": [1]})", "not json"}) {
    SCOPED_TRACE(bad);
    write_file(file, bad);
    EXPECT_FALSE(read_fs_policy_config(file));
    EXPECT_EQ(load_fs_policy_state(file)->configured_dirs(), default_allowed_dirs());
  }
  EXPECT_EQ(load_fs_policy_state(base_ / "missing.json")->configured_dirs(),
            default_allowed_dirs());
}

}  // namespace
}  // namespace pelto::node_runtime::filesystem
